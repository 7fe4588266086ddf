// Virtual addresses of runtime regions and the runtime map, on maps built in host memory at
// the firmware's stride (strides that leave the 64-bit fields unaligned included).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/memory/runtime_map.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// The address the first region of the worked example receives when a test leaves
// runtime_virtual_base at its reset value.
constexpr uint64_t B = 0x20000000;
constexpr uint64_t KiB = 0x400, MiB = 0x100000;
constexpr uint8_t kFill = 0xa5;    // bytes of a descriptor beyond the 40 this stub knows
constexpr uint8_t kCanary = 0x5c;  // runtime map bytes nothing may write

// Shorthand for one descriptor; regions are runtime ones unless marked otherwise.
struct region {
    uint64_t start, pages;
    bool runtime = true;
};

// A map in host memory: descriptors at the stride, the bytes past 40 filled.
struct test_map {
    uint32_t stride;
    std::vector<uint8_t> bytes;

    test_map(uint32_t stride_, const std::vector<region> &regions) : stride(stride_)
    {
        bytes.assign(regions.size() * stride, kFill);
        for (size_t i = 0; i < regions.size(); i++) {
            // The pad and the 0xdead0000 virtual start are recognisable values, so a test can tell
            // a field that was left alone from one that was written.
            EFI_MEMORY_DESCRIPTOR d = {
                EfiRuntimeServicesCode,
                0x11223344,
                regions[i].start,
                0xdead0000,
                regions[i].pages,
                regions[i].runtime ? EFI_MEMORY_RUNTIME | EFI_MEMORY_WB : EFI_MEMORY_WB};
            if (!regions[i].runtime)
                d.Type = EfiConventionalMemory;
            // Copied bytewise, because at a stride of 44 every second descriptor puts its 64-bit
            // fields on an unaligned address.
            memcpy(&bytes[i * stride], &d, sizeof d);
        }
    }
    uint32_t size() const { return uint32_t(bytes.size()); }
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors() const
    {
        return read_map(bytes.data(), size(), stride);
    }
    const uint8_t *entry(size_t i) const { return &bytes[i * stride]; }
};

// The output buffer, filled with canary bytes so that writes past the copied descriptors show. The
// count starts at 0xdead, so an expected 0 proves that it was really written.
struct runtime_map {
    std::vector<uint8_t> bytes;
    uint32_t count = 0xdead;
    explicit runtime_map(size_t capacity) : bytes(capacity, kCanary) {}
    uint32_t capacity() const { return uint32_t(bytes.size()); }
};

void assign(test_map &map, runtime_map &out)
{
    assign_runtime_virtual_addresses(map.bytes.data(), map.size(), map.stride, out.bytes.data(),
                                     &out.count, out.capacity());
}

class RuntimeMapTest : public ::testing::Test {
protected:
    // Runs before each test, so a base or flag set by one test does not carry over into the next.
    RuntimeMapTest() { reset_stub_globals(); }
};

// The five regions of the worked example, with an ordinary region between them.
const std::vector<region> kExample = {
    {0x60000000, 512}, {0x5ff00000, 16, false}, {0x60212000, 768},
    {0x60600000, 63},  {0x6070f000, 1},         {0x60900000, 256},
};

// Each runtime region goes to the next free 64 KiB boundary plus its physical offset within 64
// KiB. The results are checked at several strides, which must not change the addresses.
TEST_F(RuntimeMapTest, GivesOutAscendingAddressesAndCopiesTheRuntimeDescriptors)
{
    // The third runtime region starts after B + 5 MiB + 8 KiB, rounded up to 64 KiB. Its 63 pages
    // end at 316 KiB, which rounds to 320; the next region lies 60 KiB into its 64 KiB block and
    // so gets 380 KiB.
    const uint64_t expected[] = {B, B + 2 * MiB + 8 * KiB, B + 5 * MiB + 64 * KiB,
                                 B + 5 * MiB + 380 * KiB, B + 5 * MiB + 384 * KiB};
    for (uint32_t stride : {40u, 44u, 48u, 64u}) {
        SCOPED_TRACE(stride);
        test_map map(stride, kExample);
        const test_map before = map;
        // Room beyond the map's own size leaves canary bytes after the fifth copy for the last
        // check.
        runtime_map out(map.size() + 8 * stride);
        assign(map, out);

        auto d = map.descriptors();
        std::vector<uint64_t> virtual_starts;
        for (size_t i : {0, 2, 3, 4, 5})
            virtual_starts.push_back(d[i].VirtualStart);
        EXPECT_EQ(virtual_starts, std::vector<uint64_t>(std::begin(expected), std::end(expected)));
        // Physical and virtual addresses must agree within 64 KiB, so that the region can also be
        // mapped with pages of that size.
        for (size_t i : {0, 2, 3, 4, 5})
            EXPECT_EQ(d[i].VirtualStart % (64 * KiB), d[i].PhysicalStart % (64 * KiB));

        // The ordinary descriptor is untouched; every runtime one differs from before only in
        // VirtualStart, and its copy holds all of its stride, the unknown tail included.
        EXPECT_EQ(memcmp(map.entry(1), before.entry(1), stride), 0);
        ASSERT_EQ(out.count, 5u);
        size_t copy = 0;
        for (size_t i : {0, 2, 3, 4, 5}) {
            std::vector<uint8_t> expected_entry(before.entry(i), before.entry(i) + stride);
            // VirtualStart sits at byte 16, after the type, its padding and the 8-byte physical
            // start. Patching only those 8 bytes makes the comparison cover everything else.
            memcpy(&expected_entry[16], &expected[copy], 8);
            EXPECT_EQ(std::vector<uint8_t>(map.entry(i), map.entry(i) + stride), expected_entry);
            EXPECT_EQ(
                std::vector<uint8_t>(&out.bytes[copy * stride], &out.bytes[(copy + 1) * stride]),
                expected_entry);
            copy++;
        }
        EXPECT_EQ(out.bytes[5 * stride], kCanary);
    }
}

