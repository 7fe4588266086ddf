// The RAM-start check over trees compiled by dtc: each row is a root-node body, the start-up
// code's guess and the RAM start the check must give.
#include "decompressor/memory_start.h"
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The rows write expected addresses in these units when the result is a round count.
constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t GiB = 1u << 30;

// Each argument is pasted as text into angle brackets, so dtc stores it as one 32-bit big-endian
// cell. Rows that need a property of another length spell out its bytes in square brackets
// instead.
#define CELLS(ac, sc)       "#address-cells = <" #ac ">; #size-cells = <" #sc ">; "
// Both arguments must be string literals, because the pieces join by literal concatenation. Empty
// props give a node that has a device_type and no ranges.
#define MEMORY(name, props) name " { device_type = \"memory\"; " props " }; "

// One row of the table. When the check must keep the start-up code's address, expected simply
// repeats guess.
struct Case {
    const char *what;
    // Shown through SCOPED_TRACE, so a failure names its row.
    const char *root_body;  // null: no tree at all
    uint32_t guess;
    uint32_t expected;
};

// Ranges are half-open: 0x40000000 with size 0x08000000 ends at 0x48000000, so that guess is
// outside and the base wins. Base 0x10100000 is 257 MiB and rounds up to 258 MiB. The range at
// 0xf0000000 ends at 0x110000000, which in 32 bits would wrap to 0x10000000 and lose the guess
// 0xff000000. In the 12-byte and 14-byte rows the size cells read 0 and 0x10000000, so the range
// ends at 0x50000000 and still holds 0x4ffff000.
const Case kCases[] = {
    {"no tree", nullptr, 0x48000000, 0x48000000},
    {"cells missing count as 1", MEMORY("memory@40000000", "reg = <0x40000000 0x20000000>;"), 0,
     0x40000000},
    {"2-byte cell values count as 1",
     "#address-cells = [00 02]; #size-cells = [00 02]; " MEMORY("memory@40000000",
                                                                "reg = <0x40000000 0x20000000>;"),
     0, 0x40000000},
    {"3 address cells keep the guess",
     CELLS(3, 1) MEMORY("memory@0", "reg = <0 0 0x40000000 0x20000000>;"), 0, 0},
    {"3 size cells keep the guess",
     CELLS(1, 3) MEMORY("memory@0", "reg = <0x40000000 0 0 0x20000000>;"), 0, 0},
    {"0 address cells keep the guess",
     CELLS(0, 1) MEMORY("memory", "reg = <0x40000000 0x20000000>;"), 0, 0},
    {"0 size cells keep the guess",
     CELLS(1, 0) MEMORY("memory@40000000", "reg = <0x40000000 0x20000000>;"), 0, 0},
    {"guess at the base of a range, RAM lower",
     CELLS(1, 1) MEMORY("memory@60000000", "reg = <0x60000000 0x20000000>;")
         MEMORY("memory@40000000", "reg = <0x40000000 0x1000>;"),
     0x60000000, 0x60000000},
    {"guess 128 MiB into the range, RAM lower",
     CELLS(1, 1) MEMORY("memory@40000000", "reg = <0x40000000 0x40000000>;"), 0x48000000,
     0x48000000},
    {"guess at the end of the range is outside",
     CELLS(1, 1) MEMORY("memory@40000000", "reg = <0x40000000 0x08000000>;"), 0x48000000,
     0x40000000},
    {"base aligned up to 2 MiB",
     CELLS(1, 1) MEMORY("memory@10100000", "reg = <0x10100000 0x01000000>;"), 0, 258 * MiB},
    {"lowest of two nodes",
     CELLS(1, 1) MEMORY("memory@80000000", "reg = <0x80000000 0x10000000>;")
         MEMORY("memory@40000000", "reg = <0x40000000 0x10000000>;"),
     0, 1 * GiB},
    {"a higher base after the lowest leaves it",
     CELLS(1, 1) MEMORY("memory@40000000", "reg = <0x40000000 0x10000000>, <0x90000000 0x1000>;")
         MEMORY("memory@80000000", "reg = <0x80000000 0x10000000>;"),
     0, 1 * GiB},
    {"a range that ends past 4 GiB holds the guess",
     CELLS(1, 1) MEMORY("memory@f0000000", "reg = <0xf0000000 0x20000000>;"), 0xff000000,
     0xff000000},
    {"lowest base 0 gives 0", CELLS(1, 1) MEMORY("memory@0", "reg = <0 0x01000000>;"), 0x80000000,
     0},
    {"entries above 4 GiB skipped",
     CELLS(2, 2)
         MEMORY("memory@100000000", "reg = <1 0 0 0x40000000>, <0 0x80000000 0 0x40000000>;"),
     0, 2 * GiB},
    {"64-bit size holds every guess above its base",
     CELLS(2, 2) MEMORY("memory@80000000", "reg = <0 0x80000000 1 0>;"), 0xfff00000, 0xfff00000},
    {"64-bit size, guess below its base",
     CELLS(2, 2) MEMORY("memory@80000000", "reg = <0 0x80000000 1 0>;"), 0x7fffffff, 2 * GiB},
    {"size 0 ignored",
     CELLS(1, 1) MEMORY("memory@20000000", "reg = <0x20000000 0>, <0x30000000 0x1000>;"), 0,
     0x30000000},
    {"short usable-memory ignored, its reg not read",
     CELLS(1, 1)
         MEMORY("memory@20000000", "kovra,usable-memory = <0x20000000>; reg = <0x20000000 0x1000>;")
             MEMORY("memory@60000000", "reg = <0x60000000 0x1000>;"),
     0, 0x60000000},
    {"usable-memory wins over reg",
     CELLS(1, 1)
         MEMORY("memory@40000000",
                "kovra,usable-memory = <0x50000000 0x1000>; reg = <0x40000000 0x20000000>;"),
     0x48000000, 0x50000000},
    {"memory node without ranges, ranges without device_type",
     CELLS(1, 1)
         MEMORY("memory@20000000", "") "ram@10000000 { reg = <0x10000000 0x1000>; }; " MEMORY(
             "memory@70000000", "reg = <0x70000000 0x1000>;"),
     0, 0x70000000},
    {"other device_type ignored",
     CELLS(1, 1) "ram@10000000 { device_type = \"memoryx\"; reg = <0x10000000 0x1000>; }; " MEMORY(
         "memory@70000000", "reg = <0x70000000 0x1000>;"),
     0, 0x70000000},
    {"unterminated device_type ignored",
     CELLS(1, 1) "ram@10000000 { device_type = [6d 65 6d 6f 72 79]; reg = <0x10000000 0x1000>; "
                 "}; " MEMORY("memory@70000000", "reg = <0x70000000 0x1000>;"),
     0, 0x70000000},
    {"12 bytes with 1 address and 2 size cells are one entry",
     CELLS(1, 2) MEMORY("memory@40000000", "reg = [40 00 00 00 00 00 00 00 10 00 00 00];"),
     0x40000000, 0x40000000},
    {"14 bytes are still one entry, the tail ignored",
     CELLS(1, 2) MEMORY("memory@40000000", "reg = [40 00 00 00 00 00 00 00 10 00 00 00 30 00];"),
     0x4ffff000, 0x4ffff000},
    {"only bases 0xffffffff keep the guess",
     CELLS(1, 1) MEMORY("memory@ffffffff", "reg = <0xffffffff 0x1000>;"), 0x8000000, 0x8000000},
    {"memory nodes at any depth",
     CELLS(1, 1) "soc { bus { " MEMORY("memory@30000000", "reg = <0x30000000 0x1000>;") "}; }; ", 0,
     0x30000000},
    {"no memory node", CELLS(1, 1) "chosen { };", 0x12345678, 0x12345678},
};

