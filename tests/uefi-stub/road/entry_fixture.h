// The entry road against a fresh mock firmware per case, with a double of the hand-off that
// records its three arguments and jumps back out of the road.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fdt/tree_files.h"
#include "tests/mock-firmware/mock_firmware.h"
#include "uefi-stub/efi/efi.h"

// Console lines of the road as the firmware shows them.
inline const std::string kEntering = "EFI stub: Entering in SVC mode with MMU disabled\r\n";
inline const std::string kBooting = "EFI stub: Booting Kovra Kernel...\r\n";
inline const std::string kFromCommandLine = "EFI stub: Using DTB from command line\r\n";
inline const std::string kInitrdLoaded =
    "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n";
inline const std::string kExiting = "EFI stub: Exiting boot services...\r\n";

// What enter_from_uefi_stub was called with.
struct handoff_record {
    uint32_t kernel_address;
    uint32_t device_tree;
    uint32_t device_tree_size;
};

// Names of firmware services and GUIDs for call-order checks: a call of service (with guid,
// when one is given) that must come after the previous step.
struct road_step {
    const char *service;
    const EFI_GUID *guid = nullptr;
};

// Helpers are public so that the lambdas of table rows can reach them.
class EntryTest : public ::testing::Test {
public:
    void SetUp() override { fresh_firmware(); }
    void TearDown() override;

    // Drops the last case's firmware and starts from the globals' load values.
    void fresh_firmware();
    mock::Firmware &fw() { return *fw_; }

    // Runs uefi_image_entry with the mock's image handle and system table: the status it
    // returned, or none when it handed off (then handoff holds the call).
    std::optional<EFI_STATUS> run(EFI_SYSTEM_TABLE *system_table = nullptr);
    std::optional<handoff_record> handoff;

    // --- The firmware's side of the road --------------------------------------------------
    void set_options(const std::u16string &options) { fw_->set_load_options(options); }
    void set_secure_boot(bool on);
    // A file on the stub's own volume, for "dtb=".
    void add_boot_file(const std::u16string &name, const mock::Bytes &bytes);
    void set_firmware_tree(const mock::Bytes &tree);
    mock::LoadFile2Device &add_initrd(size_t bytes);
    void add_graphics(bool usable);
    mock::Rng &add_rng() { return fw_->add_rng(); }
    void add_tpm_log();
    // The next call of service after the table guid has been installed returns status.
    void fail_after_install(const EFI_GUID &guid, const std::string &service, EFI_STATUS status);

    // --- Reading back ----------------------------------------------------------------------
    // Index in the call log of each step, in order; fails the test at the first step that
    // does not follow the one before it.
    void expect_call_order(const std::vector<road_step> &steps) const;
    // Whether [address, address + bytes) lies in pages still allocated.
    bool pages_live(uint64_t address, uint64_t bytes) const;
    bool pool_live(uint64_t address) const;
    // FreePages calls of exactly that block.
    size_t frees_of(uint64_t address, uint64_t bytes) const;
    // Argument n of the kth call of service (0-based), e.g. the buffer of the first File.Read.
    uint64_t argument_of(const std::string &service, size_t k, size_t n) const;
    const void *tree() const;  // the handed-off device tree

    std::unique_ptr<mock::Firmware> fw_;
    mock::FileSystem *volume_ = nullptr;
};

// Input trees with one marker node each, so that the kernel tree shows its source.
mock::Bytes tree_with_node(const std::string &node);

std::string hex32(uint32_t value);
