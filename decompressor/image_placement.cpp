// The placement checks of the boot-loader road. They run before the global offset table is
// fixed up, so, like the RAM-start check, they use no variable, reach their messages
// PC-relatively and halt by a direct call, never through the table's halt word.
#include "decompressor/image_placement.h"

#include "decompressor/halt.h"
#include "decompressor/memory_start.h"
#include "fdt/fdt.h"

namespace {

// The same constants as the start-up code and the page directory it builds.
constexpr uint64_t kPageDirectorySize = 0x4000;
constexpr uint64_t kWindowAlign = 0x40000;    // the window starts at the directory's 256 KiB
constexpr uint64_t kWindowSize = 0x10000000;  // 256 one-MiB sections
constexpr uint64_t kAddressSpaceEnd = 1ull << 32;
constexpr uint32_t kCopyAlign = 0x100;
constexpr uint64_t kCopyGap = 0x900;  // between the kernel image's end and the copy

struct extent {
    uint64_t start, end;
    bool covers(const extent &other) const { return start < other.end && other.start < end; }
};

// The bytes a valid tree occupies; empty for anything else (a boot tag list, 0, a damaged
// header), which the road hands on without relying on it.
extent tree_extent(const void *tree)
{
    if (tree == nullptr || fdt_check_header(tree) != 0)
        return {0, 0};
    const uint64_t start = reinterpret_cast<uintptr_t>(tree);
    return {start, start + fdt_totalsize(tree)};
}

uint64_t window_end(uint64_t directory)
{
    const uint64_t end = (directory & ~(kWindowAlign - 1)) + kWindowSize;
    return end < kAddressSpaceEnd ? end : kAddressSpaceEnd;
}

uint32_t clip(uint64_t end) { return end < kAddressSpaceEnd ? (uint32_t)end : 0xffffffffu; }

}  // namespace

extern "C" uint32_t check_kernel_placement(uint32_t kernel_address, uint32_t kernel_size,
                                           const void *tree)
{
    const uint64_t directory =
        kernel_address > kPageDirectorySize ? kernel_address - kPageDirectorySize : 0;
    const uint64_t window = window_end(directory);
    uint64_t reach = kovra::decompressor::find_memory_end(kernel_address, tree);
    if (reach == 0)
        reach = window;
    const uint64_t kernel_end = (uint64_t)kernel_address + kernel_size;
    if (kernel_end > reach)
        halt_with_message("Kernel image size is corrupt");
    if (extent{directory, kernel_end}.covers(tree_extent(tree)))
        halt_with_message("Kernel image would overwrite the device tree");
    return clip(reach < window ? reach : window);
}

extern "C" uint32_t place_moved_copy(uint32_t kernel_end, uint32_t extent_length, const void *tree,
                                     uint32_t limit)
{
    const extent dtb = tree_extent(tree);
    // In 64 bits: near the top of the address space the gap must not wrap to address 0.
    uint64_t start = ((uint64_t)kernel_end + kCopyGap) & ~(uint64_t)(kCopyAlign - 1);
    if (extent{start, start + extent_length}.covers(dtb))
        start = (dtb.end + kCopyAlign - 1) & ~(uint64_t)(kCopyAlign - 1);
    if (start + extent_length > limit)
        halt_with_message("Not enough memory to move the boot image");
    return (uint32_t)start;
}
