// The RAM-start check. It runs before the global offset table is fixed up and before the
// uninitialised data is cleared, so it uses no global or static variable, only the stack;
// its property names are string constants reached relative to the program counter.
#include "decompressor/memory_start.h"

#include "fdt/fdt.h"
#include "lib/string_routines.h"  // strcmp

namespace kovra::decompressor {

inline constexpr uint32_t kNoBase = 0xffffffff;
inline constexpr uint32_t kKernelAlignMask = 0x1fffff;  // RAM start is rounded up to 2 MiB
inline constexpr uint32_t kCellSize = 4;

uint32_t read_root_cell_count(const void *tree, const char *property)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len;
    const void *value = fdt_getprop(tree, root, property, &len);
    if (!value || len < (int)kCellSize)
        return 1;
    return fdt32_ld(value);
}

// strcmp must not run past the value of a damaged tree: the value needs a NUL of its own.
static bool is_terminated(const char *value, int len)
{
    for (int i = 0; i < len; ++i)
        if (value[i] == '\0')
            return true;
    return false;
}

static bool is_memory_node(const void *tree, int node)
{
    int len;
    const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &len));
    return type && is_terminated(type, len) && strcmp(type, "memory") == 0;
}

}  // namespace kovra::decompressor

using namespace kovra::decompressor;

namespace {

struct memory_scan {
    uint64_t holding_end = 0;  // the end of the range that holds the address; 0: none does
    uint32_t lowest = kNoBase;
};

// Walks the ranges below 4 GiB that the tree's memory nodes describe ("kovra,usable-memory"
// in place of "reg" where it exists) until one holds `address`, noting the lowest base.
memory_scan scan_memory_ranges(const void *tree, uint32_t address)
{
    memory_scan scan;
    if (!tree || fdt32_ld(tree) != FDT_MAGIC)
        return scan;  // also a boot tag list passed in place of a tree
    const uint32_t ac = read_root_cell_count(tree, "#address-cells");
    const uint32_t sc = read_root_cell_count(tree, "#size-cells");
    // An entry needs a base cell and a size cell; counts above 2 are not supported.
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2)
        return scan;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        // "kovra,usable-memory" overrides "reg" whenever it exists, even when too short.
        int len;
        const uint8_t *cells =
            static_cast<const uint8_t *>(fdt_getprop(tree, node, "kovra,usable-memory", &len));
        if (!cells)
            cells = static_cast<const uint8_t *>(fdt_getprop(tree, node, "reg", &len));
        if (!cells)
            continue;
        const uint32_t count = (uint32_t)len / kCellSize;
        const uint32_t entry_cells = ac + sc;
        for (uint32_t at = 0; at + entry_cells <= count; at += entry_cells) {
            const uint8_t *entry = cells + at * kCellSize;
            const uint8_t *size_cells = entry + ac * kCellSize;
            const uint64_t size = sc == 1 ? fdt32_ld(size_cells) : fdt64_ld(size_cells);
            if (size == 0)
                continue;
            if (ac == 2 && fdt32_ld(entry) != 0)
                continue;  // above 4 GiB
            const uint32_t base = fdt32_ld(entry + (ac - 1) * kCellSize);
            if (base <= address && address < (uint64_t)base + size) {
                scan.holding_end = (uint64_t)base + size;
                return scan;
            }
            if (base < scan.lowest)
                scan.lowest = base;
        }
    }
    return scan;
}

}  // namespace

extern "C" uint32_t check_memory_start(uint32_t guess, const void *tree)
{
    const memory_scan scan = scan_memory_ranges(tree, guess);
    if (scan.holding_end != 0 || scan.lowest == kNoBase)
        return guess;
    return ((scan.lowest - 1) | kKernelAlignMask) + 1;
}

uint64_t kovra::decompressor::find_memory_end(uint32_t address, const void *tree)
{
    return scan_memory_ranges(tree, address).holding_end;
}
