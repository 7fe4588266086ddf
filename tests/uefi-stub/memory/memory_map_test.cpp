// The memory map in a pool buffer with spare room, page blocks below a limit, and the
// configuration-table lookup.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tests/uefi-stub/options/options_fixture.h"
#include "uefi-stub/memory/config_table.h"
#include "uefi-stub/memory/memory_map.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// One-page regions with holes between them: the pool block that holds the map takes one of
// them whole, so the firmware's descriptor count does not change while it is read.
std::vector<EFI_MEMORY_DESCRIPTOR> conventional(size_t count)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // Starts are 0x2000 apart with one page each, which leaves a free-standing gap of a page after
    // every region and keeps neighbours from merging.
    for (size_t i = 0; i < count; i++)
        map.push_back(descriptor(EfiConventionalMemory, kSimulatedBase + i * 0x2000, 1));
    return map;
}

class MemoryMapTest : public options_fixture {
protected:
    // The slots a fetch fills; buffer is the size in bytes of the pool block and not its address,
    // which is in map.
    struct words {
        uint32_t map = 0, map_size = 0, descriptor_size = 0, version = 0, key = 0, buffer = 0;
    };

    // Builds the request from pointers to the caller's slots. Without key and version those two
    // pointers are null, which asks the fetch to leave them out.
    EFI_STATUS fetch(words *w, bool with_key_and_version = true)
    {
        memory_map_request request = {&w->map,
                                      &w->map_size,
                                      &w->descriptor_size,
                                      with_key_and_version ? &w->version : nullptr,
                                      with_key_and_version ? &w->key : nullptr,
                                      &w->buffer};
        return fetch_memory_map(&request);
    }

    // Sizes of the pool requests in call order, so a test can see both whether the buffer grew and
    // to what size. For AllocatePool the recorded a is the memory type and b the size.
    std::vector<uint64_t> pool_sizes() const
    {
        std::vector<uint64_t> sizes;
        for (const auto &call : calls("AllocatePool"))
            sizes.push_back(call.b);
        return sizes;
    }
};

