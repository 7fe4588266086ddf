// The inspector's checks on a real image (built by make_seed_images.py around the probe
// kernel) and on damaged copies: each class of damage is caught by its own violation, the
// intact image passes, and every inspection ends within a time limit, whatever the words say.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/image_checks.h"

namespace {

using bytes = std::vector<uint8_t>;
using symbols = std::map<std::string, uint32_t>;

const std::string kSeeds = KOVRA_INSPECTOR_SEEDS;

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        ADD_FAILURE() << "cannot read " << path << " (made by the inspector_seed_images test)";
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const bytes &seed_image()
{
    static const bytes image = read_file(kSeeds + "/seed.img");
    return image;
}

const symbols &seed_symbols()
{
    static const symbols table = [] {
        symbols s;
        std::ifstream in(kSeeds + "/seed.sym");
        std::string name;
        uint32_t value;
        while (in >> name >> value)
            s[name] = value;
        return s;
    }();
    return table;
}

uint32_t sym(const char *name)
{
    auto it = seed_symbols().find(name);
    if (it == seed_symbols().end()) {
        ADD_FAILURE() << "no symbol " << name << " in seed.sym";
        return 0;
    }
    return it->second;
}

uint32_t get32(const bytes &b, uint32_t off)
{
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24;
}

void put32(bytes &b, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}

// The offset of the global offset table word that holds `value`.
uint32_t got_word_holding(const bytes &b, uint32_t value)
{
    const uint32_t got = get32(b, 0x70);  // BaseOfData: the table opens the data section
    for (uint32_t off = got; off < got + 64; off += 4)
        if (get32(b, off) == value)
            return off;
    ADD_FAILURE() << "no global offset table word holds " << value;
    return got;
}

// A hang fails the test here rather than at CTest's limit; a stuck thread cannot be
// stopped, so the process ends.
kovra_inspect::report inspect_within_time(const bytes &b)
{
    auto done = std::async(std::launch::async,
                           [&b] { return kovra_inspect::inspect_image(b.data(), b.size()); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "inspect_image did not finish within 30 s\n");
        fflush(stderr);
        _Exit(1);
    }
    return done.get();
}

std::string listing(const kovra_inspect::report &r)
{
    std::string text;
    for (const std::string &v : r.violations)
        text += "  " + v + "\n";
    return text;
}

uint32_t field(const kovra_inspect::report &r, const char *name)
{
    for (const kovra_inspect::field &f : r.fields)
        if (f.name == name)
            return f.value;
    ADD_FAILURE() << "no field " << name;
    return 0;
}

TEST(Inspector, IntactImagePassesAndReportsItsParts)
{
    const bytes &image = seed_image();
    ASSERT_FALSE(image.empty());
    kovra_inspect::report r = inspect_within_time(image);
    EXPECT_TRUE(r.violations.empty()) << listing(r);
    EXPECT_EQ(field(r, "payload start"), sym("payload_start"));
    EXPECT_EQ(field(r, "payload end"), sym("payload_end"));
    EXPECT_EQ(field(r, "boot_address_table"), sym("boot_address_table"));
    EXPECT_EQ(field(r, "kernel size (size word)"), read_file(kSeeds + "/kernel.bin").size());
}

struct damage {
    const char *name;
    void (*apply)(bytes &);
    const char *violation;  // a part of the text of the violation that must be reported
};

const damage kDamages[] = {
    {"BootMagic", [](bytes &b) { b[0x24] ^= 0x01; }, "boot image magic"},
    {"SizeOfImage", [](bytes &b) { put32(b, 0x90, get32(b, 0x90) + 0x1000); }, "SizeOfImage"},
    {"TagTableTextOffset", [](bytes &b) { b[get32(b, 0x38) + 0x10] ^= 0x80; },
     "tag table text offset"},
    {"StreamMagic", [](bytes &b) { b[sym("payload_start")] ^= 0x01; }, "stream header magic"},
    {"FooterBackwardSizeAllOnes",
     [](bytes &b) { put32(b, sym("payload_size_word") - 8, 0xffffffff); },
     "stream footer backward size is too large"},
    {"IndexRecordCount",
     [](bytes &b) {
         uint32_t footer = sym("payload_size_word") - 12;
         b[footer - (get32(b, footer + 4) + 1) * 4 + 1] = 2;
     },
     "the index holds exactly one record"},
    // The fixture's kernel leaves padding in front of the block's check, which is the 4
    // bytes before the index.
    {"BlockPadding",
     [](bytes &b) {
         uint32_t footer = sym("payload_size_word") - 12;
         uint32_t index = footer - (get32(b, footer + 4) + 1) * 4;
         b[index - 4 - 1] = 0x01;
     },
     "XZ block padding is zero"},
    {"SizeWordTopByte", [](bytes &b) { b[sym("payload_size_word") + 3] = 0x0f; },
     "size word equals the index's uncompressed size"},
    {"SizeWordWrapsTheAddressSpace",
     [](bytes &b) { put32(b, sym("payload_size_word"), 0xfffff000); },
     "leaves no room below 4 GiB"},
    {"GotPayloadStart",
     [](bytes &b) {
         uint32_t w = got_word_holding(b, sym("payload_start"));
         put32(b, w, get32(b, w) + 0x40);
     },
     "gives the payload's start once"},
    {"GotPayloadEnd",
     [](bytes &b) {
         uint32_t w = got_word_holding(b, sym("payload_end"));
         put32(b, w, get32(b, w) ^ 0x01000000);
     },
     "gives the payload's end once"},
    {"GotHaltRoutineOutside",
     [](bytes &b) { put32(b, got_word_holding(b, sym("halt_with_message")), 0x7fff0000); },
     "not the payload's bounds, code, constant data or a variable"},
    {"GotTwoVariablesOneAddress",
     [](bytes &b) { put32(b, got_word_holding(b, sym("heap_cursor")), sym("heap_start")); },
     "are the same address"},
    // Before its end word was bounded, this one never finished.
    {"GotEndWordAllOnes", [](bytes &b) { put32(b, sym("boot_address_table") + 16, 0xffffffff); },
     "the global offset table lies in the data section's file part"},
    {"UninitialisedDataEndAllOnes",
     [](bytes &b) { put32(b, sym("boot_address_table") + 8, 0xfffffff0); },
     "uninitialised data ends after it starts"},
    {"BootAddressTableWord9",
     [](bytes &b) {
         uint32_t w = sym("boot_address_table") + 32;
         put32(b, w, get32(b, w) + 4);
     },
     "word 9 gives the payload size word"},
};

void PrintTo(const damage &d, std::ostream *os) { *os << d.name; }

class DamagedImage : public testing::TestWithParam<damage> {};

TEST_P(DamagedImage, IsRefusedWithItsViolation)
{
    bytes image = seed_image();
    ASSERT_FALSE(image.empty());
    GetParam().apply(image);
    kovra_inspect::report r = inspect_within_time(image);
    bool found = false;
    for (const std::string &v : r.violations)
        found = found || v.find(GetParam().violation) != std::string::npos;
    EXPECT_TRUE(found) << "wanted \"" << GetParam().violation << "\", got:\n" << listing(r);
}

INSTANTIATE_TEST_SUITE_P(Inspector, DamagedImage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<damage> &info) {
                             return std::string(info.param.name);
                         });

