// Kernel region placement and the lowest-fit search it rests on, with the pages each case
// leaves allocated.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi-stub/options/options_fixture.h"
#include "uefi-stub/memory/kernel_image.h"
#include "uefi-stub/memory/kernel_region.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// The expected console texts spell out 0x40404000 and 0x40600000, so they hold only while this
// comes to 0x40400000.
constexpr uint32_t kBase = kSimulatedBase + 0x400000;  // 2 MiB-aligned
// 34 MiB, or 8704 pages: the 32 MiB region plus 2 MiB of slack. The slack lets the region start
// 0x3000 above a 2 MiB boundary wherever the free block begins.
constexpr uint64_t kSearchPages = 0x2200000 / 4096;

EFI_MEMORY_DESCRIPTOR free_at(uint64_t start, uint64_t pages)
{
    return descriptor(EfiConventionalMemory, start, pages);
}

class KernelRegionTest : public options_fixture {
protected:
    // The four slots a reservation fills. image_size starts at 0xdead because success writes 0
    // there, so a zero default could not tell a written slot from one left alone after a failure.
    struct results {
        uint32_t kernel = 0, image_size = 0xdead, reserve = 0, reserve_size = 0;
    };

    EFI_STATUS reserve(results *r)
    {
        return reserve_kernel_region(&r->kernel, &r->image_size, &r->reserve, &r->reserve_size,
                                     nullptr);
    }
};

