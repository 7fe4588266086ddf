// Files named by an option of the raw UTF-16 load options ("dtb=" on the entry road), read
// from the stub's own boot volume into one page buffer, back to back.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Reads every file that `option` (option_bytes bytes of UTF-16, no NUL) names in the loaded
// image's LoadOptions. Pages are taken below soft_limit first when it lies below hard_limit,
// and below hard_limit when that fails with EFI_OUT_OF_RESOURCES. On EFI_SUCCESS *address is
// the buffer (0 when no file contributed a byte) and *size the bytes loaded; on failure
// neither slot is written and nothing stays allocated or open.
EFI_STATUS load_option_named_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                   uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                   uint32_t *address, uint32_t *size);

// Called on the scan's own copies of the options pointer and byte size before the scan, so
// that a platform could substitute options; this one leaves them as the firmware gave them.
void adjust_load_options_hook(const CHAR16 **options, uint32_t *options_bytes);
