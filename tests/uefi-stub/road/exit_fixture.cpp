// Helpers of the exit tests: big-endian values, libfdt and dtc views of a tree, map walking.
#include "tests/uefi-stub/road/exit_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <new>
#include <ostream>

#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"

namespace oracle = kovra::oracle;

// Converts between the mock's 32-bit addresses, raw bytes and readable values, so that tests can
// compare a device tree or memory map with what they expect. Trees are read through the oracle
// wrappers or through dtc rather than the stub's own tree code, which keeps a shared mistake from
// hiding itself. The ExitTest methods replace the firmware between cases and answer questions from
// its call log and pool list.
Bytes be32(uint32_t value)
{
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// Big-endian puts the high word first: 0x40000000 becomes 00 00 00 00 40 00 00 00.
Bytes be64(uint64_t value)
{
    Bytes bytes = be32(uint32_t(value >> 32));
    Bytes low = be32(uint32_t(value));
    bytes.insert(bytes.end(), low.begin(), low.end());
    return bytes;
}

void *pointer_to(uint64_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// Keeps the low 32 bits, so pointer_to() restores the pointer only for memory below 4 GiB.
uint32_t address_of(const void *pointer) { return uint32_t(reinterpret_cast<uintptr_t>(pointer)); }

std::ostream &operator<<(std::ostream &out, const property &p)
{
    out << p.name << " =";
    // int(b) prints a number instead of a character, and the width is set for each byte because
    // the stream drops it after one output.
    for (uint8_t b : p.value)
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(b);
    return out << std::dec;
}

std::vector<property> node_properties(const void *tree, const char *path)
{
    std::vector<property> properties;
    int node = oracle::path_offset(tree, path);
    if (node < 0)
        return properties;
    for (int offset = oracle::first_property_offset(tree, node); offset >= 0;
         offset = oracle::next_property_offset(tree, offset)) {
        const char *name = oracle::property_name(tree, offset);
        int length = 0;
        auto *value = static_cast<const uint8_t *>(oracle::getprop(tree, node, name, &length));
        properties.push_back({name, Bytes(value, value + length)});
    }
    return properties;
}

// The walk starts at the root with depth 0 and visits every descendant; only depth 1 is a child.
// Leaving the root takes depth below 1 and ends the loop.
std::vector<std::string> root_children(const void *tree)
{
    std::vector<std::string> names;
    int depth = 0;
    for (int node = oracle::next_node(tree, 0, &depth); node >= 0 && depth > 0;
         node = oracle::next_node(tree, node, &depth)) {
        if (depth == 1)
            names.push_back(oracle::get_name(tree, node, nullptr));
    }
    return names;
}

std::string decompile(const void *tree)
{
    // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal, and
    // dir points into it.
    char pattern[] = "/tmp/kovra-exit-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr)
        return "";
    const std::string in = std::string(dir) + "/tree.dtb", out = std::string(dir) + "/tree.dts";
    const uint32_t size = fdt_totalsize(tree);
    // The temporary stream closes at the end of the statement, so the file is complete before dtc
    // reads it.
    std::ofstream(in, std::ios::binary).write(static_cast<const char *>(tree), size);
    const std::string command = "dtc -q -I dtb -O dts -o " + out + " " + in + " 2>/dev/null";
    std::string text;
    if (system(command.c_str()) == 0) {
        std::ifstream source(out);
        text.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
    }
    // Runs whether or not dtc accepted the tree.
    system(("rm -rf " + std::string(dir)).c_str());
    return text;
}

std::vector<EFI_MEMORY_DESCRIPTOR> read_map(const void *map, uint32_t map_size,
                                            uint32_t descriptor_size)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    // Steps by the firmware's stride, which may exceed the structure's size; it must not be 0, and
    // map_size must be a multiple of it.
    for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, static_cast<const uint8_t *>(map) + offset, sizeof d);
        descriptors.push_back(d);
    }
    return descriptors;
}

void ExitTest::reset_firmware()
{
    // One firmware at a time: the old one goes before the new one is made.
    fw.~Firmware();
    // fw is a member that the fixture destroys later, so a live object must be put back in the
    // same storage.
    new (&fw) mock::Firmware();
    reset_stub_globals();
    // The old table went with the old firmware; this is set last so that the reset cannot undo it.
    saved_system_table = fw.system_table();
}

void ExitTest::add_runtime(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type)
{
    fw.add_region({type, start, pages, EFI_MEMORY_RUNTIME});
}

uint32_t ExitTest::last_map_buffer() const
{
    auto calls = fw.calls_of("GetMemoryMap");
    // 0 means that no map was requested yet.
    return calls.empty() ? 0 : uint32_t(calls.back().args[1]);
}

bool ExitTest::pool_block_live(uint32_t address) const
{
    for (const auto &block : fw.live_pool())
        if (block.address == address)
            return true;
    return false;
}
