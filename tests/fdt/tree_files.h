// Device trees for host tests, made by the real tools at test time: dtc compiles sources,
// QEMU's virt board writes its own tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::test {

using Blob = std::vector<uint8_t>;

// Compiles device-tree source text with `dtc -I dts -O dtb` plus `extra_args`; fails the
// calling test (and returns an empty blob) when dtc rejects it.
Blob compile_dts(const std::string &source, const std::string &extra_args = "");
Blob compile_dts_file(const std::string &path, const std::string &extra_args = "");
// The tree `qemu-system-arm -M virt` hands a guest with `memory_mib` of RAM.
Blob qemu_virt_tree(unsigned memory_mib);
// True when `dtc -I dtb` accepts the blob.
bool dtc_accepts(const Blob &blob);
// A deterministic tree with `nodes` nodes spread over several levels and a few properties of
// varied lengths and names on each.
std::string generated_tree_source(unsigned nodes, uint32_t seed);

}  // namespace kovra::test
