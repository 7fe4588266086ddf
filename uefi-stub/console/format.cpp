// The stub's bounded formatter. Decimal digits come from base-10000 recombination of the
// value's 16-bit pieces and from reciprocal multiplications, so nothing here divides: the
// 32-bit ARM target has no divide instruction and links no run-time helper.
#include "uefi-stub/console/format.h"

#include <stddef.h>

#include "lib/string_routines.h"

namespace {

constexpr uint32_t kFlagZero = 1u << 0;
constexpr uint32_t kFlagLeft = 1u << 1;
constexpr uint32_t kFlagPlus = 1u << 2;
constexpr uint32_t kFlagSpace = 1u << 3;
constexpr uint32_t kFlagAlternate = 1u << 4;
constexpr uint32_t kFlagSigned = 1u << 5;  // set by d and i
constexpr uint32_t kFlagLower = 1u << 6;   // set by x and p
constexpr uint32_t kFlagUtf16 = 1u << 7;   // set by ls and lc

enum length_modifier { kLengthNone, kLengthH, kLengthHH, kLengthL, kLengthLL };

// Enough for 22 octal digits of a 64-bit value; decimal uses exactly the last 20 bytes.
constexpr int kDigitAreaSize = 24;

struct output_state {
    char *buffer;
    uint32_t size;
    // 64 bits so that huge widths cannot wrap the position back into the buffer.
    uint64_t count;
};

void put_byte(output_state *out, char byte)
{
    if (out->count < out->size)
        out->buffer[out->count] = byte;
    out->count++;
}

// Only the bytes that land in the buffer are stored one by one; a width of 2^31 costs nothing.
void put_repeated(output_state *out, char byte, int64_t times)
{
    if (times <= 0)
        return;
    uint64_t end = out->count + (uint64_t)times;
    for (uint64_t position = out->count; position < end && position < out->size; position++)
        out->buffer[position] = byte;
    out->count = end;
}

// A character of two or more bytes is stored whole only when it ends before the buffer's
// last byte, so a cut never leaves part of a character behind.
void put_character(output_state *out, const uint8_t *bytes, uint32_t length)
{
    if (length == 1) {
        put_byte(out, (char)bytes[0]);
        return;
    }
    uint64_t position = out->count;
    if (position + length < out->size) {
        for (uint32_t i = 0; i < length; i++)
            out->buffer[position + i] = (char)bytes[i];
    } else if (position < out->size) {
        out->buffer[position] = 0;
    }
    out->count += length;
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the character at `units`: its code point (U+FFFD for a lone surrogate), the units
// it takes and its UTF-8 length.
struct utf16_character {
    uint32_t code_point;
    uint32_t units;
    uint32_t length;
};

utf16_character decode_utf16(const char16_t *units)
{
    uint32_t unit = units[0];
    if (unit < 0x80)
        return {unit, 1, 1};
    if (unit < 0x800)
        return {unit, 1, 2};
    if (is_high_surrogate(unit) && is_low_surrogate(units[1]))
        return {0x10000 + ((unit - 0xD800) << 10) + (units[1] - 0xDC00u), 2, 4};
    if (is_high_surrogate(unit) || is_low_surrogate(unit))
        return {0xFFFD, 1, 3};
    return {unit, 1, 3};
}

// The UTF-8 length of the units, at most `limit` bytes (negative: no limit), never cutting a
// character. A high surrogate is only looked at while 4 bytes of the limit remain.
uint32_t measure_utf16(const char16_t *units, int64_t limit)
{
    uint32_t length = 0;
    // A spent limit reads no further unit: the units need not end in a NUL (load options).
    while ((limit < 0 || length < limit) && *units != 0) {
        if (limit >= 0 && is_high_surrogate(*units) && limit - length < 4)
            break;
        utf16_character character = decode_utf16(units);
        if (limit >= 0 && length + character.length > limit)
            break;
        length += character.length;
        units += character.units;
    }
    return length;
}

void put_utf16(output_state *out, const char16_t *units, uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        utf16_character character = decode_utf16(units);
        uint32_t cp = character.code_point;
        uint8_t bytes[4];
        switch (character.length) {
        case 1:
            bytes[0] = (uint8_t)cp;
            break;
        case 2:
            bytes[0] = (uint8_t)(0xC0 | (cp >> 6));
            bytes[1] = (uint8_t)(0x80 | (cp & 0x3F));
            break;
        case 3:
            bytes[0] = (uint8_t)(0xE0 | (cp >> 12));
            bytes[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = (uint8_t)(0x80 | (cp & 0x3F));
            break;
        default:
            bytes[0] = (uint8_t)(0xF0 | (cp >> 18));
            bytes[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = (uint8_t)(0x80 | (cp & 0x3F));
            break;
        }
        put_character(out, bytes, character.length);
        done += character.length;
        units += character.units;
    }
}

// Fills the 20 bytes before `end` with the decimal digits of v, leading zeros included.
// 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656 give each 16-bit piece's share of every
// base-10000 digit; every sum stays below 1,128,869,999, where emit_low_four_digits is exact.
void emit_decimal(char *end, uint64_t v)
{
    uint32_t a0 = (uint32_t)v & 0xFFFF;
    uint32_t a1 = (uint32_t)v >> 16;
    uint32_t a2 = (uint32_t)(v >> 32) & 0xFFFF;
    uint32_t a3 = (uint32_t)(v >> 48);
    uint32_t carry = emit_low_four_digits(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = emit_low_four_digits(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    carry = emit_low_four_digits(end - 8, carry + 42 * a2 + 4749 * a3);
    carry = emit_low_four_digits(end - 12, carry + 281 * a3);
    emit_four_digits(end - 16, carry);
}

// Writes the digits of `value` so that they end at `end`; returns where they begin. Zero
// yields no digits.
char *emit_digits(char *end, uint64_t value, uint32_t base, bool lower)
{
    char *digits = end;
    if (value == 0)
        return digits;
    if (base == 10) {
        emit_decimal(end, value);
        digits = end - 20;
        while (*digits == '0')
            digits++;
    } else if (base == 8) {
        for (; value != 0; value >>= 3)
            *--digits = (char)('0' + (value & 7));
    } else {
        for (; value != 0; value >>= 4) {
            uint32_t digit = (uint32_t)value & 15;
            char c = (char)(digit < 10 ? '0' + digit : 'A' + (digit - 10));
            *--digits = lower ? (char)(c | 0x20) : c;
        }
    }
    return digits;
}

struct conversion {
    uint32_t flags;
    int64_t width;
    int32_t precision;  // negative: not given
    length_modifier length;
};

// The width left for the body once the sign and the "0x" prefix have their columns.
int64_t field_columns(const conversion &spec, char sign, const char *prefix)
{
    return spec.width - (sign ? 1 : 0) - (prefix ? 2 : 0);
}

// Lays out one field: spaces, sign, prefix, zeros, content, spaces (left justified).
void put_field(output_state *out, const conversion &spec, char sign, const char *prefix,
               int64_t body, const char *content, uint32_t content_length, const char16_t *utf16)
{
    int64_t pad = field_columns(spec, sign, prefix) - body;
    if (!(spec.flags & kFlagLeft))
        put_repeated(out, ' ', pad);
    if (sign)
        put_byte(out, sign);
    if (prefix) {
        put_byte(out, prefix[0]);
        put_byte(out, prefix[1]);
    }
    put_repeated(out, '0', body - content_length);
    if (utf16) {
        put_utf16(out, utf16, content_length);
    } else {
        for (uint32_t i = 0; i < content_length; i++)
            put_byte(out, content[i]);
    }
    if (spec.flags & kFlagLeft)
        put_repeated(out, ' ', pad);
}

uint64_t read_integer(va_list *arguments, char conversion, length_modifier length)
{
    if (conversion == 'p')
        return (uintptr_t)va_arg(*arguments, void *);
    bool is_signed = conversion == 'd' || conversion == 'i';
    if (length == kLengthLL)
        return va_arg(*arguments, unsigned long long);  // AAPCS: at the next 8-byte position
    uint32_t word = va_arg(*arguments, unsigned int);
    if (length == kLengthHH)
        return is_signed ? (uint64_t)(int64_t)(int8_t)word : (uint8_t)word;
    if (length == kLengthH)
        return is_signed ? (uint64_t)(int64_t)(int16_t)word : (uint16_t)word;
    return is_signed ? (uint64_t)(int64_t)(int32_t)word : word;
}

void put_integer(output_state *out, conversion spec, char conversion_byte, va_list *arguments)
{
    uint64_t value = read_integer(arguments, conversion_byte, spec.length);
    char sign = 0;
    if (spec.flags & kFlagSigned) {
        if ((int64_t)value < 0) {
            value = 0 - value;
            sign = '-';
        } else if (spec.flags & kFlagPlus) {
            sign = '+';
        } else if (spec.flags & kFlagSpace) {
            sign = ' ';
        }
    }
    uint32_t base = 16;
    if (conversion_byte == 'o')
        base = 8;
    else if (conversion_byte == 'd' || conversion_byte == 'i' || conversion_byte == 'u')
        base = 10;
    char area[kDigitAreaSize];
    char *end = area + kDigitAreaSize;
    char *digits = emit_digits(end, value, base, (spec.flags & kFlagLower) != 0);
    uint32_t count = (uint32_t)(end - digits);

    int64_t body = spec.precision >= 0 ? spec.precision : conversion_byte == 'p' ? 8 : 1;
    if (body < count)
        body = count;
    const char *prefix = nullptr;
    if (spec.flags & kFlagAlternate) {
        if (base == 8) {
            if (body == count)
                body++;
        } else if (body > 0) {
            prefix = (spec.flags & kFlagLower) ? "0x" : "0X";
        }
    }
    if ((spec.flags & kFlagZero) && field_columns(spec, sign, prefix) > body)
        body = field_columns(spec, sign, prefix);
    put_field(out, spec, sign, prefix, body, digits, count, nullptr);
}

bool is_conversion_byte(char c)
{
    switch (c) {
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 's':
    case 'u':
    case 'x':
    case 'X':
        return true;
    default:
        return false;
    }
}

const char kNullText[] = "(null)";

void put_text(output_state *out, const conversion &spec, char conversion_byte, va_list *arguments)
{
    char16_t one_unit[2];
    const char16_t *units = nullptr;
    const char *bytes = nullptr;
    int32_t precision = spec.precision;
    if (conversion_byte == 'c') {
        uint32_t value = va_arg(*arguments, unsigned int);
        if (spec.flags & kFlagUtf16) {
            one_unit[0] = (char16_t)value;
            one_unit[1] = 0;
            units = one_unit;
            precision = -1;
        } else {
            char byte = (char)value;
            put_field(out, spec, 0, nullptr, 1, &byte, 1, nullptr);
            return;
        }
    } else if (spec.flags & kFlagUtf16) {
        units = va_arg(*arguments, const char16_t *);
    } else {
        bytes = va_arg(*arguments, const char *);
    }

    uint32_t length;
    if (!units && !bytes) {
        // Never a cut "(null)": all of it or nothing.
        bytes = kNullText;
        length = precision >= 0 && precision < 6 ? 0 : 6;
    } else if (bytes) {
        length = (uint32_t)strnlen(bytes, precision >= 0 ? (size_t)precision : (size_t)-1);
    } else {
        length = measure_utf16(units, precision);
    }
    put_field(out, spec, 0, nullptr, length, bytes, length, bytes ? nullptr : units);
}

}  // namespace

void emit_four_digits(char *end, uint32_t value)
{
    for (int i = 0; i < 3; i++) {
        uint32_t quotient = (value * 3277) >> 15;  // value / 10 for value < 16389
        *--end = (char)('0' + (value - 10 * quotient));
        value = quotient;
    }
    end[-1] = (char)('0' + value);
}

uint32_t emit_low_four_digits(char *end, uint32_t value)
{
    // value / 10000 for value < 1,128,869,999: 0x346DC5D7 / 2^43 is just above 1/10000.
    uint32_t quotient = (uint32_t)(((uint64_t)value * 0x346DC5D7u) >> 32) >> 11;
    emit_four_digits(end, value - 10000 * quotient);
    return quotient;
}

int32_t read_width_field(const char **cursor, va_list *arguments)
{
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*arguments, int);
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + (uint32_t)(*p++ - '0');
    *cursor = p;
    return (int32_t)value;
}

uint32_t format_to_buffer(char *buffer, uint32_t size, const char *format, va_list arguments)
{
    va_list args;
    va_copy(args, arguments);
    output_state out = {buffer, size, 0};
    const char *p = format;
    for (;;) {
        char c = *p;
        if (c == 0)
            break;
        p++;
        if (c != '%') {
            put_byte(&out, c);
            continue;
        }
        if (*p == '%') {
            put_byte(&out, '%');
            p++;
            continue;
        }

        conversion spec = {0, 0, -1, kLengthNone};
        for (;; p++) {
            uint32_t flag = *p == ' '   ? kFlagSpace
                            : *p == '#' ? kFlagAlternate
                            : *p == '+' ? kFlagPlus
                            : *p == '-' ? kFlagLeft
                            : *p == '0' ? kFlagZero
                                        : 0;
            if (!flag)
                break;
            spec.flags |= flag;
        }
        bool width_argument = *p == '*';
        spec.width = read_width_field(&p, &args);
        if (width_argument && spec.width < 0) {
            spec.flags |= kFlagLeft;
            spec.width = -spec.width;  // 64 bits: INT32_MIN turns into 2^31
        }
        if (*p == '.') {
            p++;
            spec.precision = read_width_field(&p, &args);
        }
        if (*p == 'h') {
            p++;
            spec.length = kLengthH;
            if (*p == 'h') {
                p++;
                spec.length = kLengthHH;
            }
        } else if (*p == 'l') {
            p++;
            spec.length = kLengthL;
            if (*p == 'l') {
                p++;
                spec.length = kLengthLL;
            }
        }
        char conversion_byte = *p;
        if (!is_conversion_byte(conversion_byte))
            break;
        p++;

        if (spec.flags & kFlagLeft)
            spec.flags &= ~kFlagZero;
        if (spec.precision >= 0)
            spec.flags &= ~kFlagZero;
        switch (conversion_byte) {
        case 'c':
        case 's':
            spec.flags &= kFlagLeft;
            if (spec.length == kLengthL)
                spec.flags |= kFlagUtf16;
            put_text(&out, spec, conversion_byte, &args);
            break;
        case 'd':
        case 'i':
            spec.flags = (spec.flags & ~kFlagAlternate) | kFlagSigned;
            put_integer(&out, spec, conversion_byte, &args);
            break;
        default:
            if (conversion_byte == 'u')
                spec.flags &= ~kFlagAlternate;
            spec.flags &= ~(kFlagPlus | kFlagSpace);
            if (conversion_byte == 'x' || conversion_byte == 'p')
                spec.flags |= kFlagLower;
            put_integer(&out, spec, conversion_byte, &args);
            break;
        }
    }
    va_end(args);
    if (size > 0)
        buffer[out.count < size ? out.count : size - 1] = 0;
    return out.count > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)out.count;
}

uint32_t format_to_buffer_variadic(char *buffer, uint32_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    uint32_t length = format_to_buffer(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}
