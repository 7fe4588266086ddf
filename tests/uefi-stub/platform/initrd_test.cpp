// The initial RAM disk through LoadFile2 on the vendor media device path.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/mock-firmware/services_test_support.h"
#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/platform/initrd.h"

namespace {

using mock::Bytes;

// Differs from 0 on purpose: a missing initrd stores zeros in the slots, while an error leaves
// this value in place.
constexpr uint32_t kUntouched = 0xdeadbeef;
// An inclusive limit, the last byte that the buffer may occupy; it reaches AllocatePages
// unchanged.
constexpr uint32_t kHardLimit = 0x47ffffff;
const std::string kLoaded =
    "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n";

TEST(InitrdDevicePath, IsTheVendorMediaNodeAndTheEndNode)
{
    // The first three GUID fields are stored little-endian, so 5568E427 appears as 27 e4 68 55,
    // while the last eight bytes keep their written order. The first node's length of 20 is a
    // 4-byte header plus the 16-byte GUID.
    const uint8_t expected[24] = {
        0x04, 0x03, 0x14, 0x00,                          // media, vendor, 20 bytes
        0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568E427-68FC-4F3D-
        0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // AC74-CA555231CC68
        0x7f, 0xff, 0x04, 0x00,                          // end of the whole path
    };
    // Has to stop the test on a mismatch, or memcmp could read past the shorter object.
    ASSERT_EQ(sizeof initrd_media_device_path, sizeof expected);
    EXPECT_EQ(memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

// Keeps the two result slots for a fetch. A test registers an initrd with provider(), or leaves it
// out to play a firmware that offers none, and then calls fetch().
class InitrdTest : public StubTest {
public:
    using StubTest::fw;

    // The path is built separately from the stub's own constant, so a match depends on the bytes
    // and not on a shared pointer. The returned device can still be adjusted before the fetch.
    mock::LoadFile2Device &provider(size_t bytes)
    {
        return fw.add_load_file2(mock::Firmware::vendor_media_path(KOVRA_EFI_INITRD_MEDIA_GUID),
                                 pattern(bytes));
    }

    // The soft limit lies above the hard one, so a single allocation is made, against the hard
    // limit.
    EFI_STATUS fetch(uint32_t hard_limit = kHardLimit)
    {
        return fetch_initrd_from_media_path(fw.loaded_image(), &address_, &size_, 0xffffffff,
                                            hard_limit);
    }

    uint32_t address_ = kUntouched;
    uint32_t size_ = kUntouched;
};

TEST_F(InitrdTest, LoadsIntoPagesBelowTheHardLimit)
{
    // 10000 bytes round up to three pages, 12288 bytes, which is the count expected below.
    mock::LoadFile2Device &device = provider(10000);
    ASSERT_EQ(fetch(), EFI_SUCCESS);

    EXPECT_EQ(size_, 10000u);
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t{address_});
    EXPECT_EQ(Bytes(p, p + size_), device.content);
    EXPECT_EQ(fw.console_text(), kLoaded);

    // A size query without a buffer, then the load; both on the path left after the match
    // (the end node alone) and with BootPolicy FALSE.
    auto loads = fw.calls_of("LoadFile2.LoadFile");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].args, (std::vector<uint64_t>{0, 0, 0}));
    // The size announced by the first call is offered back as the buffer size, and the buffer is
    // the very address returned to the caller.
    EXPECT_EQ(loads[1].args, (std::vector<uint64_t>{0, 10000, address_}));
    EXPECT_EQ(device.paths_seen, (std::vector<Bytes>{{}, {}}));

    auto pages = fw.calls_of("AllocatePages");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].args,
              (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 3, kHardLimit}));
    EXPECT_EQ(fw.live_page_count(), 3u);  // stays for the kernel
    EXPECT_TRUE(fw.misuse().empty());
}

