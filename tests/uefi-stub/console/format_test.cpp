// The stub's bounded formatter on the host: the grammar, the divide-free decimal conversion
// and the buffer rules.
#include "uefi-stub/console/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Formats into a roomy buffer and returns exactly the bytes the result says were produced.
std::string fmt(const char *format, ...)
{
    char buffer[512];
    // The fill is not zero, so a missing terminator shows up in the check of buffer[length].
    memset(buffer, 0x55, sizeof buffer);
    va_list arguments;
    va_start(arguments, format);
    uint32_t length = format_to_buffer(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    EXPECT_LT(length, sizeof buffer);
    EXPECT_EQ(buffer[length], 0) << format;
    return std::string(buffer, length);
}

// One character of each UTF-8 length and a final 'z', ending at bytes 1, 3, 6, 10 and 11. The
// precision rows cut on and between these totals: both 3 and 5 keep two characters, since the
// third needs 6.
const char16_t kMixed[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z', 0};
const char16_t kLoneHigh[] = {0xD800, u'a', 0};
// The trailing high surrogate has the terminator as its neighbour, so looking for its partner must
// not step over the zero.
const char16_t kLoneLow[] = {u'x', 0xDC00, u'y', 0xD83D, 0};

// Many rows pair flags that interact. "%05.3d" of 42 becomes 042 by precision, which cancels the
// zero flag, so the width adds spaces. "%#05o" of 8 has no precision, so zeros fill the field and
// already serve as the octal prefix. Rows that end early, such as "ab%qcd", expect the text before
// the bad directive and nothing after it.
TEST(UefiFormat, Conversions)
{
    const std::string min64 = "-9223372036854775808";
    // All rows are formatted while the array is built, so a failure inside fmt is reported with
    // its format, and one in the loop below with the row's zero-based index.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {fmt("%d", 0), "0"},
        {fmt("%.0d", 0), ""},
        {fmt("%5.0d", 0), "     "},
        {fmt("%05d", -42), "-0042"},
        {fmt("%+05d", 42), "+0042"},
        {fmt("% d", 5), " 5"},
        {fmt("%+ d", 5), "+5"},
        {fmt("%+u", 7), "7"},
        {fmt("%05.3d", 42), "  042"},
        {fmt("%-05d", 42), "42   "},
        {fmt("%*d", -5, 42), "42   "},
        {fmt("%.*d", -1, 42), "42"},
        {fmt("%08.*d", -1, -42), "-0000042"},
        {fmt("%*.*d|", 6, 4, 7), "  0007|"},
        {fmt("%i|%-+4i|", -2147483647 - 1, 3), "-2147483648|+3  |"},
        {fmt("%#x", 0), "0x0"},
        {fmt("%#.0x", 0), ""},
        {fmt("%#010x", 0x1234), "0x00001234"},
        {fmt("%#10x", 0x1234), "    0x1234"},
        {fmt("%#X", 255), "0XFF"},
        {fmt("%x %X %lx", 0xdeadbeefu, 0xabcdefu, 0x12345678u), "deadbeef ABCDEF 12345678"},
        {fmt("%#o", 8), "010"},
        {fmt("%#o", 0), "0"},
        {fmt("%#.0o", 0), "0"},
        {fmt("%.0o", 0), ""},
        {fmt("%#5.3o", 8), "  010"},
        {fmt("%#05o", 8), "00010"},
        {fmt("%o", 0xffffffffu), "37777777777"},
        {fmt("%p", (void *)0x1234), "00001234"},
        {fmt("%#p", (void *)0x1234), "0x00001234"},
        {fmt("%#p", (void *)0), "0x00000000"},
        {fmt("%.0p", (void *)0), ""},
        {fmt("%+p", (void *)0x1234), "00001234"},
        {fmt("%010p", (void *)0xab), "00000000ab"},
        {fmt("%hhd", 0xff), "-1"},
        {fmt("%hhu", 0x1ff), "255"},
        {fmt("%hd", 0xffff), "-1"},
        {fmt("%hx", 0x12345), "2345"},
        {fmt("%u %d", 0xffffffffu, 0xffffffffu), "4294967295 -1"},
        {fmt("%lld", INT64_MIN), min64},
        {fmt("%llu", UINT64_MAX), "18446744073709551615"},
        {fmt("%llo", UINT64_MAX), "1777777777777777777777"},
        {fmt("%#llo", UINT64_MAX), "01777777777777777777777"},
        {fmt("%llx", 0x0123456789abcdefull), "123456789abcdef"},
        {fmt("%+lld", 10000000000000000000ull / 2), "+5000000000000000000"},
        {fmt("%d %lld", 7, -1LL), "7 -1"},
        {fmt("%s", (char *)nullptr), "(null)"},
        {fmt("%.5s", (char *)nullptr), ""},
        {fmt("%.6s", (char *)nullptr), "(null)"},
        {fmt("%06s", "ab"), "    ab"},
        {fmt("%5.1s", "abc"), "    a"},
        {fmt("%-4s|%hhs|%lls", "ab", "x", "y"), "ab  |x|y"},
        {fmt("%c", 0), std::string(1, '\0')},
        {fmt("%05c", 'A'), "    A"},
        {fmt("%#5c", 'A'), "    A"},
        {fmt("%-3c|", 'A'), "A  |"},
        {fmt("%ls", kMixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {fmt("%.1ls|%.2ls", kMixed, kMixed), "a|a"},
        {fmt("%.3ls|%.5ls", kMixed, kMixed), "a\xC3\xA9|a\xC3\xA9"},
        {fmt("%.6ls|%.9ls", kMixed, kMixed), "a\xC3\xA9\xE2\x82\xAC|a\xC3\xA9\xE2\x82\xAC"},
        {fmt("%.10ls", kMixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {fmt("%12ls", kMixed), " a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {fmt("%-13ls|", kMixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z  |"},
        {fmt("%ls", kLoneHigh), "\xEF\xBF\xBD"
                                "a"},
        {fmt("%.3ls", kLoneHigh), ""},
        {fmt("%.4ls", kLoneHigh), "\xEF\xBF\xBD"
                                  "a"},
        {fmt("%ls", kLoneLow), "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {fmt("%ls|%.5ls", (char16_t *)nullptr, (char16_t *)nullptr), "(null)|"},
        {fmt("%lc", 0xD800), "\xEF\xBF\xBD"},
        {fmt("%lc", 0xDC00), "\xEF\xBF\xBD"},
        {fmt("%lc|", 0), "|"},
        {fmt("%.1lc", 0x20AC), "\xE2\x82\xAC"},
        {fmt("%lc", 0x7fff0041), "A"},
        {fmt("ab%qcd"), "ab"},
        {fmt("x%5%y"), "x"},
        {fmt("a%"), "a"},
        {fmt("%hlx", 1), ""},
        {fmt("a%%b"), "a%b"},
        {fmt("%Xx", 10), "Ax"},
        {fmt("%zu|", 1), ""},
        {fmt("%4294967298d|", 5), " 5|"},  // digit widths wrap modulo 2^32
        {fmt("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 5, '*', ' ', 1024, 768, "rgb", 0),
         "Mode   5 * : Resolution 1024x768-rgb\n"},
        {fmt("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 5, '*', ' ', 1024, 768, "rgb", 24),
         "Mode   5 * : Resolution 1024x768-rgb24\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Each call formats into a fresh buffer of `size` bytes at the end of an exact-size heap
// block (ASan catches a store past it); returns the whole block, untouched bytes as '#'.
struct bounded_result {
    // The length the whole output would have, without the terminator, even when the buffer holds
    // less.
    uint32_t length;
    std::string bytes;
};

bounded_result format_bounded(uint32_t size, const char *format, ...)
{
    std::vector<char> block(size, '#');
    // Size 0 goes with a null pointer: the formatter has to measure without storing anything.
    char *buffer = size ? block.data() : nullptr;
    va_list arguments;
    va_start(arguments, format);
    uint32_t length = format_to_buffer(buffer, size, format, arguments);
    va_end(arguments);
    return {length, std::string(block.begin(), block.end())};
}

TEST(UefiFormat, BufferBounds)
{
    // 1 + 2 + 3 bytes, so each "%ls" row reports 6 whatever the buffer holds.
    const char16_t three[] = {u'a', 0x00E9, 0x20AC, 0};
    // In the 6-byte "%ls" row the last character would fill bytes 3 to 5 and leave no room for the
    // NUL, so byte 3 becomes NUL, byte 4 stays '#', and byte 5 gets the final NUL. The last row
    // adds up to 3 * 2147483648 + 2 = 6442450946 characters, more than 32 bits can report.
    const struct {
        bounded_result got;
        uint32_t length;
        std::string bytes;
    } cases[] = {
        {format_bounded(0, "abcdef"), 6, ""},
        {format_bounded(1, "abcdef"), 6, std::string(1, '\0')},
        {format_bounded(4, "abcdef"), 6, std::string("abc\0", 4)},
        {format_bounded(7, "abcdef"), 6, std::string("abcdef\0", 7)},
        {format_bounded(6, "abcdef"), 6, std::string("abcde\0", 6)},
        {format_bounded(6, "%ls", three), 6, std::string("a\xC3\xA9\0#\0", 6)},
        {format_bounded(7, "%ls", three), 6, std::string("a\xC3\xA9\xE2\x82\xAC\0", 7)},
        // a 2-byte character may not end on the last byte; the NUL takes its place
        {format_bounded(3, "%ls", three), 6, std::string("a\0\0", 3)},
        {format_bounded(4, "%ls", three), 6, std::string("a\xC3\xA9\0", 4)},
        // bytes from %s are copied as they are, so they may be cut
        {format_bounded(3, "%s", "a\xC3\xA9"), 3, std::string("a\xC3\0", 3)},
        {format_bounded(8, "%5d|%-5d", 1, 2), 11, std::string("    1|2\0", 8)},
        {format_bounded(2, "%2147483647d", 1), 2147483647u, std::string(" \0", 2)},
        // lengths beyond 32 bits are reported as the largest value, not wrapped
        {format_bounded(4, "%*d%*d%*dab", -2147483647 - 1, 1, -2147483647 - 1, 2, -2147483647 - 1,
                        3),
         0xFFFFFFFFu, std::string("1  \0", 4)},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(cases[i].got.length, cases[i].length) << "case " << i;
        EXPECT_EQ(cases[i].got.bytes, cases[i].bytes) << "case " << i;
    }
}

TEST(UefiFormat, DecimalMatchesHostConversion)
{
    std::vector<uint64_t> values;
    // Powers of two and their neighbours sit where carries cross the binary words of the value.
    for (int bit = 0; bit < 64; bit++) {
        uint64_t power = 1ull << bit;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    // The bound ends the loop before power could wrap. The third value is ten times power less
    // one, so 1000 adds 9999, a run of nines next to the point where the digit count grows.
    for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10)
        values.insert(values.end(), {power - 1, power, power * 9 + (power - 1)});
    values.push_back(UINT64_MAX);
    // A fixed seed makes a failing value come back on the next run.
    std::mt19937_64 random(2026);
    // The random shift spreads values over all magnitudes; unshifted ones would nearly all have 19
    // or 20 digits.
    for (int i = 0; i < 20000; i++)
        values.push_back(random() >> (random() % 64));
    for (uint64_t value : values)
        ASSERT_EQ(fmt("%llu", value), std::to_string(value)) << value;
}

TEST(UefiFormat, FourDigitEmitters)
{
    // Both emitters are given the address just past the four digits. The fifth byte stays zero, so
    // the area can be compared as a string.
    char area[5] = {};
    for (uint32_t value = 0; value <= 9999; value++) {
        emit_four_digits(area + 4, value);
        char want[5];
        snprintf(want, sizeof want, "%04u", value);
        ASSERT_STREQ(area, want);
    }
    // Exact up to the bound: check a dense stride, every quotient boundary near the end and
    // the sums the decimal conversion can reach.
    std::vector<uint32_t> values = {0,           9999,       10000,     884001615u,
                                    1125520955u, 314090737u, 18446744u, 1128869998u};
    // 9973 shares no factor with 10000, so the low four digits change from step to step.
    for (uint32_t value = 0; value < 1128869999u; value += 9973)
        values.push_back(value);
    for (uint32_t quotient = 112880000u; quotient <= 112886999u; quotient++)
        values.insert(values.end(), {quotient * 10000 - 1, quotient * 10000});
    for (uint32_t value : values) {
        // Writes value % 10000 with leading zeros and returns value / 10000: 1128869998 leaves
        // "9998" and gives 112886.
        uint32_t quotient = emit_low_four_digits(area + 4, value);
        char want[5];
        snprintf(want, sizeof want, "%04u", value % 10000);
        ASSERT_EQ(quotient, value / 10000) << value;
        ASSERT_STREQ(area, want) << value;
    }
}

// Lets a test pass the '*' argument as an ordinary variadic one. end serves both ways: it is set
// to the start of the text, and the reader moves it past the field.
int32_t read_width(const char *text, const char **end, ...)
{
    va_list arguments;
    va_start(arguments, end);
    va_list copy;
    va_copy(copy, arguments);
    *end = text;
    int32_t value = read_width_field(end, &copy);
    va_end(copy);
    va_end(arguments);
    return value;
}

// Without digits the width is 0 and end stays put. 4294967296 wraps to 0, and 4294967295 turns
// into -1 in the signed result.
TEST(UefiFormat, ReadWidthField)
{
    const char *end;
    EXPECT_EQ(read_width("123x", &end), 123);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(read_width("*d", &end, -17), -17);
    EXPECT_STREQ(end, "d");
    EXPECT_EQ(read_width("x", &end), 0);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(read_width("4294967296", &end), 0);
    EXPECT_EQ(read_width("4294967295", &end), -1);
}

}  // namespace
