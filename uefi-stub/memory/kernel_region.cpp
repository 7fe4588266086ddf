// The kernel region is carved from an allocation 2 MiB larger than itself: the slack lets
// kernel_base be 2 MiB-aligned wherever the free stretch starts; head and tail go back to the
// firmware. The region is 32 MiB unless the kernel and its uninitialised data need more: no
// byte of the kernel may lie in memory that the firmware (and so the kernel's map) calls free.
#include "uefi-stub/memory/kernel_region.h"

#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/kernel_image.h"
#include "uefi-stub/memory/memory_map.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint64_t kPageSize = 0x1000;

const EFI_MEMORY_DESCRIPTOR *descriptor_at(uint32_t map, uint32_t descriptor_size, uint32_t index)
{
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(static_cast<uintptr_t>(map) +
                                                           uintptr_t{index} * descriptor_size);
}

}  // namespace

uint64_t kernel_region_size_for(const kernel_image_extent &kernel)
{
    // The region starts 0x5000 below the kernel address and must reach past its bss.
    uint64_t needed = uint64_t{kKernelEntryOffset - kKernelRegionOffset} + kernel.size + kernel.bss;
    uint64_t rounded = (needed + kPageSize - 1) & ~(kPageSize - 1);
    return rounded > kKernelRegionSize ? rounded : kKernelRegionSize;
}

EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address,
                               uint32_t minimum)
{
    if (size > kLargestPageBlock)
        return EFI_INVALID_PARAMETER;
    uint32_t map = 0;
    uint32_t map_size = 0;
    uint32_t descriptor_size = 0;
    uint32_t buffer_size = 0;
    const memory_map_request request = {&map,    &map_size, &descriptor_size,
                                        nullptr, nullptr,   &buffer_size};
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t pages = page_count_for(size);
    uint64_t rounded_size = uint64_t{pages} * kPageSize;
    uint64_t align = alignment > kPageSize ? alignment : kPageSize;
    bool taken = false;

    // A stride shorter than a descriptor cannot hold one: such a map is empty.
    uint32_t count =
        descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ? 0 : map_size / descriptor_size;
    for (uint32_t i = 0; i < count && !taken; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, descriptor_size, i);
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
            continue;
        uint64_t start = minimum < d->PhysicalStart ? d->PhysicalStart : uint64_t{minimum};
        start = ((start - 1) | (align - 1)) + 1;
        if (start + rounded_size > d->PhysicalStart + d->NumberOfPages * kPageSize)
            continue;
        // The caller holds 32-bit addresses, and adds sizes to them.
        if (start >= kFourGiB || start + rounded_size > kFourGiB)
            continue;
        EFI_PHYSICAL_ADDRESS block = start;
        if (saved_system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages,
                                                            &block) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(start);
            taken = true;
        }
    }

    saved_system_table->BootServices->FreePool(
        reinterpret_cast<void *>(static_cast<uintptr_t>(map)));
    return taken ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS reserve_kernel_region(uint32_t *kernel_address, uint32_t *image_size,
                                 uint32_t *reserve_address, uint32_t *reserve_size,
                                 const EFI_LOADED_IMAGE_PROTOCOL *)
{
    const uint64_t region_size = kernel_region_size_for(read_kernel_image_extent());
    const uint64_t allocation = region_size + kKernelBaseAlignment;
    uint32_t found = 0;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;  // for a kernel no 32-bit block can hold
    if (allocation <= kLargestPageBlock)
        status = allocate_lowest_fit(static_cast<uint32_t>(allocation), 0x1000, &found, 0);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t kernel_base = found & ~(kKernelBaseAlignment - 1);
    // Beyond this offset, kernel_base + 0x3000 would lie below the allocation.
    if ((found & (kKernelBaseAlignment - 1)) > kKernelRegionOffset) {
        kernel_base += kKernelBaseAlignment;
        print_levelled_message(KOVRA_LEVEL_INFO
                               "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                               found, kernel_base);
    }

    uint32_t reserve_addr = kernel_base + kKernelRegionOffset;
    uint32_t size = static_cast<uint32_t>(region_size);
    *reserve_address = reserve_addr;
    *reserve_size = size;

    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    if (reserve_addr > found)
        bs->FreePages(EFI_PHYSICAL_ADDRESS{found}, (reserve_addr - found) / 0x1000);
    uint32_t tail = reserve_addr + size;
    bs->FreePages(EFI_PHYSICAL_ADDRESS{tail}, (found + allocation - tail) / 0x1000);

    *kernel_address = kernel_base + kKernelEntryOffset;
    *image_size = 0;
    print_levelled_message(KOVRA_LEVEL_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                           *kernel_address, reserve_addr);
    return EFI_SUCCESS;
}

EFI_STATUS move_image_to(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                         uint32_t preferred_address, uint32_t alignment, uint32_t minimum)
{
    if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
        image_size > allocation_size || allocation_size > kLargestPageBlock)
        return EFI_INVALID_PARAMETER;

    EFI_PHYSICAL_ADDRESS block = preferred_address;
    uint32_t new_address = preferred_address;
    EFI_STATUS status = saved_system_table->BootServices->AllocatePages(
        AllocateAddress, EfiLoaderData, page_count_for(allocation_size), &block);
    if (status != EFI_SUCCESS) {
        status = allocate_lowest_fit(allocation_size, alignment, &new_address, minimum);
        if (status != EFI_SUCCESS) {
            print_levelled_message(KOVRA_LEVEL_ERROR
                                   "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(new_address)),
           reinterpret_cast<const void *>(static_cast<uintptr_t>(*image_address)), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}
