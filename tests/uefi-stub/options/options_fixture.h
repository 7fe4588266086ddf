// The mock firmware as the option and memory tests use it: a fresh firmware per case, the
// stub's globals at their load values, and short forms of the mock's accounting.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/mock-firmware/mock_firmware.h"
#include "uefi-stub/efi/efi.h"

// Start of the mock's simulated physical memory: addresses the stub keeps in 32-bit words
// are real here.
inline constexpr uint32_t kSimulatedBase = mock::kDefaultArenaBase;

// One logged call with its first four arguments, for whole-call comparisons.
struct firmware_call {
    std::string service;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    bool operator==(const firmware_call &) const = default;
};
std::ostream &operator<<(std::ostream &out, const firmware_call &call);

EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages);

class options_fixture : public ::testing::Test {
protected:
    void SetUp() override { reset_firmware(); }
    void TearDown() override;

    // Back to a fresh firmware and the stub's load values.
    void reset_firmware();
    mock::Firmware &fw() { return *fw_; }

    std::string console_output() const { return fw_->console_text(); }
    uint32_t last_map_key() const { return static_cast<uint32_t>(fw_->map_key()); }
    int live_pool_blocks() const { return static_cast<int>(fw_->live_pool().size()); }
    int pool_allocations_made() const { return static_cast<int>(fw_->count("AllocatePool")); }
    void free_pool(void *block);
    bool pages_allocated(uint32_t address, uint32_t pages) const;
    std::vector<firmware_call> calls(const char *service) const;

    // The n-th call (from 1) of the service from now on returns status without effect; with
    // fail_calls_from, that call and every one after it.
    void fail_call(const char *service, int n, EFI_STATUS status) { fw_->fail(service, n, status); }
    void fail_calls_from(const char *service, int n, EFI_STATUS status);
    void fail_allocate_pool(int n, EFI_STATUS status) { fail_call("AllocatePool", n, status); }

    // Replaces the memory map with these descriptors, reported at this stride. With a pool
    // page, one free page follows at the top of RAM: the mock takes pool memory top down, so
    // a small map's buffer takes that page whole and leaves the test's descriptors alone.
    void set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &map,
                        uint32_t descriptor_size = 40, bool with_pool_page = true);

private:
    std::unique_ptr<mock::Firmware> fw_;
};
