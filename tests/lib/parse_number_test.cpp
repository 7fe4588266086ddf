// parse_unsigned_number over a table: bases, prefixes, saturation and the end pointer.
#include "lib/parse_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct number_case {
    const char *text;
    unsigned base;
    uint64_t value;
    size_t taken;  // characters before the end pointer
};

const number_case kCases[] = {
    {"123", 10, 123, 3},
    {"0", 0, 0, 1},
    {"9", 0, 9, 1},
    {"0x1f", 0, 0x1f, 4},
    {"0X1F", 0, 0x1f, 4},
    {"0x10", 0, 16, 4},
    {"010", 0, 8, 3},
    {"08", 0, 0, 1},  // octal stops at 8
    {"0x", 0, 0, 1},  // "0x" without a hex digit: the 0 alone
    {"0xg", 0, 0, 1},
    {"7q", 0, 7, 1},
    {"789", 8, 7, 1},
    {"ff", 16, 0xff, 2},
    {"0xff", 16, 0xff, 4},
    {"0x", 16, 0, 1},
    {"0x10", 10, 0, 1},  // base 10 takes decimal digits only
    {"1024x768", 10, 1024, 4},
    {"300", 10, 300, 3},
    {"4294967296", 0, 0x100000000, 10},
    {"", 10, 0, 0},
    {"", 0, 0, 0},
    {"x", 0, 0, 0},
    {" 1", 10, 0, 0},
    {"-1", 10, 0, 0},
    {"+1", 0, 0, 0},
    {"zZ", 36, 35 * 36 + 35, 2},
    {"101", 2, 5, 3},
    {"1", 1, 0, 0},
    {"1", 37, 0, 0},
    {"\xc0", 36, 0, 0},  // Latin-1 letters are not digits
    {"18446744073709551615", 10, UINT64_MAX, 20},
    {"18446744073709551616", 10, UINT64_MAX, 20},
    {"99999999999999999999999,", 10, UINT64_MAX, 23},
    {"0xffffffffffffffff", 0, UINT64_MAX, 18},
    {"0x10000000000000000", 0, UINT64_MAX, 19},
    {"1777777777777777777777", 0, UINT64_MAX, 22},
    {"2000000000000000000000", 0, UINT64_MAX, 22},
};

TEST(LibParseNumber, Table)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        const char *end = nullptr;
        EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
        EXPECT_EQ(end, c.text + c.taken);
        EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
    }
}

}  // namespace