// A fetched map must leave room for at least 8 more descriptors. The first buffer is 1280 bytes;
// if the map leaves less room than that, a second one of map size plus 8 descriptors is used. For
// 25 descriptors of 40 bytes, 280 bytes are left, which is 7, so the next buffer is 1000 + 320 =
// 1320.
TEST_F(MemoryMapTest, FetchesWithRoomToSpare)
{
    struct {
        const char *what;
        size_t descriptors;
        uint32_t descriptor_size;
        // One entry means the first buffer was enough. An exact fill still needs two: 32
        // descriptors of 40 bytes fit into 1280 but leave nothing spare.
        std::vector<uint64_t> pool_sizes;
        uint32_t map_size;
    } const cases[] = {
        {"20 of 40 bytes fit at once", 20, 40, {1280}, 800},
        {"24 leave exactly 8 spare", 24, 40, {1280}, 960},
        {"25 leave 7: grow", 25, 40, {1280, 1320}, 1000},
        {"exact fill: spare 0", 32, 40, {1280, 1600}, 1280},
        {"2400 bytes of 48-byte descriptors", 50, 48, {1280, 2784}, 2400},
        {"own stride, first buffer unchanged", 10, 64, {1280}, 640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_memory_map(conventional(c.descriptors), c.descriptor_size, false);
        words w;
        ASSERT_EQ(fetch(&w), EFI_SUCCESS);
        EXPECT_EQ(pool_sizes(), c.pool_sizes);
        for (const auto &call : calls("AllocatePool"))
            EXPECT_EQ(call.a, EfiLoaderData);
        EXPECT_EQ(w.map_size, c.map_size);
        EXPECT_EQ(w.descriptor_size, c.descriptor_size);
        // The reported size is that of the buffer finally used, not of the first attempt.
        EXPECT_EQ(w.buffer, c.pool_sizes.back());
        EXPECT_EQ(w.version, 1u);
        // After growing, the key has to come from the latest read, because a key belongs to the
        // state of the map at that read.
        EXPECT_EQ(w.key, last_map_key());
        // Counts the room in the firmware's own stride: at 64 bytes each, 1280 - 640 leaves 10
        // descriptors.
        EXPECT_GE((w.buffer - w.map_size) / w.descriptor_size, 8u);
        // The caller owns exactly the one buffer holding the map.
        ASSERT_EQ(live_pool_blocks(), 1);
        auto *first = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(uintptr_t{w.map});
        EXPECT_EQ(first->PhysicalStart, kSimulatedBase);
        // On success the buffer belongs to the caller, so the test gives it back itself.
        free_pool(first);
    }
}

TEST_F(MemoryMapTest, KeyAndVersionAreOptional)
{
    set_memory_map(conventional(3), 40, false);
    words w;
    // Marks both words so that a write through a slot that was not passed would be noticed.
    w.key = w.version = 0xdead;
    ASSERT_EQ(fetch(&w, false), EFI_SUCCESS);
    EXPECT_EQ(w.key, 0xdeadu);
    EXPECT_EQ(w.version, 0xdeadu);
    free_pool(reinterpret_cast<void *>(uintptr_t{w.map}));
}

// A failure in either round must leave no pool block behind. 40 descriptors of 40 bytes need 1600
// bytes, more than the first 1280, so those rows reach the second allocation and read; 3
// descriptors stop at the first.
TEST_F(MemoryMapTest, FailuresHoldNothing)
{
    struct {
        const char *what;
        const char *service;
        int nth;
        EFI_STATUS injected;
        size_t descriptors;
        // A stride of 0 gives no way to count the spare descriptors, so the fetch refuses it with
        // EFI_INVALID_PARAMETER.
        uint32_t descriptor_size;
        EFI_STATUS expected;
    } const cases[] = {
        {"first pool", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 3, 40, EFI_OUT_OF_RESOURCES},
        {"pool after growing", "AllocatePool", 2, EFI_OUT_OF_RESOURCES, 40, 40,
         EFI_OUT_OF_RESOURCES},
        {"map read", "GetMemoryMap", 1, EFI_DEVICE_ERROR, 3, 40, EFI_DEVICE_ERROR},
        {"map read after growing", "GetMemoryMap", 2, EFI_INVALID_PARAMETER, 40, 40,
         EFI_INVALID_PARAMETER},
        {"descriptor size 0", nullptr, 0, 0, 3, 0, EFI_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_memory_map(conventional(c.descriptors), c.descriptor_size, false);
        if (c.service != nullptr)
            fail_call(c.service, c.nth, c.injected);
        words w;
        EXPECT_EQ(fetch(&w), c.expected);
        // For the rows that fail after growing, this includes the first buffer.
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

// Sizes are rounded up to pages, and the limit is turned into the last byte of a whole page: limit
// + 1 rounded down to a page, minus 1. A limit of kSimulatedBase + 0x1800 gives kSimulatedBase +
// 0xfff, while 0xffffffff stays as it is.
TEST_F(MemoryMapTest, AllocatesWholePagesBelowTheLimit)
{
    struct {
        uint32_t size;
        uint32_t limit;
        uint64_t pages;
        // The address handed to the firmware with AllocateMaxAddress, which bounds the last byte
        // of the block and not its start.
        uint64_t highest;
    } const cases[] = {
        {1, 0xffffffff, 1, 0xffffffff},
        {4096, 0x20000000 + kSimulatedBase, 1, 0x1fffffff + uint64_t{kSimulatedBase}},
        {4097, 0x1fffffff + kSimulatedBase, 2, 0x1fffffff + uint64_t{kSimulatedBase}},
        {0x200000, kSimulatedBase + 0x300000, 512, kSimulatedBase + 0x2fffff},
        {0x100, kSimulatedBase + 0x1800, 1, kSimulatedBase + 0xfff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        reset_firmware();
        uint32_t address = 0;
        ASSERT_EQ(allocate_pages_below(c.size, &address, c.limit), EFI_SUCCESS);
        ASSERT_EQ(calls("AllocatePages").size(), 1u);
        EXPECT_EQ(calls("AllocatePages")[0], (firmware_call{"AllocatePages", AllocateMaxAddress,
                                                            EfiLoaderData, c.pages, c.highest}));
        EXPECT_LE(uint64_t{address} + c.pages * 4096 - 1, c.highest);
        EXPECT_TRUE(pages_allocated(address, static_cast<uint32_t>(c.pages)));
        EXPECT_EQ(fw().live_page_count(), c.pages);
    }
}

// The firmware's status is passed on as it is, and the caller's slot is written only on success.
TEST_F(MemoryMapTest, FailedAllocationLeavesTheSlot)
{
    for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}) {
        reset_firmware();
        fail_call("AllocatePages", 1, status);
        uint32_t address = 0x1234;
        EXPECT_EQ(allocate_pages_below(0x1000, &address, 0xffffffff), status);
        EXPECT_EQ(address, 0x1234u);
        EXPECT_EQ(fw().live_page_count(), 0u);
    }
    // Below the simulated memory there is nothing to give.
    uint32_t address = 0x1234;
    EXPECT_EQ(allocate_pages_below(0x1000, &address, kSimulatedBase - 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x1234u);
}

TEST_F(MemoryMapTest, RefusesSizesWithoutAPageCount)
{
    uint32_t address = 0x1234;
    // Rounding 0xfffff001 up to a page passes 32 bits. A wrapped result would ask for zero pages,
    // so the size is refused before the firmware is called.
    EXPECT_EQ(allocate_pages_below(0xfffff001, &address, 0xffffffff), EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, 0x1234u);
    // The release takes the size first and then the address. A size with no page count makes it do
    // nothing, as the empty FreePages list below shows.
    free_page_block(0xffffffff, kSimulatedBase);
    EXPECT_TRUE(calls("AllocatePages").empty());
    EXPECT_TRUE(calls("FreePages").empty());
}

TEST_F(MemoryMapTest, FreesTheBlockOfThatSize)
{
    uint32_t address = 0;
    ASSERT_EQ(allocate_pages_below(0x2000000, &address, 0xffffffff), EFI_SUCCESS);
    // A size of 0 releases nothing and makes no firmware call, so the 8192 pages stay allocated.
    free_page_block(0, address);
    EXPECT_TRUE(calls("FreePages").empty());
    EXPECT_EQ(fw().live_page_count(), 8192u);
    free_page_block(0x2000000, address);
    EXPECT_EQ(calls("FreePages"), (std::vector<firmware_call>{{"FreePages", address, 8192}}));
    EXPECT_EQ(fw().live_page_count(), 0u);
}

// GUIDs that differ only in their last byte.
constexpr EFI_GUID kGuidA = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 9}};
// Differs from kGuidA in the first field only, so together with kGuidB both ends of the GUID have
// to be compared.
constexpr EFI_GUID kGuidC = {0x87654321, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(MemoryMapTest, LooksUpConfigurationTables)
{
    int first = 0, second = 0, third = 0;
    // kGuidC comes first, so a lookup of kGuidA has to step past an entry, and kGuidA appears
    // twice to fix which duplicate is returned.
    EFI_CONFIGURATION_TABLE tables[] = {{kGuidC, &first}, {kGuidA, &second}, {kGuidA, &third}};
    saved_system_table->ConfigurationTable = tables;
    saved_system_table->NumberOfTableEntries = 3;
    EXPECT_EQ(lookup_config_table(&kGuidA), &second);  // the first of two
    EXPECT_EQ(lookup_config_table(&kGuidC), &first);
    EXPECT_EQ(lookup_config_table(&kGuidB), nullptr);
    // The entry count decides, not the pointer: the array is still attached here, yet nothing may
    // be found.
    saved_system_table->NumberOfTableEntries = 0;
    EXPECT_EQ(lookup_config_table(&kGuidC), nullptr);
    // Also detaches the local array before it goes out of scope.
    saved_system_table->ConfigurationTable = nullptr;
    EXPECT_EQ(lookup_config_table(&kGuidC), nullptr);
}

}  // namespace
