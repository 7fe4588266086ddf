// Placement of the kernel on the UEFI road: 32 MiB of pages (more for a kernel that needs
// them) at a 2 MiB-aligned kernel_base + 0x3000, found as the first fitting free stretch of
// the memory map.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

struct kernel_image_extent;

inline constexpr uint32_t kKernelRegionSize = 0x2000000;  // the least kept for the kernel
// kernel_base's alignment, and the slack allocated above the region while aligning it.
inline constexpr uint32_t kKernelBaseAlignment = 0x200000;
inline constexpr uint32_t kKernelRegionOffset = 0x3000;  // region start above kernel_base
inline constexpr uint32_t kKernelEntryOffset = 0x8000;   // kernel address above kernel_base

// Allocates size bytes of pages at the lowest start that the memory map offers in its first
// fitting EfiConventionalMemory descriptor, aligned to alignment (at least 4 KiB) and not
// below minimum. The block lies wholly below 4 GiB. EFI_SUCCESS, EFI_NOT_FOUND, the status of
// fetch_memory_map, or EFI_INVALID_PARAMETER for a size without a 32-bit page count.
EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address,
                               uint32_t minimum);

// Bytes of the kernel region for this kernel: 32 MiB, or more when the kernel image and its
// uninitialised data reach beyond them (in whole pages; the result may exceed 32 bits).
uint64_t kernel_region_size_for(const kernel_image_extent &kernel);

// Reserves the kernel region and writes the kernel address, the image size (always 0), the
// region's start and its size (kernel_region_size_for the image's kernel). A kernel that no
// free stretch below 4 GiB can hold is refused with a message, holding nothing.
// loaded_image is not read.
EFI_STATUS reserve_kernel_region(uint32_t *kernel_address, uint32_t *image_size,
                                 uint32_t *reserve_address, uint32_t *reserve_size,
                                 const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Copies image_size bytes from *image_address into a new block of allocation_size bytes, at
// preferred if the firmware gives it, else at the lowest fit; *image_address then holds the
// new address. The old block is not released.
EFI_STATUS move_image_to(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                         uint32_t preferred_address, uint32_t alignment, uint32_t minimum);
