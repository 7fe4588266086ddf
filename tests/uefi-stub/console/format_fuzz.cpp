// Fuzzes the bounded formatter against a reference model of its grammar written here with
// ordinary host arithmetic. The output buffer ends an exact-size heap block, so any store
// past the size is an ASan report; every byte of the block is compared with the model.
//
// Input: two bytes of buffer size (0..1023), the format up to a NUL, sixteen 8-byte
// argument slots, then bytes from which a byte string and a UTF-16 string are made.
#include "uefi-stub/console/format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The formatter call near the end spells out s[0] to s[15], so this count and that argument list
// have to change together.
constexpr int kSlots = 16;

enum class kind { integer, wide_integer, pointer, bytes, units };

// Hands the slots out in the order the format asks for them and notes in used how each one was
// read. The probe run fills used, which tells the driver which slots must hold string pointers.
struct arguments {
    uint64_t slot[kSlots];
    kind used[kSlots];
    int next = 0;
    bool overrun = false;
    bool probing = false;  // string slots do not hold pointers yet: read them as NULL

    uint64_t take(kind k)
    {
        // A seventeenth request sets the flag and returns 0 without moving next, so neither array
        // is indexed past its end.
        if (next >= kSlots) {
            overrun = true;
            return 0;
        }
        used[next] = k;
        uint64_t value = slot[next++];
        // Raw slot bytes would be followed as an address here. Returning 0 leads the model to its
        // null text, and the order of later arguments stays the same because string contents do
        // not steer the parsing.
        return probing && (k == kind::bytes || k == kind::units) ? 0 : value;
    }
};

// One stretch of output: `count` copies of `text` (for runs of padding), or one UTF-8
// character of two or more bytes from a UTF-16 source (`whole`), which the buffer keeps
// whole or not at all.
struct piece {
    std::string text;
    uint64_t count;
    bool whole;
};

struct model_output {
    std::vector<piece> pieces;
    void add(const std::string &text) { pieces.push_back({text, 1, false}); }
    void run(char c, int64_t n)
    {
        // Callers pass width minus content unclamped, so 123 in "%2d" arrives as -1 and adds
        // nothing.
        if (n > 0)
            pieces.push_back({std::string(1, c), (uint64_t)n, false});
    }
};

