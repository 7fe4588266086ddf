// The kernel command line on the UEFI road: the loaded image's UTF-16 load options become a
// UTF-8 line in pool memory, and the stub reads its own options from it.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Longest command line, in bytes, without its NUL.
inline constexpr uint32_t kCommandLineMax = 1023;

// UTF-8 command line in EfiLoaderData pool memory (the caller owns it), or null when the pool
// allocation fails. *size receives the counted length plus 1.
char *convert_load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size);

// Sets the stub's option variables from the line (null: nothing). EFI_SUCCESS, or the status
// of a failed AllocatePool, in which case no option is applied.
EFI_STATUS apply_command_line_options(const char *command_line);
