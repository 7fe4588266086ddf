// The initial RAM disk, offered by whoever started the stub through LoadFile2 on a fixed
// vendor media device path rather than read from a file.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// The vendor media node with KOVRA_EFI_INITRD_MEDIA_GUID and the end node: 24 bytes.
struct initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

extern const initrd_device_path initrd_media_device_path;

// Loads the initial RAM disk into pages below hard_limit. On EFI_SUCCESS both slots are
// written: its address and the bytes delivered, or 0 and 0 when nobody offers one. Any other
// status leaves the slots alone and holds nothing. loaded_image and soft_limit are not used.
EFI_STATUS fetch_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *address,
                                        uint32_t *size, uint32_t soft_limit, uint32_t hard_limit);