std::string utf8_of(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// The characters of a UTF-16 string within a byte limit (negative: none).
std::vector<std::string> utf16_characters(const char16_t *u, int64_t limit)
{
    std::vector<std::string> out;
    int64_t used = 0;
    for (size_t i = 0; u[i] != 0;) {
        uint32_t a = u[i];
        std::string c;
        size_t step = 1;
        bool high = a >= 0xD800 && a < 0xDC00;
        // A high surrogate needs four free bytes even if it turns out to be unpaired and costs
        // three. With limit 3, D800 followed by 'a' gives nothing; with limit 4 it gives the
        // replacement character and then 'a'.
        if (high && limit >= 0 && limit - used < 4)
            break;
        // Reading u[i + 1] stays inside the string because u[i] is not the terminator. D83D DE00
        // gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
        if (high && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            c = utf8_of(0x10000 + (a - 0xD800) * 1024 + (u[i + 1] - 0xDC00));
            step = 2;
        } else if (a >= 0xD800 && a < 0xE000) {
            c = utf8_of(0xFFFD);
        } else {
            c = utf8_of(a);
        }
        // Stops instead of skipping, so a shorter character further on cannot fill the bytes this
        // one left free.
        if (limit >= 0 && used + (int64_t)c.size() > limit)
            break;
        used += c.size();
        out.push_back(c);
        i += step;
    }
    return out;
}

std::string digits_of(uint64_t v, char conversion)
{
    // Zero has no digits of its own. The model's minimum digit count supplies the "0", which is
    // how "%.0d" of 0 comes out empty.
    if (v == 0)
        return "";
    char text[32];
    const char *pattern = conversion == 'o'                        ? "%llo"
                          : conversion == 'X'                      ? "%llX"
                          : conversion == 'x' || conversion == 'p' ? "%llx"
                                                                   : "%llu";
    snprintf(text, sizeof text, pattern, (unsigned long long)v);
    return text;
}

// The model of the grammar: what the formatter produces for `format` with unlimited room.
model_output model(const char *format, arguments *args)
{
    model_output out;
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            out.add(std::string(1, *p++));
            continue;
        }
        p++;
        if (*p == '%') {
            out.add("%");
            p++;
            continue;
        }
        bool zero = false, left = false, plus = false, space = false, alt = false;
        for (;; p++) {
            if (*p == '0')
                zero = true;
            else if (*p == '-')
                left = true;
            else if (*p == '+')
                plus = true;
            else if (*p == ' ')
                space = true;
            else if (*p == '#')
                alt = true;
            else
                break;
        }
        int64_t width = 0;
        if (*p == '*') {
            p++;
            int32_t w = (int32_t)args->take(kind::integer);
            if (w < 0) {
                // A negative '*' width means left alignment by its magnitude. It is widened before
                // negation because -2147483648 has no positive counterpart in 32 bits.
                left = true;
                width = -(int64_t)w;
            } else {
                width = w;
            }
        } else {
            // Digits wrap modulo 2^32 and are then read as signed: 4294967298 acts as 2, and
            // 4294967295 as -1, which pads nothing and, unlike a negative '*', does not align
            // left.
            uint32_t w = 0;
            for (; *p >= '0' && *p <= '9'; p++)
                w = w * 10 + (*p - '0');
            width = (int32_t)w;
        }
        int64_t precision = -1;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                precision = (int32_t)args->take(kind::integer);
            } else {
                uint32_t v = 0;
                for (; *p >= '0' && *p <= '9'; p++)
                    v = v * 10 + (*p - '0');
                precision = (int32_t)v;
            }
            if (precision < 0)
                precision = -1;
        }
        std::string length;
        if (*p == 'h' || *p == 'l') {
            length += *p++;
            if (*p == length[0])
                length += *p++;
        }
        char conversion = *p;
        // The test for 0 has to come first, since strchr also finds the terminator of its set.
        // "%hlx" ends here too: 'l' does not double the 'h', so it is taken as the conversion.
        if (conversion == 0 || !strchr("cdiopsuxX", conversion))
            return out;
        p++;
        // Runs after a negative precision has become "absent", so "%08.*d" with -1 keeps its zero
        // padding while "%05.3d" loses it.
        if (left || precision >= 0)
            zero = false;

        std::string sign, prefix, content;
        int64_t body;
        std::vector<std::string> wide;
        bool is_wide = (conversion == 'c' || conversion == 's') && length == "l";
        if (conversion == 'c' || conversion == 's') {
            const char *null_text = precision >= 0 && precision < 6 ? "" : "(null)";
            if (conversion == 'c' && is_wide) {
                // The value is cut to 16 bits, so 0x7fff0041 prints as 'A'. A zero unit makes an
                // empty string, whereas plain "%c" of 0 yields one NUL byte.
                char16_t one[2] = {(char16_t)args->take(kind::integer), 0};
                wide = utf16_characters(one, -1);
            } else if (conversion == 'c') {
                content = std::string(1, (char)args->take(kind::integer));
            } else if (is_wide) {
                auto *u = (const char16_t *)(uintptr_t)args->take(kind::units);
                if (u)
                    wide = utf16_characters(u, precision);
                else
                    content = null_text;
            } else {
                auto *s = (const char *)(uintptr_t)args->take(kind::bytes);
                if (s)
                    content = precision >= 0 ? std::string(s, strnlen(s, precision)) : s;
                else
                    content = null_text;
            }
            // Width is measured in bytes, not characters, for both kinds of string.
            body = content.size();
            for (auto &c : wide)
                body += c.size();
            zero = false;
        } else {
            bool is_signed = conversion == 'd' || conversion == 'i';
            uint64_t v;
            if (conversion == 'p') {
                v = args->take(kind::pointer);
            } else if (length == "ll") {
                v = args->take(kind::wide_integer);
            } else {
                uint32_t w = (uint32_t)args->take(kind::integer);
                if (length == "hh")
                    v = is_signed ? (uint64_t)(int64_t)(int8_t)w : (uint8_t)w;
                else if (length == "h")
                    v = is_signed ? (uint64_t)(int64_t)(int16_t)w : (uint16_t)w;
                else
                    v = is_signed ? (uint64_t)(int64_t)(int32_t)w : w;
            }
            if (is_signed && (int64_t)v < 0) {
                sign = "-";
                // Negating as unsigned gives INT64_MIN its magnitude of 2^63 without signed
                // overflow.
                v = ~v + 1;
            } else if (is_signed && plus) {
                sign = "+";
            } else if (is_signed && space) {
                sign = " ";
            }
            content = digits_of(v, conversion);
            int64_t n = content.size();
            body = std::max<int64_t>(n, precision >= 0 ? precision : conversion == 'p' ? 8 : 1);
            // The extra zero is added just where precision has not already supplied one. For 8,
            // "%#o" goes from "10" to "010" while "%#.3o" stays "010"; for 0, "%#.0o" has an empty
            // body and becomes "0".
            if (alt && conversion == 'o' && body == n)
                body++;
            if (alt && (conversion == 'x' || conversion == 'X' || conversion == 'p') && body > 0)
                prefix = conversion == 'X' ? "0X" : "0x";
            // Zero padding widens the digit field instead of the pad, so the zeros land after sign
            // and prefix. "%#010x" of 0x1234 gets a body of 10 - 2 = 8 and prints 0x00001234.
            if (zero)
                body =
                    std::max<int64_t>(body, width - (int64_t)sign.size() - (int64_t)prefix.size());
        }
        int64_t pad = width - (int64_t)sign.size() - (int64_t)prefix.size() - body;
        if (!left)
            out.run(' ', pad);
        out.add(sign + prefix);
        int64_t shown = content.size();
        for (auto &c : wide)
            shown += c.size();
        out.run('0', body - shown);
        out.add(content);
        for (auto &c : wide)
            out.pieces.push_back({c, 1, c.size() > 1});
        if (left)
            out.run(' ', pad);
    }
    return out;
}

