// The number reader; character classes come from the shared table.
#include "lib/parse_number.h"

#include "lib/character_class.h"

namespace {

// Value of `c` as a digit, or 36 (beyond every base) when it is none.
unsigned digit_value(char c)
{
    if (character_has_class(c, kCharacterDigit))
        return static_cast<unsigned>(c - '0');
    // Only ASCII letters count, not the Latin-1 ones the table also classes.
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A') + 10;
    return 36;
}

bool has_hex_prefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16;
}

}  // namespace

uint64_t parse_unsigned_number(const char *text, const char **end, unsigned base)
{
    const char *p = text;
    if (base == 0) {
        if (has_hex_prefix(p)) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(p)) {
        p += 2;
    }
    uint64_t value = 0;
    const char *first = p;
    if (base >= 2 && base <= 36) {
        bool saturated = false;
        for (unsigned d; (d = digit_value(*p)) < base; ++p) {
            if (saturated)
                continue;
            uint64_t next;
            if (__builtin_mul_overflow(value, base, &next) ||
                __builtin_add_overflow(next, d, &next)) {
                saturated = true;
                value = UINT64_MAX;
            } else {
                value = next;
            }
        }
    }
    if (end != nullptr)
        *end = p == first ? text : p;
    return value;
}