// Each row gives the address where the search finds its block and the head and tail that are
// handed back around the region. Found at kBase, the region runs from kBase + 0x3000 to kBase +
// 0x2003000, which leaves 3 pages in front and 509 behind: 3 + 8192 + 509 = 8704.
TEST_F(KernelRegionTest, PlacesTheRegionAt2MiBPlus0x3000)
{
    struct {
        const char *what;
        uint32_t found;
        int32_t threshold;
        // The 2 MiB boundary the placement settles on. A block found at kBase + 0x4000 begins past
        // kBase + 0x3000, so the boundary moves up to kBase + 0x200000, and the release in front
        // covers 0x203000 - 0x4000 = 0x1ff000 bytes, or 511 pages.
        uint32_t kernel_base;
        // Expected in call order, head before tail. A block found exactly 0x3000 above the
        // boundary has no head, so there is one release only and no call for zero pages.
        std::vector<firmware_call> releases;
        std::string console;
    } const cases[] = {
        {"found on a 2 MiB boundary",
         kBase,
         7,
         kBase,
         {{"FreePages", kBase, 3}, {"FreePages", kBase + 0x2003000, 509}},
         ""},
        {"found 0x3000 above",
         kBase + 0x3000,
         7,
         kBase,
         {{"FreePages", kBase + 0x2003000, 512}},
         ""},
        {"found 0x4000 above",
         kBase + 0x4000,
         7,
         kBase + 0x200000,
         {{"FreePages", kBase + 0x4000, 511}, {"FreePages", kBase + 0x2203000, 1}},
         "EFI stub: Free memory starts at 0x40404000, setting kernel_base to 0x40600000\r\n"},
        {"quiet hides the information",
         kBase + 0x4000,
         4,
         kBase + 0x200000,
         {{"FreePages", kBase + 0x4000, 511}, {"FreePages", kBase + 0x2203000, 1}},
         ""},
        {"debug shows the addresses",
         kBase,
         10,
         kBase,
         {{"FreePages", kBase, 3}, {"FreePages", kBase + 0x2003000, 509}},
         "EFI stub: DEBUG: image addr == 0x40408000, reserve_addr == 0x40403000\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        // The threshold picks the messages: 7 lets the "Free memory starts at" line through, 4
        // hides it, and 10 adds the debug line with the addresses.
        print_threshold = c.threshold;
        // The first descriptor covers the 4 MiB up to kBase but is boot services data, so the
        // search has to pass over it. The free one is 0x100 pages larger than needed, which shows
        // that only the searched size is requested.
        set_memory_map({descriptor(EfiBootServicesData, kSimulatedBase, 0x400),
                        free_at(c.found, kSearchPages + 0x100)});
        results r;
        ASSERT_EQ(reserve(&r), EFI_SUCCESS);
        EXPECT_EQ(r.kernel, c.kernel_base + 0x8000);
        EXPECT_EQ(r.image_size, 0u);
        EXPECT_EQ(r.reserve, c.kernel_base + 0x3000);
        EXPECT_EQ(r.reserve_size, 0x2000000u);
        // One request for the whole searched block, at the exact address found. The trimming to 32
        // MiB comes afterwards, through the releases.
        EXPECT_EQ(calls("AllocatePages"),
                  (std::vector<firmware_call>{
                      {"AllocatePages", AllocateAddress, EfiLoaderData, kSearchPages, c.found}}));
        EXPECT_EQ(calls("FreePages"), c.releases);
        EXPECT_EQ(console_output(), c.console);
        // Exactly the 32 MiB region stays allocated, and no pool memory.
        EXPECT_EQ(fw().live_page_count(), 0x2000000u / 4096);
        // The live page count alone would also accept 8192 pages elsewhere; this ties them to the
        // reported address.
        EXPECT_TRUE(pages_allocated(r.reserve, 0x2000000 / 4096));
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

// Covers failure before the search (no pool buffer, no map) and failure within it (nothing large
// enough, every request refused). Each one must print the same message and give back whatever it
// had taken.
TEST_F(KernelRegionTest, NoFitIsReportedAndHoldsNothing)
{
    const std::string message =
        "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n";
    struct {
        const char *what;
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        // A null service name means that no fault is injected and the map alone causes the
        // failure.
        const char *fault;
        EFI_STATUS injected;
        // This differs from the injected status when page requests are refused: the search treats
        // a refusal as a reason to try the next descriptor and ends with EFI_NOT_FOUND. Errors
        // from fetching the map come back unchanged.
        EFI_STATUS expected;
    } const cases[] = {
        {"only other types are large enough",
         {descriptor(EfiBootServicesData, kBase, kSearchPages * 2), free_at(kBase + 0x4400000, 16)},
         nullptr,
         0,
         EFI_NOT_FOUND},
        {"every candidate refused",
         {free_at(kBase, kSearchPages), free_at(kBase + 0x2400000, kSearchPages)},
         "AllocatePages",
         EFI_OUT_OF_RESOURCES,
         EFI_NOT_FOUND},
        {"map not fetched",
         {free_at(kBase, kSearchPages)},
         "AllocatePool",
         EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
        {"map read fails",
         {free_at(kBase, kSearchPages)},
         "GetMemoryMap",
         EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_memory_map(c.map);
        // The fault covers the first call and those after it, so the second candidate in "every
        // candidate refused" is turned down as well.
        if (c.fault != nullptr)
            fail_calls_from(c.fault, 1, c.injected);
        results r;
        EXPECT_EQ(reserve(&r), c.expected);
        EXPECT_EQ(console_output(), message);
        EXPECT_EQ(fw().live_page_count(), 0u);
        // The map buffer has to be released on the failing paths too, including the one where
        // reading the map into it fails.
        EXPECT_EQ(live_pool_blocks(), 0);
        EXPECT_EQ(r.image_size, 0xdeadu);  // no slot written
    }
}

// Calls the search directly. A descriptor is usable if it is conventional memory and, once its
// start is raised to the minimum and rounded up to the alignment, still holds the whole size below
// 4 GiB. The first such descriptor in map order wins, even if a later one lies lower.
TEST_F(KernelRegionTest, LowestFitTakesTheFirstUsableDescriptor)
{
    // Lies above kBase, so in the rows that list kBase first, this result proves that the lower
    // descriptor was rejected.
    const uint64_t high = kSimulatedBase + 0x2000000;
    struct {
        const char *what;
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        // The distance between descriptors in the map. At 56 bytes the second one is found only by
        // stepping with the reported size rather than the 40 bytes of the structure.
        uint32_t descriptor_size;
        // Example for alignment: 512 pages from kBase + 0x1000 end at kBase + 0x201000, and
        // rounding the start up to 2 MiB gives kBase + 0x200000, which leaves one page where 512
        // are needed. Example for minimum: 16 pages from kBase with a minimum of kBase + 0x9000
        // leave 0x7000 bytes, too few for 0x8000.
        uint32_t size, alignment, minimum;
        EFI_STATUS status;
        // For the failing rows this is 0x1234, the value the slot holds before the call, since a
        // failure must not write it. For 0xffff0000 a size of 0x10000 ends exactly at 4 GiB and is
        // accepted, while 0x20000 would cross it.
        uint32_t address;
    } const cases[] = {
        {"map order, not address order",
         {free_at(high, 16), free_at(kBase, 16)},
         40,
         0x1000,
         0x1000,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"too few pages",
         {free_at(kBase, 1), free_at(high, 2)},
         40,
         0x1001,
         0,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"alignment pushes it out",
         {free_at(kBase + 0x1000, 512), free_at(high, 1024)},
         40,
         0x200000,
         0x200000,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"minimum pushes it out",
         {free_at(kBase, 16), free_at(high, 16)},
         40,
         0x8000,
         0,
         kBase + 0x9000,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"minimum inside",
         {free_at(kBase, 16)},
         40,
         0x4000,
         0,
         kBase + 0x5000,
         EFI_SUCCESS,
         kBase + 0x5000},
        {"alignment at least a page",
         {free_at(kBase, 16)},
         40,
         0x10,
         16,
         kBase + 0x10,
         EFI_SUCCESS,
         kBase + 0x1000},
        {"other types skipped",
         {descriptor(EfiLoaderData, kBase, 64), free_at(high, 16)},
         40,
         0x1000,
         0,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"wider descriptors",
         {free_at(kBase, 1), free_at(high, 16)},
         56,
         0x2000,
         0,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"at or above 4 GiB passed over",
         {free_at(0x100000000, 0x10000), free_at(high, 16)},
         40,
         0x1000,
         0,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"ending at 4 GiB taken",
         {free_at(0xffff0000, 0x100), free_at(high, 32)},
         40,
         0x10000,
         0,
         0,
         EFI_SUCCESS,
         0xffff0000},
        {"crossing 4 GiB passed over",
         {free_at(0xffff0000, 0x100), free_at(high, 32)},
         40,
         0x20000,
         0,
         0,
         EFI_SUCCESS,
         static_cast<uint32_t>(high)},
        {"nothing fits", {free_at(kBase, 16)}, 40, 0x11000, 0, 0, EFI_NOT_FOUND, 0x1234},
        {"no page count in 32 bits",
         {free_at(kBase, 16)},
         40,
         0xfffff001,
         0,
         0,
         EFI_INVALID_PARAMETER,
         0x1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_memory_map(c.map, c.descriptor_size);
        uint32_t address = 0x1234;
        EXPECT_EQ(allocate_lowest_fit(c.size, c.alignment, &address, c.minimum), c.status);
        EXPECT_EQ(address, c.address);
        // Holds for success and failure alike: the map buffer is temporary and does not outlive
        // the search.
        EXPECT_EQ(live_pool_blocks(), 0);
        // Sizes are rounded up to whole pages, so 0x1001 bytes count as 2 pages. A failed search
        // must leave none allocated.
        uint32_t pages = c.status == EFI_SUCCESS ? (c.size + 0xfff) / 0x1000 : 0;
        EXPECT_EQ(fw().live_page_count(), pages);
        if (pages != 0) {
            EXPECT_TRUE(pages_allocated(address, pages));
        }
    }
}

// Trimming the block only gives memory back. If the firmware refuses one of the two releases, the
// region itself is still good, so the call must succeed and fill its slots as usual.
TEST_F(KernelRegionTest, RefusedReleaseOfHeadOrTailIsNotAFailure)
{
    // The first release is the 511-page head and the second the single page behind the region.
    for (int refused : {1, 2}) {
        SCOPED_TRACE(refused);
        reset_firmware();
        // Starting 0x4000 above the boundary gives both a head and a tail, so either release can
        // be the refused one.
        set_memory_map({free_at(kBase + 0x4000, kSearchPages)});
        fail_call("FreePages", refused, EFI_DEVICE_ERROR);
        results r;
        ASSERT_EQ(reserve(&r), EFI_SUCCESS);
        EXPECT_EQ(r.kernel, kBase + 0x208000);
        EXPECT_EQ(r.image_size, 0u);
        EXPECT_EQ(r.reserve, kBase + 0x203000);
        EXPECT_EQ(r.reserve_size, 0x2000000u);
        EXPECT_EQ(calls("FreePages").size(), 2u);  // the other one is still released
        // Nothing but the placement's own information.
        EXPECT_EQ(console_output(),
                  "EFI stub: Free memory starts at 0x40404000, setting kernel_base to "
                  "0x40600000\r\n");
        // The region is checked by address and not by the live page count, because the refused
        // part stays allocated next to it.
        EXPECT_TRUE(pages_allocated(r.reserve, 0x2000000 / 4096));
    }
}

// The map buffer's release refused: the search still answers as it would have, and the
// buffer it tried to give back is all that stays behind besides the region.
TEST_F(KernelRegionTest, RefusedReleaseOfTheMapChangesNoAnswer)
{
    struct {
        const char *what;
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        EFI_STATUS status;
        const char *console;
    } const cases[] = {
        {"a fit", {free_at(kBase, kSearchPages)}, EFI_SUCCESS, ""},
        {"no fit",
         {free_at(kBase, 16)},
         EFI_NOT_FOUND,
         "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_memory_map(c.map);
        // Only the first release fails. The single FreePool call expected below therefore also
        // shows that the release is not tried again.
        fail_call("FreePool", 1, EFI_INVALID_PARAMETER);
        results r;
        EXPECT_EQ(reserve(&r), c.status);
        EXPECT_EQ(console_output(), c.console);
        EXPECT_EQ(calls("FreePool").size(), 1u);
        EXPECT_EQ(live_pool_blocks(), 1);  // the refused map buffer
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(r.kernel, kBase + 0x8000);
            // Head and tail are still handed back after the map buffer's release was refused.
            EXPECT_EQ(calls("FreePages").size(), 2u);
            EXPECT_EQ(fw().live_page_count(), 0x2000000u / 4096);
            EXPECT_TRUE(pages_allocated(r.reserve, 0x2000000 / 4096));
        } else {
            EXPECT_EQ(fw().live_page_count(), 0u);
            EXPECT_EQ(r.image_size, 0xdeadu);
        }
    }
}

// A free descriptor in the map does not guarantee that the firmware grants the pages, so a refused
// request moves the search on to the next descriptor.
TEST_F(KernelRegionTest, LowestFitMovesOnWhenACandidateIsRefused)
{
    set_memory_map({free_at(kBase, 16), free_at(kBase + 0x100000, 16)});
    // Fails the first request only; the second descriptor's request goes through and yields the 3
    // pages for 0x3000 bytes.
    fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    uint32_t address = 0;
    ASSERT_EQ(allocate_lowest_fit(0x3000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, kBase + 0x100000);
    EXPECT_EQ(calls("AllocatePages").size(), 2u);
    EXPECT_EQ(fw().live_page_count(), 3u);
}

// The region is at least 32 MiB and otherwise the kernel's size plus its bss plus the 0x5000 below
// the kernel, rounded up to a page. For 48 MiB and 1 MiB of bss that is 0x3000000 + 0x100000 +
// 0x5000 = 0x3105000.
TEST_F(KernelRegionTest, RegionHoldsTheWholeKernelAndItsUninitialisedData)
{
    // The region starts 0x5000 below the kernel address.
    constexpr uint32_t kBelowKernel = 0x5000;
    struct {
        const char *what;
        kernel_image_extent kernel;
        uint32_t region;
    } const cases[] = {
        {"small kernel", {0x100000, 0x10000}, 0x2000000},
        {"kernel that just fits", {0x2000000 - kBelowKernel, 0}, 0x2000000},
        {"one byte more", {0x2000000 - kBelowKernel + 1, 0}, 0x2001000},
        {"the bss counts", {0x2000000 - kBelowKernel, 1}, 0x2001000},
        {"48 MiB and 1 MiB of bss", {0x3000000, 0x100000}, 0x3105000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        // This extent is what the region is sized from, so it has to be in place before the
        // reservation is called.
        host_kernel_image = c.kernel;
        // 0x6000 free pages are 96 MiB, enough for the largest row: a region of 0x3105000 plus 2
        // MiB of slack.
        set_memory_map(
            {descriptor(EfiBootServicesData, kSimulatedBase, 0x400), free_at(kBase, 0x6000)});
        results r;
        ASSERT_EQ(reserve(&r), EFI_SUCCESS);
        EXPECT_EQ(r.reserve, kBase + 0x3000);
        EXPECT_EQ(r.kernel, kBase + 0x8000);
        EXPECT_EQ(r.reserve_size, c.region);
        // The searched block grows with the region: the request is always 2 MiB larger than what
        // is kept.
        EXPECT_EQ(calls("AllocatePages"),
                  (std::vector<firmware_call>{{"AllocatePages", AllocateAddress, EfiLoaderData,
                                               (c.region + 0x200000) / 4096, kBase}}));
        // Exactly the region stays allocated, and it reaches past the kernel's last byte.
        EXPECT_EQ(fw().live_page_count(), c.region / 4096);
        EXPECT_TRUE(pages_allocated(r.reserve, c.region / 4096));
        // Widened to 64 bits so that neither sum can wrap and make the comparison meaningless.
        EXPECT_GE(uint64_t{r.reserve} + r.reserve_size,
                  uint64_t{r.kernel} + c.kernel.size + c.kernel.bss);
    }
}

// Two kinds of refusal: a size the map cannot satisfy, which the search answers, and a size that
// 32 bits cannot express, which is turned down with a different status.
TEST_F(KernelRegionTest, KernelThatNoFreeStretchHoldsIsRefused)
{
    struct {
        const char *what;
        // In the last row the region alone still fits in 32 bits, 0xffe00000 + 0x5000 =
        // 0xffe05000, but adding the 2 MiB of slack gives 0x100005000. A check on the region size
        // alone would let a wrapped, tiny request through.
        kernel_image_extent kernel;
        EFI_STATUS status;
        size_t page_requests;
    } const cases[] = {
        // 40 MiB free: room for the old 34 MiB search, not for this kernel.
        {"48 MiB kernel in 40 MiB", {0x3000000, 0}, EFI_NOT_FOUND, 0},
        {"size and bss past 4 GiB", {0xfffff000, 0xfffff000}, EFI_OUT_OF_RESOURCES, 0},
        {"no 32-bit block with the slack", {0xffe00000, 0}, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        host_kernel_image = c.kernel;
        set_memory_map({free_at(kBase, 0x2800)});
        results r;
        EXPECT_EQ(reserve(&r), c.status);
        EXPECT_EQ(console_output(),
                  "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
        // The refusal must come without asking for pages, not from a request the firmware happened
        // to turn down.
        EXPECT_EQ(calls("AllocatePages").size(), c.page_requests);
        EXPECT_EQ(fw().live_page_count(), 0u);
        EXPECT_EQ(live_pool_blocks(), 0);
        EXPECT_EQ(r.image_size, 0xdeadu);  // no slot written
    }
}

// A stride below the 40 bytes of a descriptor would make entries overlap and the last one run past
// the map. The search treats such a map as having no entries and still releases its buffer.
TEST_F(KernelRegionTest, LowestFitReadsAMapWithShortDescriptorsAsEmpty)
{
    // 39 is the largest stride that is still too short.
    for (uint32_t stride : {1u, 24u, 39u}) {
        SCOPED_TRACE(stride);
        reset_firmware();
        set_memory_map({free_at(kBase, 16)}, stride);
        uint32_t address = 0x1234;
        EXPECT_EQ(allocate_lowest_fit(0x1000, 0, &address, 0), EFI_NOT_FOUND);
        EXPECT_EQ(address, 0x1234u);
        EXPECT_TRUE(calls("AllocatePages").empty());
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

// Tests for moving an image, with a byte pattern that shows whether the contents arrived.
class MoveImageTest : public options_fixture {
protected:
    // Sets the map and places an image of `size` bytes, filled with a pattern, at the first
    // fit (the map's first descriptor).
    uint32_t place_image(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint32_t size)
    {
        set_memory_map(map);
        uint32_t placed = 0;
        EXPECT_EQ(allocate_lowest_fit(size, 0, &placed, 0), EFI_SUCCESS);
        // Simulated physical addresses can be used as host pointers, so the image is written
        // straight into its allocated pages.
        auto *bytes = reinterpret_cast<uint8_t *>(uintptr_t{placed});
        // The pattern runs 3, 10, 17 and so on, cut to a byte. Since 7 is odd, all 256 values
        // occur before it repeats, so cleared or constant memory cannot pass for the image.
        for (uint32_t i = 0; i < size; i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        return placed;
    }

    bool holds_image(uint32_t address, uint32_t size)
    {
        const auto *bytes = reinterpret_cast<const uint8_t *>(uintptr_t{address});
        for (uint32_t i = 0; i < size; i++)
            if (bytes[i] != static_cast<uint8_t>(i * 7 + 3))
                return false;
        return true;
    }
};

// The rows are a null slot, an empty image, an empty allocation, an image larger than its
// allocation, and an allocation whose page count cannot be formed in 32 bits because rounding
// 0xfffff001 up overflows.
TEST_F(MoveImageTest, RefusesBadArgumentsSilently)
{
    uint32_t image = kBase;
    struct {
        uint32_t *slot;
        uint32_t image_size, allocation_size;
    } const cases[] = {
        {nullptr, 0x1000, 0x1000}, {&image, 0, 0x1000},          {&image, 0x1000, 0},
        {&image, 0x2000, 0x1000},  {&image, 0x1000, 0xfffff001},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(move_image_to(c.slot, c.image_size, c.allocation_size, kBase, 0, 0),
                  EFI_INVALID_PARAMETER);
    }
    // Checked once after the loop: the firmware is not reset between rows, so one request or
    // message from any of them would show here.
    EXPECT_TRUE(calls("AllocatePages").empty());
    EXPECT_EQ(console_output(), "");
    EXPECT_EQ(image, kBase);
}

TEST_F(MoveImageTest, CopiesToThePreferredAddress)
{
    // 0x1800 bytes take both pages of the first descriptor, which leaves the second one free for
    // the move.
    uint32_t image = place_image({free_at(kBase, 2), free_at(kBase + 0x100000, 3)}, 0x1800);
    // The allocation is larger than the image: 3 pages are taken at the new address, but 0x1800
    // bytes are the image.
    ASSERT_EQ(move_image_to(&image, 0x1800, 0x3000, kBase + 0x100000, 0, 0), EFI_SUCCESS);
    EXPECT_EQ(image, kBase + 0x100000);
    EXPECT_TRUE(holds_image(image, 0x1800));
    EXPECT_EQ(fw().live_page_count(), 2u + 3u);  // the old image is not released
    EXPECT_TRUE(pages_allocated(kBase, 2));
}

TEST_F(MoveImageTest, FallsBackToTheLowestFit)
{
    // The image fills the first descriptor, so the second is the only place the fallback can find.
    uint32_t image = place_image({free_at(kBase, 2), free_at(kBase + 0x300000, 0x100)}, 0x2000);
    // The preferred address is the image's own, which is taken.
    ASSERT_EQ(move_image_to(&image, 0x2000, 0x2000, kBase, 0x10000, 0), EFI_SUCCESS);
    EXPECT_EQ(image, kBase + 0x300000);
    EXPECT_TRUE(holds_image(image, 0x2000));
    // A taken preferred address is an ordinary outcome, so the fallback prints nothing.
    EXPECT_EQ(console_output(), "");
}

TEST_F(MoveImageTest, ReportsWhenNoMemoryIsLeft)
{
    // The image occupies the only free memory, so both the preferred address and the search fail.
    uint32_t image = place_image({free_at(kBase, 2)}, 0x2000);
    EXPECT_EQ(move_image_to(&image, 0x2000, 0x2000, kBase, 0, 0), EFI_NOT_FOUND);
    // The slot keeps the old address, and the image's two pages below stay allocated, so the
    // caller still has a valid image after the failure.
    EXPECT_EQ(image, kBase);
    EXPECT_EQ(console_output(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_EQ(fw().live_page_count(), 2u);
    EXPECT_EQ(live_pool_blocks(), 0);
}

}  // namespace
