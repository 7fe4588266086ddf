// The mock firmware as the exit tests use it: runtime regions in the map, descriptors read
// back at the firmware's stride, and the kernel tree as Debian's libfdt and dtc see it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/efi/efi.h"

using mock::Bytes;

// Outside the mock's arena: described by the map, never allocated.
inline constexpr uint64_t kRuntimeArea = 0x60000000;

Bytes be32(uint32_t value);
Bytes be64(uint64_t value);

void *pointer_to(uint64_t address);
uint32_t address_of(const void *pointer);

// One property as the tree holds it, in the tree's order.
struct property {
    std::string name;
    Bytes value;
    bool operator==(const property &) const = default;
};
std::ostream &operator<<(std::ostream &out, const property &p);

// The properties of the node at path, read with Debian's libfdt (empty when there is no node).
std::vector<property> node_properties(const void *tree, const char *path);
// Names of the root's children, read with Debian's libfdt.
std::vector<std::string> root_children(const void *tree);
// `dtc -I dtb -O dts` over the tree's total size: the source text, or "" when dtc rejects it.
std::string decompile(const void *tree);

// The descriptors of a map at its stride.
std::vector<EFI_MEMORY_DESCRIPTOR> read_map(const void *map, uint32_t map_size,
                                            uint32_t descriptor_size);

class ExitTest : public StubTest {
protected:
    // A fresh firmware and the globals' load values, for the next case of a table.
    void reset_firmware();
    // A region with the runtime attribute.
    void add_runtime(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type = EfiRuntimeServicesData);
    // Address of the buffer that the last GetMemoryMap call filled.
    uint32_t last_map_buffer() const;
    size_t live_pool_blocks() const { return fw.live_pool().size(); }
    bool pool_block_live(uint32_t address) const;
};
