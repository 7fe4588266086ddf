// The "video=efifb:list" listing of a graphics output's modes, and the wait for a key that
// follows it.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Prints every mode that QueryMode describes, then waits for a key or 10 seconds. The caller
// keeps the current mode.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *graphics_output);

// Waits for a key on ConIn or until microseconds have passed. EFI_SUCCESS with *key read,
// EFI_TIMEOUT, EFI_UNSUPPORTED without a console input, or the failing call's status.
EFI_STATUS await_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);