// Runs the check once per row on a freshly compiled tree, so no row depends on the one before it.
TEST(MemoryStart, TableOfTrees)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The row without a tree has to leave here: adding a null pointer to a std::string below
        // would be undefined.
        if (!c.root_body) {
            EXPECT_EQ(check_memory_start(c.guess, nullptr), c.expected);
            continue;
        }
        // The row supplies only what stands between the root node's braces; the version tag that
        // dtc requires and the braces themselves are added here.
        const kovra::test::Blob tree =
            kovra::test::compile_dts(std::string("/dts-v1/;\n/ { ") + c.root_body + "};\n");
        // Without a compiled tree the check would have nothing to read. A failed assertion ends
        // the whole test, so the rows after it do not run.
        ASSERT_FALSE(tree.empty());
        EXPECT_EQ(check_memory_start(c.guess, tree.data()), c.expected);
    }
}

// Inputs that are not usable trees: a boot tag list, a damaged header, a tree at an address
// the tree functions refuse. The guess stands and nothing is read beyond the bytes given.
TEST(MemoryStart, UnusableTreesKeepTheGuess)
{
    // These 20 bytes are fewer than the 40 of a device tree header, so the check has to turn the
    // list down from its first bytes alone.
    const uint8_t tags[] = {0, 0, 0, 5, 0x54, 0x41, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(check_memory_start(0x40000000, tags), 0x40000000u);

    // The damaged variants below are all made from this tree, each with one thing wrong.
    const kovra::test::Blob good = kovra::test::compile_dts("/dts-v1/;\n/ { " CELLS(1, 1) MEMORY(
        "memory@60000000", "reg = <0x60000000 0x1000>;") "};\n");
    // The intact tree turns guess 0 into 0x60000000. That makes the zeros expected below
    // meaningful: they can only come from the damage. Hence an assertion and not an expectation.
    ASSERT_EQ(check_memory_start(0, good.data()), 0x60000000u);

    kovra::test::Blob bad_version = good;
    // The header keeps its version as a big-endian word in bytes 20 to 23, so byte 23 is the low
    // one.
    bad_version[23] = 1;  // version 1
    EXPECT_EQ(check_memory_start(0, bad_version.data()), 0u);

    kovra::test::Blob truncated = good;
    // 48 bytes hold the 40-byte header but end before the structure block, which dtc places after
    // the reservation map.
    const uint32_t short_total = 48;
    // The total size is the big-endian word in bytes 4 to 7. It is set to the same 48 that the
    // blob is cut to, so header and buffer agree and only the contents are lacking.
    truncated[4] = truncated[5] = truncated[6] = 0;
    truncated[7] = (uint8_t)short_total;
    truncated.resize(short_total);
    EXPECT_EQ(check_memory_start(0, truncated.data()), 0u);

    // The extra byte lets an undamaged tree start at offset 1, an odd address. Only the alignment
    // is wrong here.
    std::vector<uint8_t> unaligned(good.size() + 1);
    std::memcpy(unaligned.data() + 1, good.data(), good.size());
    EXPECT_EQ(check_memory_start(0, unaligned.data() + 1), 0u);
}

// A missing property and one too short for a cell both read as 1, and so does any property of
// something that is not a tree.
TEST(MemoryStart, RootCellCount)
{
    using kovra::decompressor::read_root_cell_count;
    const kovra::test::Blob tree = kovra::test::compile_dts(
        "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = [00 00 01]; };\n");
    EXPECT_EQ(read_root_cell_count(tree.data(), "#address-cells"), 2u);
    EXPECT_EQ(read_root_cell_count(tree.data(), "#size-cells"), 1u);
    EXPECT_EQ(read_root_cell_count(tree.data(), "#interrupt-cells"), 1u);
    // As long as a full header, so reading all its fields stays inside the array.
    const uint8_t not_a_tree[40] = {};
    EXPECT_EQ(read_root_cell_count(not_a_tree, "#address-cells"), 1u);
}

}  // namespace