// The 2 MiB alignment needs both at least 512 pages and a physical start on a 2 MiB boundary;
// otherwise 64 KiB is used. In the offset row, 16 pages placed at 0x20013000 end at 0x20023000, so
// the next region goes to 0x20030000. Counting the pages alone would give 0x20020000, inside the
// first region.
TEST_F(RuntimeMapTest, AlignsToTwoMiBOnlyForLargeAlignedRegions)
{
    struct {
        const char *what;
        uint64_t base;
        std::vector<region> regions;
        std::vector<uint64_t> virtual_starts;
    } const cases[] = {
        {"512 pages on a 2 MiB boundary", 0x20010000, {{0x60000000, 512}}, {0x20200000}},
        {"511 pages there", 0x20010000, {{0x60000000, 511}}, {0x20010000}},
        {"512 pages on a 64 KiB boundary only", 0x20010000, {{0x60010000, 512}}, {0x20010000}},
        {"0x3000 above a 64 KiB boundary: the span counts those bytes",
         0x20010000,
         {{0x60013000, 16}, {0x60100000, 1}},
         {0x20013000, 0x20030000}},
        {"base not on 64 KiB", 0x20001000, {{0x60100000, 1}}, {0x20010000}},
        {"base on 64 KiB stays",
         0x20020000,
         {{0x60100000, 1}, {0x60200000, 1}},
         {0x20020000, 0x20030000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        runtime_virtual_base = c.base;
        test_map map(48, c.regions);
        runtime_map out(map.size());
        assign(map, out);
        std::vector<uint64_t> virtual_starts;
        for (const auto &d : map.descriptors())
            virtual_starts.push_back(d.VirtualStart);
        EXPECT_EQ(virtual_starts, c.virtual_starts);
        // The base is only read, so a later run starts from the same address.
        EXPECT_EQ(runtime_virtual_base, c.base);  // not advanced
    }
}

// Checks the placement rules on generated maps instead of fixed addresses: equal offsets within 64
// KiB, 2 MiB alignment for large aligned regions, and no overlap.
TEST_F(RuntimeMapTest, RandomMapsKeepTheInvariants)
{
    // A fixed seed makes the 200 maps the same on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator on wrapping 32-bit arithmetic. The low 8 bits are dropped
    // because they repeat after short periods.
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 200; round++) {
        std::vector<region> regions;
        uint64_t start = 0x60000000;
        for (uint32_t n = 1 + next(12); n > 0; n--) {
            start += uint64_t(next(64)) * 0x1000 + (next(4) == 0 ? 0x200000 : 0);
            // Moves some starts up to a 2 MiB boundary; random starts would seldom reach the large
            // alignment otherwise.
            if (next(3) == 0)
                start = (start + 0x1fffff) & ~uint64_t{0x1fffff};
            // About a quarter of the regions have 512 to 1535 pages, the others 1 to 300, so both
            // sides of the 512-page rule occur.
            const uint64_t pages = next(4) == 0 ? 512 + next(1024) : 1 + next(300);
            regions.push_back({start, pages, next(4) != 0});
            start += pages * 0x1000;
        }
        // A page-aligned base that is often not on 64 KiB, so the rounding of the first address is
        // exercised too.
        runtime_virtual_base = 0x20000000 + uint64_t(next(0x1000)) * 0x1000;
        test_map map(48, regions);
        runtime_map out(map.size());
        assign(map, out);

        uint64_t end_of_previous = runtime_virtual_base;
        uint32_t runtime = 0;
        for (const auto &d : map.descriptors()) {
            if (!(d.Attribute & EFI_MEMORY_RUNTIME))
                continue;
            runtime++;
            const uint64_t v = d.VirtualStart, p = d.PhysicalStart;
            EXPECT_EQ(v % 0x10000, p % 0x10000);
            if (d.NumberOfPages >= 512 && p % 0x200000 == 0) {
                EXPECT_EQ(v % 0x200000, 0u) << std::hex << p;
            }
            // Subtracting the offset gives the 64 KiB boundary below the region. Comparing that,
            // and not v itself, requires that two regions never share a 64 KiB block.
            EXPECT_GE(v - p % 0x10000, end_of_previous);  // ascending, no overlap
            end_of_previous = v + d.NumberOfPages * 0x1000;
        }
        EXPECT_EQ(out.count, runtime);
    }
}

// Both flags make virtual addresses equal to physical ones. They differ in the copies: novamap
// leaves the runtime map empty, while identity still fills it.
TEST_F(RuntimeMapTest, IdentityAndNoVirtualMap)
{
    struct {
        const char *what;
        uint8_t novamap, identity;
        uint32_t count;
    } const cases[] = {
        {"novamap", 1, 0, 0},
        {"novamap wins over identity", 1, 1, 0},
        {"identity: still copied", 0, 1, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        novamap_flag = c.novamap;
        runtime_identity_flag = c.identity;
        test_map map(40, kExample);
        const test_map before = map;
        runtime_map out(map.size());
        assign(map, out);
        auto d = map.descriptors();
        for (size_t i : {0, 2, 3, 4, 5})
            EXPECT_EQ(d[i].VirtualStart, d[i].PhysicalStart);
        // Only runtime descriptors are rewritten, so the ordinary one keeps its placeholder.
        EXPECT_EQ(d[1].VirtualStart, 0xdead0000u);
        EXPECT_EQ(out.count, c.count);
        size_t copy = 0;
        for (size_t i : {0, 2, 3, 4, 5}) {
            // With novamap the count is 0, so the loop ends before comparing a copy.
            if (copy == c.count)
                break;
            EXPECT_EQ(memcmp(&out.bytes[copy++ * 40], map.entry(i), 40), 0);
        }
        EXPECT_EQ(out.bytes[c.count * 40], kCanary);
    }
}

// Virtual starts from an earlier run must not influence the next one: addresses depend on the
// physical layout and the unchanged base alone.
TEST_F(RuntimeMapTest, ASecondRunOverTheSameMapGivesTheSameMap)
{
    test_map map(48, kExample);
    runtime_map first(map.size()), second(map.size());
    assign(map, first);
    const test_map after_first = map;
    assign(map, second);
    EXPECT_EQ(map.bytes, after_first.bytes);
    EXPECT_EQ(second.count, first.count);
    EXPECT_EQ(second.bytes, first.bytes);
}

TEST_F(RuntimeMapTest, CopiesNothingPastTheBuffer)
{
    test_map map(48, kExample);
    // 143 bytes, one short of three 48-byte copies, so a capacity check that is off by one would
    // write the third.
    runtime_map out(2 * 48 + 47);  // room for two copies and most of a third
    assign(map, out);
    // The count is the number of runtime descriptors found, not of those copied, which lets the
    // caller see that the buffer was too small.
    EXPECT_EQ(out.count, 5u);
    EXPECT_FALSE(runtime_map_fits(out.count, 48, out.capacity()));
    EXPECT_TRUE(runtime_map_fits(2, 48, out.capacity()));
    // The second copy comes from entry 2, because entry 1 is the ordinary region.
    EXPECT_EQ(memcmp(&out.bytes[48], map.entry(2), 48), 0);
    // No part of the third copy may be written, even though 47 of its bytes would fit.
    for (size_t i = 2 * 48; i < out.bytes.size(); i++)
        ASSERT_EQ(out.bytes[i], kCanary) << i;
    // The final map itself still gets every address.
    EXPECT_EQ(map.descriptors()[5].VirtualStart, B + 5 * MiB + 384 * KiB);
}

TEST_F(RuntimeMapTest, AStrideTooShortForADescriptorIsAnEmptyMap)
{
    test_map map(40, kExample);
    const test_map before = map;
    runtime_map out(map.size());
    // A stride of 0 would never advance through the map. It counts as no descriptors, so the count
    // becomes 0 and the map stays as it was.
    assign_runtime_virtual_addresses(map.bytes.data(), map.size(), 0, out.bytes.data(), &out.count,
                                     out.capacity());
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(map.bytes, before.bytes);
    // Clearing the virtual starts follows the same rule: 24 bytes cannot hold a 40-byte
    // descriptor, so nothing is written.
    clear_runtime_virtual_starts(map.bytes.data(), map.size(), 24);
    EXPECT_EQ(map.bytes, before.bytes);
}

}  // namespace
