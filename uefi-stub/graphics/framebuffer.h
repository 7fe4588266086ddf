// The framebuffer description handed to the kernel as a configuration table: which graphics
// output and mode the stub settled on, and the layout of its linear frame buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// 64 bytes of EfiRuntimeServicesData under KOVRA_FRAMEBUFFER_TABLE_GUID, little-endian, zero
// wherever no field is named. The words at 0x36 and 0x3a are not aligned, hence packed.
struct __attribute__((packed)) framebuffer_description {
    uint8_t zero_0x00[15];
    uint8_t display_type;  // kFramebufferDisplayType
    uint8_t zero_0x10[2];
    uint16_t width;     // pixels
    uint16_t height;    // pixels
    uint16_t depth;     // bits per pixel
    uint32_t base_low;  // low half of the frame buffer's address
    uint32_t size;      // line_length x height
    uint8_t zero_0x20[4];
    uint16_t line_length;  // bytes
    uint8_t red_size;
    uint8_t red_position;
    uint8_t green_size;
    uint8_t green_position;
    uint8_t blue_size;
    uint8_t blue_position;
    uint8_t reserved_size;
    uint8_t reserved_position;
    uint8_t zero_0x2e[4];
    uint16_t one;  // always 1
    uint8_t zero_0x34[2];
    uint32_t flags;      // kFramebufferFlag*
    uint32_t base_high;  // high half of the frame buffer's address
    uint8_t zero_0x3e[2];
};
static_assert(sizeof(framebuffer_description) == 64);
static_assert(offsetof(framebuffer_description, display_type) == 0x0f);
static_assert(offsetof(framebuffer_description, width) == 0x12);
static_assert(offsetof(framebuffer_description, depth) == 0x16);
static_assert(offsetof(framebuffer_description, base_low) == 0x18);
static_assert(offsetof(framebuffer_description, size) == 0x1c);
static_assert(offsetof(framebuffer_description, line_length) == 0x24);
static_assert(offsetof(framebuffer_description, reserved_position) == 0x2d);
static_assert(offsetof(framebuffer_description, one) == 0x32);
static_assert(offsetof(framebuffer_description, flags) == 0x36);
static_assert(offsetof(framebuffer_description, base_high) == 0x3a);

constexpr uint8_t kFramebufferDisplayType = 0x70;
constexpr uint32_t kFramebufferFlagAlways = 1u << 0;
constexpr uint32_t kFramebufferFlagHighBase = 1u << 1;  // base_high is not 0

// A zero-filled description, already installed as the table; null when the pool or the
// installation failed (then nothing is held or installed).
framebuffer_description *publish_framebuffer_description();

// Chooses a graphics output (the console's when it has a usable mode, else the first usable
// one) and its mode, sets the mode and fills record. handle_buffer_size is the byte count a
// LocateHandle size probe reported for protocol. EFI_NOT_FOUND without a usable output.
EFI_STATUS configure_framebuffer(framebuffer_description *record, const EFI_GUID *protocol,
                                 uint32_t handle_buffer_size);

// Removes the table and frees record; null does nothing.
void withdraw_framebuffer_description(framebuffer_description *record);

// Lowest set bit and width up to the highest set bit of mask; 0 and 0 for no bits.
void measure_colour_mask(uint32_t mask, uint8_t *position, uint8_t *size);
