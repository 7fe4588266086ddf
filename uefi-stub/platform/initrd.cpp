// Initial RAM disk through EFI_LOAD_FILE2_PROTOCOL: a size query, pages below the limit, the
// load. Finding no provider is not an error; the boot simply goes on without one.
#include "uefi-stub/platform/initrd.h"

#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/memory_map.h"
#include "uefi-stub/road/stub_globals.h"

const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     KOVRA_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr BOOLEAN kNoBootPolicy = 0;

// What the three steps that may find nothing make of EFI_NOT_FOUND: no initial RAM disk.
EFI_STATUS none_when_not_found(EFI_STATUS status, uint32_t *address, uint32_t *size)
{
    if (status != EFI_NOT_FOUND)
        return status;
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *address,
                                        uint32_t *size, uint32_t soft_limit, uint32_t hard_limit)
{
    (void)loaded_image;
    (void)soft_limit;
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    EFI_BOOT_SERVICES *boot_services = saved_system_table->BootServices;
    const EFI_DEVICE_PATH_PROTOCOL *path = &initrd_media_device_path.vendor.Header;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status =
        boot_services->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return none_when_not_found(status, address, size);
    void *interface = nullptr;
    status = boot_services->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_NOT_FOUND;  // nothing to load from: no initial RAM disk
    if (status != EFI_SUCCESS)
        return none_when_not_found(status, address, size);
    auto *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

    // Only "too small" tells the size; an empty answer is as unusable as an error.
    UINTN announced = 0;
    if (load_file->LoadFile(load_file, path, kNoBootPolicy, &announced, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    uint32_t buffer = 0;
    status = allocate_pages_below(announced, &buffer, hard_limit);
    if (status != EFI_SUCCESS)
        return none_when_not_found(status, address, size);

    UINTN delivered = announced;
    if (load_file->LoadFile(load_file, path, kNoBootPolicy, &delivered,
                            reinterpret_cast<void *>(uintptr_t{buffer})) != EFI_SUCCESS) {
        free_page_block(announced, buffer);
        return EFI_LOAD_ERROR;
    }
    *address = buffer;
    *size = delivered;
    print_levelled_message(KOVRA_LEVEL_INFO
                           "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
