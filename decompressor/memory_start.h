// The RAM-start check of the boot-loader road: corrects the start-up code's guess of where
// RAM starts from the memory nodes of the device tree the boot loader passed in r2.
#pragma once

#include <stdint.h>

extern "C" {
// Called from the start-up code before the global offset table is fixed up: the guess when
// it lies in a described memory range or the tree gives nothing usable, else the lowest
// range base rounded up to 2 MiB.
uint32_t check_memory_start(uint32_t guess, const void *tree);
}

namespace kovra::decompressor {
// The root's cell count `property` ("#address-cells" or "#size-cells"); 1 when the root or
// the property is missing or its value is shorter than a cell.
uint32_t read_root_cell_count(const void *tree, const char *property);
// The end of the described memory range that holds `address` (a range may end at 4 GiB, hence
// 64 bits); 0 when no range of a usable tree holds it. Uses no variable, like the check.
uint64_t find_memory_end(uint32_t address, const void *tree);
}  // namespace kovra::decompressor
