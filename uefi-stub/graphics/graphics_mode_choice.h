// Turning graphics_request into a mode number of the chosen graphics output.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Mode for graphics_request kinds 0 to 3 (others: the current mode). Prints an error and
// falls back to the current mode when the request cannot be met; never fails.
uint32_t choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *graphics_output);

// Depth of a mode: 32 unless PixelBitMask, then the span from the lowest to the highest bit of
// all four masks (0 for no bits).
uint8_t compute_bits_per_pixel(int32_t pixel_format, EFI_PIXEL_BITMASK pixel_information);
