// Small helpers shared by the tests of the dtb= files, the initial RAM disk, the framebuffer
// description and the PCI shutdown.
#pragma once

#include <ctype.h>
#include <stdint.h>

#include <string>

#include "tests/mock-firmware/mock_firmware.h"

// Bytes that differ from offset to offset, so a misplaced copy shows.
inline mock::Bytes pattern(size_t n, uint8_t seed = 5)
{
    mock::Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A GoogleTest parameter name from a row's description.
struct row_name {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        std::string name;
        for (const char *c = info.param.what; *c; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    }
};

// A firmware whose second LocateHandle from now reports success with 64 handles more than it
// wrote into the buffer: whatever the caller reads past the buffer, ASan sees.
namespace overstating_detail {
inline EFI_LOCATE_HANDLE real_locate_handle;
inline unsigned locate_calls;
inline EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                       void *key, UINTN *size, EFI_HANDLE *buffer)
{
    EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
    if (++locate_calls == 2 && status == EFI_SUCCESS)
        *size += 64 * sizeof(EFI_HANDLE);
    return status;
}
}  // namespace overstating_detail

inline void overstate_second_locate_handle(mock::Firmware &fw)
{
    EFI_BOOT_SERVICES *bs = fw.system_table()->BootServices;
    overstating_detail::real_locate_handle = bs->LocateHandle;
    overstating_detail::locate_calls = 0;
    bs->LocateHandle = overstating_detail::locate_handle;
}
