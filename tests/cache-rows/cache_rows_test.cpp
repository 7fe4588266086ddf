// The processor cache table as assembled for the image: its rows, the operation each slot
// reaches, the matching rule over MIDR values, and the layout the UEFI hand-off relies on.
// The bytes and symbols come from the real table code linked at 0 (see CMakeLists.txt).

#include "decompressor/cache_table_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kReturn = 0xe1a0f00e;  // mov pc, lr
constexpr uint32_t kA32Nop = 0xe1a00000;  // mov r0, r0

// A symbol listed without a size keeps size 0 here, which end_of_code uses to tell markers from
// routines.
struct symbol {
    uint32_t address;
    uint32_t size;
};

class linked_table {
public:
    linked_table()
    {
        // A file that cannot be opened just yields no bytes or no lines; nothing is reported here,
        // and loaded() turns it into a test failure later.
        std::ifstream bin(CACHE_TABLE_BIN, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(bin), {});
        std::ifstream syms(CACHE_TABLE_SYMS);
        std::string line;
        while (std::getline(syms, line)) {
            std::istringstream fields(line);
            std::string address, size, type, name;
            fields >> address >> size >> type >> name;
            // With three columns the reads land one field early: "00000040 T turn_caches_on"
            // leaves "T" in size and the symbol name in type, so both are put right before the
            // conversion below.
            if (name.empty()) {  // no size column: "address type name"
                name = type;
                size = "0";
            }
            // Address and size are hexadecimal without a prefix, and stoul throws on text that
            // does not start with a number. A repeated name, as assembler mapping symbols have,
            // keeps only its last entry.
            symbols_[name] = {uint32_t(std::stoul(address, nullptr, 16)),
                              uint32_t(std::stoul(size, nullptr, 16))};
        }
    }

    // Checks both inputs: the bytes from the image and one known name from the symbol list.
    bool loaded() const { return !bytes_.empty() && symbols_.count("turn_caches_on"); }

    uint32_t size() const { return uint32_t(bytes_.size()); }

    uint32_t end_of_code() const
    {
        uint32_t end = 0;
        for (const auto &[name, sym] : symbols_)
            if (sym.size != 0)  // routines and the table, not linker-made markers
                end = std::max(end, sym.address + sym.size);
        return end;
    }

    // An address just past the end of the image gives 0, which is neither kReturn nor a branch, so
    // a slot read there shows as "?" in slot_target.
    uint32_t word(uint32_t address) const
    {
        uint32_t value = 0;
        // The byte vector promises no word object at this place, so memcpy does the read rather
        // than a cast pointer.
        if (address + 4 <= bytes_.size())
            std::memcpy(&value, &bytes_[address], 4);  // little-endian host and target
        return value;
    }

    symbol at(const std::string &name) const
    {
        auto it = symbols_.find(name);
        EXPECT_NE(it, symbols_.end()) << name;
        return it == symbols_.end() ? symbol{0, 0} : it->second;
    }

    cache_row row(int number) const  // 1-based, as the table is numbered
    {
        uint32_t base =
            at("processor_cache_operation_table").address + uint32_t(number - 1) * CACHE_ROW_SIZE;
        return {word(base + CACHE_ROW_ID), word(base + CACHE_ROW_MASK),
                word(base + CACHE_ROW_ENABLE), word(base + CACHE_ROW_DISABLE),
                word(base + CACHE_ROW_CLEAN)};
    }

    // "none" for a plain return, the routine's name for a branch, "?" for anything else.
    std::string slot_target(int number, uint32_t slot_offset) const
    {
        uint32_t address = at("processor_cache_operation_table").address +
                           uint32_t(number - 1) * CACHE_ROW_SIZE + slot_offset;
        uint32_t insn = word(address);
        if (insn == kReturn)
            return "none";
        if ((insn & 0xff000000) != 0xea000000)  // B, condition AL
            return "?";
        int32_t offset = int32_t(insn << 8) >> 6;
        uint32_t target = address + 8 + uint32_t(offset);
        for (const auto &[name, sym] : symbols_)
            if (sym.address == target && name.find('$') == std::string::npos)
                return name;
        return "?";
    }

    // The row the dispatch takes: the first whose (id XOR MIDR) AND mask is 0.
    int select(uint32_t midr) const
    {
        // Going up from row 1 is what gives the table order its meaning: a MIDR that fits several
        // rows belongs to the lowest number.
        for (int n = 1; n <= CACHE_TABLE_ROWS; ++n)
            if (cache_row_matches(row(n), midr))
                return n;
        return 0;  // no row: the table lost its catch-all
    }

private:
    std::vector<unsigned char> bytes_;
    std::map<std::string, symbol> symbols_;
};