// Damage that only decoding finds: the container is sound, the compressed data is not.
TEST(Inspector, CompressedDataDamageIsFoundByDecoding)
{
    bytes image = seed_image();
    ASSERT_FALSE(image.empty());
    image[(sym("payload_start") + sym("payload_size_word")) / 2] ^= 0x10;
    kovra_inspect::report r = inspect_within_time(image);
    ASSERT_EQ(r.violations.size(), 1u) << listing(r);
    EXPECT_NE(r.violations[0].find("the payload does not decode"), std::string::npos) << listing(r);
    EXPECT_NE(r.violations[0].find("XZ-compressed data is corrupt"), std::string::npos)
        << listing(r);
}

// A cut anywhere leaves the trailer and the data section to whatever follows; each cut is
// refused, and no read leaves the shortened buffer (the sanitizers watch).
TEST(Inspector, TruncatedImagesAreRefused)
{
    const bytes &image = seed_image();
    ASSERT_FALSE(image.empty());
    const uint32_t start = sym("payload_start"), size_word = sym("payload_size_word");
    const uint32_t cuts[] = {
        0x1100,    start,         start + 1,          (start + size_word) / 2,
        size_word, size_word + 4, get32(image, 0x70), uint32_t(image.size() - 1)};
    for (uint32_t cut : cuts) {
        bytes part(image.begin(), image.begin() + cut);
        part.shrink_to_fit();
        kovra_inspect::report r = inspect_within_time(part);
        EXPECT_FALSE(r.violations.empty()) << "cut at " << cut;
    }
}

}  // namespace
