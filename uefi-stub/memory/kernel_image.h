// What the stub knows of the kernel it carries before it is unpacked: the payload size word
// and the uninitialised data that the tag table records. The region reserved for the kernel
// must hold both. In the image the linker places them; host tests set host_kernel_image.
#pragma once

#include <stdint.h>

struct kernel_image_extent {
    uint32_t size;  // the payload size word: bytes of the unpacked kernel image
    uint32_t bss;   // the kernel's uninitialised data beyond them (tag table)
};

// Byte offset of the uninitialised-data size in image_tag_table: count, "KLSZ", offset of
// the size word, then this word.
inline constexpr uint32_t kTagTableKernelBssOffset = 12;

kernel_image_extent read_kernel_image_extent();

#if KOVRA_HOST
extern kernel_image_extent host_kernel_image;  // {0, 0} after reset_stub_globals
#endif