// What the buffer must hold after the formatter produced `out`; returns the full length.
uint64_t expected_buffer(const model_output &out, std::vector<char> *buffer)
{
    // Position advances by the full length of each piece even when it does not fit, so nothing
    // later slides into the gap. Bytes that are not written keep the caller's fill.
    uint64_t size = buffer->size(), position = 0;
    for (const piece &pc : out.pieces) {
        uint64_t length = pc.text.size() * pc.count;
        if (pc.whole) {
            // The strict comparison reserves a byte for the terminator. In a 6-byte buffer a
            // three-byte character at position 3 would end at 6, so a NUL goes to 3, the final NUL
            // to 5, and byte 4 keeps its fill.
            if (position + length < size)
                memcpy(buffer->data() + position, pc.text.data(), length);
            else if (position < size)
                (*buffer)[position] = 0;
        } else {
            for (uint64_t i = 0; i < length && position + i < size; i++)
                (*buffer)[position + i] = pc.text[i % pc.text.size()];
        }
        position += length;
    }
    if (size > 0)
        (*buffer)[std::min<uint64_t>(position, size - 1)] = 0;
    return position;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t buffer_size = data[0] | ((data[1] & 3) << 8);
    data += 2;
    size -= 2;
    const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
    size_t format_length = nul ? (size_t)(nul - data) : size;
    char *format = (char *)malloc(format_length + 1);  // exact size: no read past the NUL
    memcpy(format, data, format_length);
    format[format_length] = 0;
    // Without a NUL the whole input is format, and the slots and both strings are then empty.
    size_t rest = nul ? size - format_length - 1 : 0;
    const uint8_t *tail = data + (size - rest);

    arguments args;
    for (int i = 0; i < kSlots; i++) {
        args.slot[i] = 0;
        for (int b = 0; b < 8; b++)
            if ((size_t)(i * 8 + b) < rest)
                args.slot[i] |= (uint64_t)tail[i * 8 + b] << (8 * b);
    }
    size_t pool_offset = std::min<size_t>(rest, kSlots * 8);
    const uint8_t *pool = tail + pool_offset;
    size_t pool_size = rest - pool_offset;

    // Strings for s and ls, each in an exact-size block.
    size_t text_length = strnlen((const char *)pool, pool_size);
    char *text = (char *)malloc(text_length + 1);
    memcpy(text, pool, text_length);
    text[text_length] = 0;
    size_t unit_count = 0;
    // Both strings are cut from the same pool bytes. An odd last byte is left out of the UTF-16
    // one.
    while (unit_count < pool_size / 2 && (pool[2 * unit_count] | pool[2 * unit_count + 1]))
        unit_count++;
    auto *units = (char16_t *)malloc((unit_count + 1) * sizeof(char16_t));
    for (size_t i = 0; i < unit_count; i++)
        units[i] = (char16_t)(pool[2 * i] | (pool[2 * i + 1] << 8));
    units[unit_count] = 0;
    // Holds a valid pair, a lone low surrogate, one-byte and two-byte characters, and a high
    // surrogate directly before the terminator.
    static const char16_t fixed_units[] = {0xD83D, 0xDE00, 0xDC00, u'a', 0x00E9, 0xD800, 0};

    // Run the model once to learn the argument kinds, then point the string slots at strings.
    arguments probe = args;
    probe.probing = true;
    model(format, &probe);
    if (probe.overrun) {
        free(format);
        free(text);
        free(units);
        return 0;
    }
    for (int i = 0; i < probe.next; i++) {
        // The slot's own low bits pick the string: 0 is NULL, 1 a fixed string, 2 and 3 the string
        // made from the input.
        uint64_t choice = args.slot[i] & 3;
        if (probe.used[i] == kind::bytes)
            args.slot[i] = choice == 0 ? 0 : choice == 1 ? (uintptr_t) "(x)" : (uintptr_t)text;
        else if (probe.used[i] == kind::units)
            args.slot[i] = choice == 0   ? 0
                           : choice == 1 ? (uintptr_t)fixed_units
                                         : (uintptr_t)units;
    }
    // The model consumes a copy, so args keeps the patched slots for the real call.
    arguments replay = args;
    model_output out = model(format, &replay);

    std::vector<char> want(buffer_size, '#');
    uint64_t want_length = expected_buffer(out, &want);
    char *buffer = (char *)malloc(buffer_size ? buffer_size : 1);
    // With size 0 the formatter gets a null pointer, so any store would fault.
    char *block = buffer_size ? buffer : nullptr;
    memset(buffer, '#', buffer_size);
    const uint64_t *s = args.slot;
    uint32_t got =
        format_to_buffer_variadic(block, buffer_size, format, s[0], s[1], s[2], s[3], s[4], s[5],
                                  s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
    uint32_t want32 = want_length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)want_length;
    if (got != want32) {
        fprintf(stderr, "length %u, model %u, format \"%s\"\n", got, want32, format);
        abort();
    }
    // The comparison covers the whole buffer, so a stray write after the terminator is caught as
    // well as wrong text.
    if (buffer_size && memcmp(buffer, want.data(), buffer_size) != 0) {
        fprintf(stderr, "buffer differs from the model, format \"%s\"\n", format);
        abort();
    }
    free(buffer);
    free(format);
    free(text);
    free(units);
    return 0;
}
