// Where the boot-loader road may put the kernel image and a moved copy of the boot image:
// inside the RAM it can reach and clear of the device tree that the boot loader passed. The
// start-up code calls these before the global offset table is fixed up, with values read
// from the image's own trailer, so they must hold for any value.
#pragma once

#include <stdint.h>

extern "C" {
// Halts with "Kernel image size is corrupt" when [kernel_address, + kernel_size) wraps past
// 4 GiB or leaves the RAM the image can reach (the memory range of the tree that holds the
// kernel address; without one, the 256 MiB window that the page directory maps), and with
// "Kernel image would overwrite the device tree" when the kernel image or the page directory
// below it covers a valid tree. Returns the end (clipped to 0xffffffff) below which a moved
// copy of the image has to lie: that RAM, and no further than the window.
uint32_t check_kernel_placement(uint32_t kernel_address, uint32_t kernel_size, const void *tree);

// The destination of the moved copy above a kernel image that ends at `kernel_end`:
// (kernel_end + 0x900) rounded down to 256 bytes, or the first 256-byte boundary above a
// valid tree that the copy would cover there; [destination, + extent) is everything the copy
// uses (file part, uninitialised data, stack, scratch heap). Halts with "Not enough memory to
// move the boot image" when that copy would end above `limit`.
uint32_t place_moved_copy(uint32_t kernel_end, uint32_t extent, const void *tree, uint32_t limit);
}