const linked_table &table()
{
    static const linked_table t;
    return t;
}

// The slots are held as the names slot_target returns, so the expected table does not depend on
// where the linker places the routines.
struct expected_row {
    uint32_t id, mask;
    const char *enable, *disable, *clean;
};

// The table as the design fixes it, row by row.
const expected_row kExpected[CACHE_TABLE_ROWS] = {
    {0x41000000, 0xff00f000, "none", "none", "none"},
    {0x41007000, 0xfff8fe00, "none", "none", "none"},
    {0x41807200, 0xffffff00, "turn_on_v4_mmu", "turn_off_v4_mmu", "none"},
    {0x41007400, 0xff00ff00, "turn_on_mpu_74x", "turn_off_mpu_74x", "clean_mpu_74x_caches"},
    {0x41009400, 0xff00ff00, "turn_on_mpu_94x", "turn_off_mpu_94x", "clean_mpu_94x_caches"},
    {0x41069260, 0xff0ffff0, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_test_loop"},
    {0x00007000, 0x0000f000, "none", "none", "none"},
    {0x4401a100, 0xffffffe0, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_reading"},
    {0x6901b110, 0xfffffff0, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_reading"},
    {0x56056900, 0xffffff00, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_reading"},
    {0x56158000, 0xfffff000, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_test_loop"},
    {0x56050000, 0xff0f0000, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_test_loop"},
    {0x66015261, 0xff01fff1, "turn_on_fa526", "turn_off_v4_mmu", "clean_fa526_caches"},
    {0x00020000, 0x000f0000, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_reading"},
    {0x00050000, 0x000f0000, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_reading"},
    {0x00060000, 0x000f0000, "turn_on_v4_mmu", "turn_off_v4_mmu", "clean_by_test_loop"},
    {0x0007b000, 0x000ff000, "turn_on_v6_mmu", "turn_off_v4_mmu", "clean_v6_caches"},
    {0x000f0000, 0x000f0000, "turn_on_v7", "turn_off_v7", "clean_v7_caches"},
    {0x00000000, 0x00000000, "none", "none", "none"},
};

class CacheTable : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing image gives one
    // clear message with its path instead of a mismatch for each row.
    void SetUp() override { ASSERT_TRUE(table().loaded()) << CACHE_TABLE_BIN; }
};

TEST_F(CacheTable, HoldsNineteenRowsOfOneInstructionSlots)
{
    EXPECT_EQ(table().at("processor_cache_operation_table").size,
              uint32_t(CACHE_TABLE_ROWS * CACHE_ROW_SIZE));
    for (int n = 1; n <= CACHE_TABLE_ROWS; ++n) {
        SCOPED_TRACE(n);
        const expected_row &want = kExpected[n - 1];
        cache_row got = table().row(n);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.mask, want.mask);
        EXPECT_EQ(table().slot_target(n, CACHE_ROW_ENABLE), want.enable);
        EXPECT_EQ(table().slot_target(n, CACHE_ROW_DISABLE), want.disable);
        EXPECT_EQ(table().slot_target(n, CACHE_ROW_CLEAN), want.clean);
    }
}

TEST_F(CacheTable, EveryRowIsSelectedByItsOwnId)
{
    // A row always matches its own id, since the XOR is 0, so a wrong answer here means that an
    // earlier row took it.
    for (int n = 1; n <= CACHE_TABLE_ROWS; ++n)
        EXPECT_EQ(table().select(table().row(n).id), n) << std::hex << table().row(n).id;
}

// An earlier row whose mask is a subset of a later row's and that agrees with it on those
// bits takes every MIDR the later row names: the later row could never be reached.
TEST_F(CacheTable, NoRowIsShadowedByAMoreGeneralEarlierOne)
{
    for (int later = 2; later <= CACHE_TABLE_ROWS; ++later)
        for (int earlier = 1; earlier < later; ++earlier) {
            cache_row e = table().row(earlier), l = table().row(later);
            // The first half asks whether the earlier row tests no bit that the later one ignores,
            // the second whether both want the same values there. If row 7 (mask 0x0000f000) stood
            // before row 2 (mask 0xfff8fe00), both would hold, as each wants 7 in bits 15:12, and
            // row 2 would be dead.
            bool covers = (e.mask & ~l.mask) == 0 && ((e.id ^ l.id) & e.mask) == 0;
            EXPECT_FALSE(covers) << "row " << earlier << " shadows row " << later;
        }
}

struct midr_case {
    const char *what;
    uint32_t midr;
    int row;
};

void PrintTo(const midr_case &c, std::ostream *os) { *os << c.what; }

// Deriving from CacheTable keeps its SetUp check in force for the parameterised cases too.
class MidrSelectsRow : public CacheTable, public ::testing::WithParamInterface<midr_case> {};

TEST_P(MidrSelectsRow, AsTheTableOrderRequires)
{
    EXPECT_EQ(table().select(GetParam().midr), GetParam().row)
        << GetParam().what << " " << std::hex << GetParam().midr;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MidrSelectsRow,
    ::testing::Values(
        midr_case{"ARM610 (before the ARM7)", 0x41560610, 1},
        midr_case{"ARM3-layout id with bits 15:12 = 0", 0x41000300, 1},
        midr_case{"ARM710 (ARM7, v3)", 0x41007100, 2},
        midr_case{"ARM7 v3, part 0x71f", 0x410071f3, 2}, midr_case{"ARM720T", 0x41807204, 3},
        midr_case{"ARM740T", 0x41807400, 4},
        midr_case{"ARM7TDMI (ARM7 v4T, no row of its own)", 0x41807100, 7},
        midr_case{"ARM7 v3 part 0x720 (not a v3 part of row 2)", 0x41007200, 7},
        midr_case{"ARM7 layout of another implementer", 0x54007000, 7},
        midr_case{"SA-110", 0x4401a102, 8}, midr_case{"SA-1100, any revision", 0x4401a11f, 8},
        midr_case{"SA-110 with variant 1 is not row 8", 0x4411a102, 19},
        midr_case{"Marvell 0x69x part", 0x56056931, 10},
        midr_case{"Marvell variant 1, 0x8xx part", 0x56158123, 11},
        midr_case{"other Marvell ARMv5TE", 0x56251000, 12}, midr_case{"FA526", 0x66015261, 13},
        midr_case{"FA526 with MIDR[0] clear is no FA526", 0x66015260, 19},
        midr_case{"ARMv4T", 0x41129200, 14}, midr_case{"ARM966E-S (ARMv5TE)", 0x41059660, 15},
        midr_case{"ARMv5TEJ other than the 926", 0x4106a262, 16},
        midr_case{"ARMv6 part 0xbxx", 0x4107b360, 17},
        midr_case{"ARMv6 part outside 0xbxx", 0x4107c000, 19}, midr_case{"MIDR 0", 0x00000000, 19},
        midr_case{"architecture 0 of an unknown implementer", 0x69000000, 19},
        midr_case{"ARM with bits 15:12 = 3", 0x41003000, 19}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The MIDRs that QEMU's processor models report (seen in the QEMU row tests).
INSTANTIATE_TEST_SUITE_P(
    Qemu, MidrSelectsRow,
    ::testing::Values(midr_case{"arm926", 0x41069265, 6}, midr_case{"arm946", 0x41059461, 5},
                      midr_case{"arm1026", 0x4106a262, 16}, midr_case{"arm1136", 0x4117b363, 17},
                      midr_case{"arm1136-r2", 0x4107b362, 17}, midr_case{"arm1176", 0x410fb767, 18},
                      midr_case{"arm11mpcore", 0x410fb022, 18}, midr_case{"sa1100", 0x4401a11b, 8},
                      midr_case{"sa1110", 0x6901b119, 9}, midr_case{"pxa250", 0x69052100, 15},
                      midr_case{"pxa255", 0x69052d00, 15}, midr_case{"pxa270", 0x69054110, 15},
                      midr_case{"ti925t", 0x54029252, 14}, midr_case{"cortex-a7", 0x410fc075, 18},
                      midr_case{"cortex-a8", 0x410fc080, 18},
                      midr_case{"cortex-a9", 0x410fc090, 18},
                      midr_case{"cortex-a15 r2p1", 0x412fc0f1, 18},
                      midr_case{"cortex-a15 r4p0", 0x414fc0f0, 18},
                      midr_case{"cortex-r5", 0x411fc153, 18}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// More specific rows must win over general ones that also match.
TEST_F(CacheTable, SpecificRowsStandBeforeGeneralOnes)
{
    const int row7 = 7, row16 = 16;
    for (int n = 1; n < CACHE_TABLE_ROWS; ++n) {
        cache_row r = table().row(n);
        // Picks rows that test all of bits 15:12 and want 7 there: rows 2, 3, 4 and row 7 itself,
        // which is the general one and has to come last of them.
        bool arm7_layout = (r.mask & 0xf000) == 0xf000 && (r.id & 0xf000) == 0x7000;
        if (arm7_layout && n != row7) {
            EXPECT_LT(n, row7) << "ARM7-layout row " << n;
        }
    }
    // The ARM926 value fits row 16 through its architecture field 6 alone, so only the order sends
    // it to row 6.
    EXPECT_TRUE(cache_row_matches(table().row(row16), 0x41069265));
    EXPECT_EQ(table().select(0x41069265), 6);
    // These three ids also fit row 15, by architecture field 5. If that row came first, the second
    // and third would be cleaned by clean_by_reading instead of clean_by_test_loop.
    for (uint32_t marvell : {0x56056900u, 0x56158000u, 0x56050000u}) {
        EXPECT_TRUE(cache_row_matches(table().row(15), marvell));
        EXPECT_GE(table().select(marvell), 10);
        EXPECT_LE(table().select(marvell), 12);
    }
}

// The UEFI hand-off cleans one stretch from dispatch_cache_operation onwards; it must hold
// the table, the disable and the clean operations, and no enable code.
TEST_F(CacheTable, StretchOrderAndAlignment)
{
    auto addr = [](const char *name) { return table().at(name).address; };
    uint32_t dispatch = addr("dispatch_cache_operation");
    uint32_t tbl = addr("processor_cache_operation_table");
    uint32_t off = addr("turn_caches_off");
    uint32_t clean = addr("clean_caches_over_range");
    EXPECT_EQ(dispatch % 32, 0u);
    EXPECT_EQ(off % 32, 0u);
    EXPECT_LT(dispatch, tbl);
    EXPECT_LE(tbl + CACHE_TABLE_ROWS * CACHE_ROW_SIZE, off);
    for (uint32_t a = tbl + CACHE_TABLE_ROWS * CACHE_ROW_SIZE; a < off; a += 4)
        EXPECT_EQ(table().word(a), kA32Nop) << "fill before turn_caches_off at " << a;
    for (const char *name :
         {"turn_off_v4_mmu", "turn_off_v7", "turn_off_mpu_94x", "turn_off_mpu_74x"})
        EXPECT_TRUE(off < addr(name) && addr(name) < clean) << name;
    for (const char *name :
         {"clean_v7_caches", "clean_v6_caches", "clean_fa526_caches", "clean_by_test_loop",
          "clean_by_reading", "clean_mpu_94x_caches", "clean_mpu_74x_caches"})
        EXPECT_GT(addr(name), clean) << name;
    for (const char *name :
         {"turn_on_v4_mmu", "turn_on_v6_mmu", "turn_on_fa526", "turn_on_v7", "turn_on_mpu_94x",
          "turn_on_mpu_74x", "build_page_directory", "load_directory_and_enable_mmu"})
        EXPECT_TRUE(addr("turn_caches_on") < addr(name) && addr(name) < dispatch) << name;
    // The stretch ends on a 32-byte boundary, padded with no-ops, for the vectors after it.
    EXPECT_EQ(table().size() % 32, 0u);
    EXPECT_GE(table().end_of_code() + 32, table().size());
    for (uint32_t a = table().end_of_code(); a < table().size(); a += 4)
        EXPECT_EQ(table().word(a), kA32Nop) << "fill after the stretch at " << a;
}

// The SCTLR write, its read-back and the return share one 32-byte line.
TEST_F(CacheTable, ControlWriteReadAndReturnStartALine)
{
    symbol load = table().at("load_directory_and_enable_mmu");
    constexpr uint32_t kWriteSctlr = 0xee010f10, kReadSctlr = 0xee110f10;
    // A shift by 32 gives 0, so this returns to lr unchanged, yet it needs r0, the register the
    // read-back fills, and so cannot complete ahead of that read.
    constexpr uint32_t kReturnAfterRead = 0xe04ef020;  // sub pc, lr, r0, lsr #32
    // 0 stands for "not found", and the loop keeps the last match if there are several.
    uint32_t write = 0;
    for (uint32_t a = load.address; a < load.address + load.size; a += 4)
        if (table().word(a) == kWriteSctlr)
            write = a;
    // Fatal, because the checks below would otherwise inspect the words at the start of the image.
    ASSERT_NE(write, 0u);
    EXPECT_EQ(write % 32, 0u);
    EXPECT_EQ(table().word(write + 4), kReadSctlr);
    EXPECT_EQ(table().word(write + 8), kReturnAfterRead);
    // The return must be the routine's last instruction, which makes the sequence 12 bytes from
    // the start of its line.
    EXPECT_EQ(write + 12, load.address + load.size);
}

}  // namespace
