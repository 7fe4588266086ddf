// A firmware double for the option and memory tests: pool blocks as exact-size heap blocks
// (so ASan sees any overrun), pages over a simulated stretch of physical memory below 4 GiB,
// a scripted memory map, console capture, a call log and fault injection.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "uefi-stub/efi/efi.h"

// Simulated physical memory: addresses the stub keeps in 32-bit words are real here.
inline constexpr uint32_t kSimulatedBase = 0x40000000;
inline constexpr uint32_t kSimulatedSize = 0x4000000;    // 64 MiB

struct firmware_call {
    std::string service;    // "AllocatePages", "FreePages", "AllocatePool", "FreePool", "GetMemoryMap"
    uint64_t a = 0;         // AllocatePages: type; FreePages: address; pool: size; map: buffer size
    uint64_t b = 0;         // AllocatePages: memory type; FreePages: pages; AllocatePool: type
    uint64_t c = 0;         // AllocatePages: pages
    uint64_t d = 0;         // AllocatePages: address passed in
    bool operator==(const firmware_call &) const = default;
};
std::ostream &operator<<(std::ostream &out, const firmware_call &call);

EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages);

class options_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Back to a fresh firmware and the stub's load values.
    void reset_firmware();

    std::string console_output() const;    // everything OutputString received, as UTF-8
    uint32_t last_map_key() const;         // the key of the last successful GetMemoryMap
    int live_pool_blocks() const;
    int pool_allocations_made() const;
    void free_pool(void *block);
    uint32_t live_pages() const;
    bool pages_allocated(uint32_t address, uint32_t pages) const;
    std::vector<firmware_call> calls(const char *service) const;

    // The n-th call (from 1) of the service from now on returns status without effect.
    void fail_call(const char *service, int n, EFI_STATUS status);
    // The same for the n-th call and every one after it.
    void fail_calls_from(const char *service, int n, EFI_STATUS status);
    void fail_allocate_pool(int n, EFI_STATUS status) { fail_call("AllocatePool", n, status); }

    // What GetMemoryMap reports: the descriptors at the given stride, and from its second call
    // on `growth` copies of the last descriptor more (as when the map's own buffer splits one).
    void set_memory_map(std::vector<EFI_MEMORY_DESCRIPTOR> map, uint32_t descriptor_size = 40,
                        uint32_t growth = 0);
};
