// The boot seed table: the record the kernel reads (byte by byte), the merge of an earlier
// boot loader's seed, the RAW-then-default request, each failure's warnings and status, and
// that no seed byte stays behind in freed memory.
#include "uefi-stub/platform/random_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/uefi-stub/platform/services_fixture.h"

namespace {

constexpr const char *kAllocWarning =
    "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
constexpr const char *kRngWarning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
constexpr const char *kRetaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class RandomSeed : public services_fixture {
protected:
    // The bytes the RNG hands out first: 0xc0, 0xc1, ...
    mock::Bytes fresh_bytes() const
    {
        mock::Bytes b;
        for (int i = 0; i < 32; i++)
            b.push_back(static_cast<uint8_t>(0xc0 + i));
        return b;
    }

    mock::Rng &add_rng()
    {
        mock::Rng &rng = fw().add_rng();
        rng.script = fresh_bytes();
        return rng;
    }

    // An earlier boot loader's record in pool memory with size field `size` and `stored`
    // seed bytes (0x11, 0x12, ...), installed under the seed GUID.
    uint8_t *install_previous(uint32_t size, uint32_t stored)
    {
        void *p = nullptr;
        EXPECT_EQ(
            fw().system_table()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + stored, &p),
            EFI_SUCCESS);
        previous_contents_.clear();
        append_le(previous_contents_, size, 4);
        for (uint32_t i = 0; i < stored; i++)
            previous_contents_.push_back(static_cast<uint8_t>(0x11 + i));
        memcpy(p, previous_contents_.data(), previous_contents_.size());
        fw().install_table(KOVRA_BOOT_SEED_TABLE_GUID, p);
        fw().clear_calls();
        return static_cast<uint8_t *>(p);
    }

    const mock::PoolBlock *live_block(const void *p) const
    {
        for (const auto &b : live_blocks_)
            if (b.address == reinterpret_cast<uintptr_t>(p))
                return &b;
        return nullptr;
    }
    void snapshot_pool() { live_blocks_ = fw().live_pool(); }

    mock::Bytes previous_contents_;
    std::vector<mock::PoolBlock> live_blocks_;
};

