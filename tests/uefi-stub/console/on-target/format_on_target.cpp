// The formatter as the target compiler builds it, run on an emulated ARM core: the AAPCS
// placement of 64-bit arguments and the reciprocal arithmetic are checked on real A32 code.
#include <stddef.h>
#include <stdint.h>

#include "uefi-stub/console/format.h"

extern "C" {
// The formatter's one call out, and what the compiler may emit for local arrays.
size_t strnlen(const char *text, size_t limit)
{
    size_t n = 0;
    // The limit is tested first, so text[limit] is not read.
    while (n < limit && text[n])
        n++;
    return n;
}
void *memset(void *destination, int c, size_t length)
{
    // Without volatile the compiler may recognise the loop as a memset and emit a call to this
    // same function, which would never return. memcpy below needs it for the same reason.
    volatile unsigned char *d = (unsigned char *)destination;
    while (length--)
        *d++ = (unsigned char)c;
    return destination;
}
void *memcpy(void *destination, const void *source, size_t length)
{
    volatile unsigned char *d = (unsigned char *)destination;
    const unsigned char *s = (const unsigned char *)source;
    while (length--)
        *d++ = *s++;
    return destination;
}
}

namespace {

void semihosting_write(const char *text)
{
    // The call expects its operation in r0 and the text address in r1. r0 is also listed as an
    // output because the host may change it, and "memory" makes the compiler store the text before
    // the trap.
    register uint32_t operation asm("r0") = 0x04;  // SYS_WRITE0
    register const char *argument asm("r1") = text;
    asm volatile("svc 0x123456" : "+r"(operation) : "r"(argument) : "memory");
}

int failures;

void expect(int line, const char *buffer, uint32_t length, const char *want)
{
    uint32_t n = (uint32_t)strnlen(want, 1000);
    // Length is compared first, so the byte loop runs just when both sides have n bytes.
    bool same = length == n;
    for (uint32_t i = 0; same && i < n; i++)
        same = buffer[i] == want[i];
    if (!same) {
        // The note is built by the formatter under test and cut to 96 bytes if the output is long.
        char note[96];
        format_to_buffer_variadic(note, sizeof note, "line %d: got \"%s\" (%u)\n", line, buffer,
                                  length);
        semihosting_write(note);
        failures++;
    }
}

// The format is the first of the variable arguments, and __LINE__ names the line of the check.
#define EXPECT_FORMAT(want, ...)                                                                   \
    do {                                                                                           \
        char buffer[128];                                                                          \
        uint32_t length = format_to_buffer_variadic(buffer, sizeof buffer, __VA_ARGS__);           \
        expect(__LINE__, buffer, length, want);                                                    \
    } while (0)

}  // namespace

extern "C" uint32_t target_main()
{
    const char16_t mixed[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z', 0};
    // AAPCS aligns a 64-bit argument to an even register or an 8-byte stack address, so where it
    // lies depends on the 32-bit arguments before it. These checks mix the two sizes for that
    // reason.
    EXPECT_FORMAT("7 -1", "%d %lld", 7, -1LL);
    EXPECT_FORMAT("1 18446744073709551615 2", "%d %llu %d", 1, UINT64_MAX, 2);
    EXPECT_FORMAT("ab 4294967296 0x1122334455667788", "%s %llu %#llx", "ab", 1ull << 32,
                  0x1122334455667788ull);
    EXPECT_FORMAT("-9223372036854775808", "%lld", INT64_MIN);
    EXPECT_FORMAT("12345678901234567890", "%llu", 12345678901234567890ull);
    EXPECT_FORMAT("10000000000000000000", "%llu", 10000000000000000000ull);
    EXPECT_FORMAT("99990000 65536 4294967295", "%llu %u %u", 99990000ull, 65536u, 0xffffffffu);
    EXPECT_FORMAT("01777777777777777777777", "%#llo", UINT64_MAX);
    EXPECT_FORMAT("-1 255 -1 2345", "%hhd %hhu %hd %hx", 0xff, 0x1ff, 0xffff, 0x12345);
    EXPECT_FORMAT("0x00001234 42   |", "%#p %-5d|", (void *)0x1234, 42);
    EXPECT_FORMAT(" a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "%12ls", mixed);
    EXPECT_FORMAT("Mode   5 * : Resolution 1024x768-rgb24\n",
                  "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 5, '*', ' ', 1024, 768, "rgb", 24);

    // Four bytes with no terminator, hence the comparison digit by digit.
    char area[4];
    uint32_t quotient = emit_low_four_digits(area + 4, 1128869998u);
    if (quotient != 112886 || area[0] != '9' || area[1] != '9' || area[2] != '9' ||
        area[3] != '8') {
        semihosting_write("emit_low_four_digits is wrong at its bound\n");
        failures++;
    }
    semihosting_write(failures ? "on-target formatter check FAILED\n"
                               : "on-target formatter check passed\n");
    // One failure anywhere above changes both the message and the returned value.
    return failures ? 0x20023 : 0x20026;
}