TEST_F(InitrdTest, QuietHidesTheMessage)
{
    provider(100);
    // The threshold affects only the output; the initrd is loaded and its size reported as before.
    print_threshold = 4;
    ASSERT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(size_, 100u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(InitrdTest, ShortDeliveryKeepsTheAnnouncedPages)
{
    // The slot takes the size delivered by the second call, while the allocation follows the 10000
    // bytes announced by the first. The page count therefore cannot be worked out from size_,
    // which would suggest two pages, not three.
    provider(10000).deliver = 5000;
    ASSERT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(size_, 5000u);
    EXPECT_EQ(fw.live_page_count(), 3u);
}

TEST_F(InitrdTest, MissingSlotIsRefusedSilently)
{
    // With an initrd on offer, only the slot check can keep the call log empty.
    provider(100);
    uint32_t slot = 0;
    EXPECT_EQ(fetch_initrd_from_media_path(fw.loaded_image(), nullptr, &slot, 0, kHardLimit),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fetch_initrd_from_media_path(fw.loaded_image(), &slot, nullptr, 0, kHardLimit),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());
}

// Every other outcome: the status, whether the slots hold 0 and 0 or are left alone, and
// that nothing is held or printed.
struct outcome_row {
    const char *what;
    std::function<void(InitrdTest &)> setup;
    EFI_STATUS status;
    // Set in the rows that return EFI_SUCCESS: having no initrd is not an error, and zeros tell
    // the caller so. Rows with an error status expect the slots untouched.
    bool slots_zeroed;  // else untouched
};

void PrintTo(const outcome_row &row, std::ostream *out) { *out << row.what; }

class InitrdOutcomeTest : public InitrdTest, public ::testing::WithParamInterface<outcome_row> {};

// The empty console matters for the rows that return EFI_SUCCESS, as the "Loaded initrd" message
// must not appear when nothing was loaded.
TEST_P(InitrdOutcomeTest, HoldsNothing)
{
    const outcome_row &r = GetParam();
    r.setup(*this);
    EXPECT_EQ(fetch(), r.status);
    EXPECT_EQ(address_, r.slots_zeroed ? 0 : kUntouched);
    EXPECT_EQ(size_, r.slots_zeroed ? 0 : kUntouched);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.live_page_count(), 0u);
    EXPECT_TRUE(fw.misuse().empty());
}

// The provider without fault injection, for rows that fail one of its calls.
void with_provider(InitrdTest &t) { t.provider(10000); }

INSTANTIATE_TEST_SUITE_P(
    Rows, InitrdOutcomeTest,
    ::testing::Values(outcome_row{"nobody offers one", [](InitrdTest &) {}, EFI_SUCCESS, true},
                      outcome_row{"LoadFile2 on another path",
                                  [](InitrdTest &t) {
                                      // Same kind of vendor node but with another GUID, so the
                                      // lookup must compare the GUID and not settle for any
                                      // LoadFile2 provider.
                                      t.fw.add_load_file2(
                                          mock::Firmware::vendor_media_path(EFI_DTB_TABLE_GUID),
                                          pattern(10));
                                  },
                                  EFI_SUCCESS, true},
                      outcome_row{"LocateDevicePath fails otherwise",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // Only a "not found" answer means that there is no initrd.
                                      // Another lookup error is passed on to the caller.
                                      t.fw.fail("LocateDevicePath", 1, EFI_DEVICE_ERROR);
                                  },
                                  EFI_DEVICE_ERROR, false},
                      outcome_row{"HandleProtocol finds nothing",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // The path matched, but the protocol is reported as not
                                      // found, which is treated like no initrd at all.
                                      t.fw.fail("HandleProtocol", 1, EFI_NOT_FOUND);
                                  },
                                  EFI_SUCCESS, true},
                      outcome_row{"LoadFile2 found without an interface",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // Success without an interface pointer also counts as no
                                      // initrd, so the pointer has to be tested before it is used.
                                      t.fw.fail("HandleProtocol", 1, EFI_SUCCESS);
                                  },
                                  EFI_SUCCESS, true},
                      outcome_row{"HandleProtocol fails otherwise",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      t.fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
                                  },
                                  EFI_UNSUPPORTED, false},
                      outcome_row{"size query answers success",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // A query without a buffer announces its size through
                                      // EFI_BUFFER_TOO_SMALL. Plain success therefore gives no
                                      // size to allocate and is treated as a load error.
                                      t.fw.fail("LoadFile2.LoadFile", 1, EFI_SUCCESS);
                                  },
                                  EFI_LOAD_ERROR, false},
                      outcome_row{"size query fails",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // The provider's own status is not passed on here; the
                                      // caller sees EFI_LOAD_ERROR instead.
                                      t.fw.fail("LoadFile2.LoadFile", 1, EFI_DEVICE_ERROR);
                                  },
                                  EFI_LOAD_ERROR, false},
                      outcome_row{"no room below the limit, not found",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // This status from AllocatePages ends like a missing initrd,
                                      // with success and zeroed slots, whereas
                                      // EFI_OUT_OF_RESOURCES in the next row is returned as an
                                      // error.
                                      t.fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
                                  },
                                  EFI_SUCCESS, true},
                      outcome_row{"no room below the limit, out of resources",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      t.fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
                                  },
                                  EFI_OUT_OF_RESOURCES, false},
                      outcome_row{"the load fails",
                                  [](InitrdTest &t) {
                                      with_provider(t);
                                      // Call 1 is the size query, so call 2 is the real load, made
                                      // when the pages are already allocated.
                                      t.fw.fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
                                  },
                                  EFI_LOAD_ERROR, false}),
    row_name());

TEST_F(InitrdTest, FailedLoadReleasesTheAnnouncedPages)
{
    provider(10000);
    fw.fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
    ASSERT_EQ(fetch(), EFI_LOAD_ERROR);
    auto frees = fw.calls_of("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    // The block freed must be the one that was handed to the failed load, in full: three pages for
    // the announced 10000 bytes.
    EXPECT_EQ(frees[0].args[0], fw.calls_of("LoadFile2.LoadFile")[1].args[2]);
    EXPECT_EQ(frees[0].args[1], 3u);
}

}  // namespace