TEST_F(RandomSeed, PublishesFreshBytesAndMergesAnEarlierSeed)
{
    const struct {
        const char *what;
        std::optional<uint32_t> previous_size;
        uint32_t stored, merged;
    } cases[] = {
        {"no earlier record", std::nullopt, 0, 0},
        {"earlier seed of 16 bytes", 16, 16, 16},
        {"earlier seed of 512 bytes", 512, 512, 512},
        {"earlier size 0", 0, 0, 0},
        {"earlier size 513 is not read", 513, 0, 0},
        {"earlier size 0xffffffff is not read", 0xffffffff, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::Rng &rng = add_rng();
        uint8_t *previous =
            c.previous_size ? install_previous(*c.previous_size, c.stored) : nullptr;

        EXPECT_EQ(install_boot_random_seed(), EFI_SUCCESS);
        EXPECT_EQ(fw().console_text(), "");

        auto *record = static_cast<uint8_t *>(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID));
        ASSERT_NE(record, previous);
        snapshot_pool();
        const mock::PoolBlock *block = live_block(record);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        EXPECT_EQ(block->size, 36 + c.merged);
        mock::Bytes expected;
        append_le(expected, 32 + c.merged, 4);
        append(expected, fresh_bytes());
        for (uint32_t i = 0; i < c.merged; i++)
            expected.push_back(static_cast<uint8_t>(0x11 + i));
        EXPECT_EQ(bytes_at(record, block->size), expected);

        ASSERT_EQ(rng.requests.size(), 1u);
        EXPECT_EQ(rng.requests[0].algorithm, EFI_RNG_ALGORITHM_RAW);
        if (c.merged != 0) {
            // The old record is wiped past its size field, then freed.
            EXPECT_EQ(live_block(previous), nullptr);
            ASSERT_EQ(fw().freed_pool().size(), 1u);
            mock::Bytes wiped;
            append_le(wiped, *c.previous_size, 4);
            wiped.resize(4 + c.merged, 0);
            EXPECT_EQ(fw().freed_pool()[0].contents, wiped);
        } else {
            EXPECT_TRUE(fw().freed_pool().empty());
            if (previous != nullptr) {
                ASSERT_NE(live_block(previous), nullptr) << "untouched and still allocated";
                EXPECT_EQ(bytes_at(previous, previous_contents_.size()), previous_contents_);
            }
        }
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(RandomSeed, AsksForRawBytesAndFallsBackOnceToTheDefault)
{
    mock::Rng &rng = add_rng();
    rng.algorithms.clear();  // RAW is EFI_UNSUPPORTED
    EXPECT_EQ(install_boot_random_seed(), EFI_SUCCESS);
    ASSERT_EQ(rng.requests.size(), 2u);
    EXPECT_FALSE(rng.requests[0].default_algorithm);
    EXPECT_EQ(rng.requests[0].algorithm, EFI_RNG_ALGORITHM_RAW);
    EXPECT_EQ(rng.requests[0].length, 32u);
    EXPECT_TRUE(rng.requests[1].default_algorithm);
    EXPECT_EQ(rng.requests[1].length, 32u);
    auto *record = static_cast<uint8_t *>(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(bytes_at(record + 4, 32), fresh_bytes());
}

TEST_F(RandomSeed, FailuresKeepTheEarlierSeedAndLeaveNoSeedBytesBehind)
{
    const struct {
        const char *what;
        bool previous;
        const char *service;
        unsigned nth;
        EFI_STATUS status;
        bool raw_unsupported;
        const char *first_warning;
        size_t rng_calls;
        uint32_t previous_size = 8;  // of the earlier record, when there is one
    } cases[] = {
        {"pool allocation", false, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false, kAllocWarning,
         0},
        {"pool allocation, earlier seed", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false,
         kAllocWarning, 0},
        {"GetRNG error", false, "Rng.GetRNG", 1, EFI_DEVICE_ERROR, false, kRngWarning, 1},
        {"GetRNG error, earlier seed", true, "Rng.GetRNG", 1, EFI_NOT_READY, false, kRngWarning, 1},
        {"default after RAW unsupported", true, "Rng.GetRNG", 2, EFI_DEVICE_ERROR, true,
         kRngWarning, 2},
        {"installation", false, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, false,
         kRngWarning, 1},
        {"installation, earlier seed", true, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
         false, kRngWarning, 1},
        // An earlier record with nothing to merge still counts for the retaining warning.
        {"pool allocation, earlier size 0", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, false,
         kAllocWarning, 0, 0},
        {"GetRNG error, earlier size 0", true, "Rng.GetRNG", 1, EFI_DEVICE_ERROR, false,
         kRngWarning, 1, 0},
        {"installation, earlier size 0", true, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
         false, kRngWarning, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::Rng &rng = add_rng();
        if (c.raw_unsupported)
            rng.algorithms.clear();
        uint8_t *previous =
            c.previous ? install_previous(c.previous_size, c.previous_size) : nullptr;
        fw().fail(c.service, c.nth, c.status);

        EXPECT_EQ(install_boot_random_seed(), c.status);
        EXPECT_EQ(fw().console_text(),
                  std::string(c.first_warning) + (c.previous ? kRetaining : ""));
        EXPECT_EQ(fw().count("Rng.GetRNG"), c.rng_calls);
        EXPECT_EQ(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID), previous);
        snapshot_pool();
        EXPECT_EQ(live_blocks_.size(), c.previous ? 1u : 0u);
        if (previous != nullptr) {
            EXPECT_EQ(bytes_at(previous, previous_contents_.size()), previous_contents_);
        }
        // A new record that was freed held only zeros by then.
        for (const auto &freed : fw().freed_pool()) {
            EXPECT_EQ(freed.size, 36u + (c.previous ? c.previous_size : 0));
            EXPECT_TRUE(std::all_of(freed.contents.begin(), freed.contents.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
        EXPECT_EQ(fw().freed_pool().size(), std::string(c.service) == "AllocatePool" ? 0u : 1u);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(RandomSeed, RetainingWarningHasNoLineEnd)
{
    add_rng();
    install_previous(4, 4);
    fw().fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    install_boot_random_seed();
    fw().system_table()->ConOut->OutputString(fw().system_table()->ConOut, u"next");
    EXPECT_EQ(fw().console_text(), std::string(kAllocWarning) + kRetaining + "next");
}

TEST_F(RandomSeed, NoRngProtocolChangesNothing)
{
    uint8_t *previous = install_previous(8, 8);
    EXPECT_EQ(install_boot_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(service_calls(), call_list{"LocateProtocol"});
    EXPECT_EQ(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID), previous);
}

TEST_F(RandomSeed, RngFoundWithoutAnInterfaceCountsAsNone)
{
    add_rng();
    uint8_t *previous = install_previous(8, 8);
    fw().fail("LocateProtocol", 1, EFI_SUCCESS);
    EXPECT_EQ(install_boot_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(service_calls(), call_list{"LocateProtocol"});
    EXPECT_EQ(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID), previous);

    uint8_t buffer[4] = {};
    fw().fail("LocateProtocol", 1, EFI_SUCCESS);
    EXPECT_EQ(read_firmware_random(4, buffer), EFI_NOT_FOUND);
}

TEST_F(RandomSeed, ReadFirmwareRandomAsksTheDefaultAlgorithm)
{
    uint8_t buffer[4] = {};
    EXPECT_EQ(read_firmware_random(4, buffer), EFI_NOT_FOUND);

    fresh_firmware();
    mock::Rng &rng = add_rng();
    EXPECT_EQ(read_firmware_random(4, buffer), EFI_SUCCESS);
    EXPECT_EQ(mock::Bytes(buffer, buffer + 4), (mock::Bytes{0xc0, 0xc1, 0xc2, 0xc3}));
    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_TRUE(rng.requests[0].default_algorithm);
    EXPECT_EQ(rng.requests[0].length, 4u);

    fw().fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(read_firmware_random(4, buffer), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw().console_text(), "");
}

}  // namespace
