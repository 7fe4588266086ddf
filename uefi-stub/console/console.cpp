// Levelled messages and the UTF-8 to UTF-16 console path of the UEFI stub. Buffers live on
// the caller's stack: printing never allocates, and a long text reaches OutputString in
// chunks of at most 127 units.
#include "uefi-stub/console/console.h"

#include <stdarg.h>

#include "uefi-stub/console/format.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint32_t kMessageBufferSize = 256;
constexpr uint32_t kChunkUnits = 130;      // 127 units at most, then the 0 unit
constexpr uint32_t kChunkSendAfter = 125;  // more units than this: send the chunk

constexpr char kLevelMarker = 0x01;

uint32_t leading_ones(uint8_t byte)
{
    uint32_t count = 0;
    while (count < 8 && (byte & (0x80u >> count)))
        count++;
    return count;
}

// Decodes the sequence of `length` bytes at `text` (its lead byte has `length` leading ones).
// Returns the code point, or -1 when the sequence is cut, overlong, a surrogate or above
// U+10FFFF. Stops at the first byte that does not continue it, so it never passes a NUL.
int32_t decode_utf8_sequence(const uint8_t *text, uint32_t length)
{
    uint32_t code_point = text[0] & (0xFFu >> length);
    for (uint32_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return -1;
        code_point = (code_point << 6) | (text[i] & 0x3F);
    }
    uint32_t shortest = 1 + (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
    if (code_point >= 0x110000 || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        shortest != length)
        return -1;
    return (int32_t)code_point;
}

}  // namespace

EFI_STATUS write_console_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = saved_system_table->ConOut;
    return console->OutputString(console, text);
}

void write_console_utf8(const char *text)
{
    CHAR16 units[kChunkUnits];
    uint32_t fill = 0;
    const uint8_t *p = (const uint8_t *)text;
    while (*p != 0) {
        if (*p == '\n')
            units[fill++] = u'\r';
        uint32_t length = leading_ones(*p);
        int32_t code_point = -1;
        if (length >= 2 && length <= 4)
            code_point = decode_utf8_sequence(p, length);
        if (code_point < 0) {
            units[fill++] = *p++;
        } else if (code_point < 0x10000) {
            units[fill++] = (CHAR16)code_point;
            p += length;
        } else {
            units[fill++] = (CHAR16)(0xD800 + ((code_point - 0x10000) >> 10));
            units[fill++] = (CHAR16)(0xDC00 + (code_point & 0x3FF));
            p += length;
        }
        if (fill > kChunkSendAfter || *p == 0) {
            units[fill] = 0;
            write_console_utf16(units);
            fill = 0;
        }
    }
}

int32_t print_levelled_message(const char *format, ...)
{
    int32_t threshold = print_threshold;
    const char *text = format;
    bool levelled = false;
    if (format[0] == kLevelMarker) {
        char kind = format[1];
        if (kind >= '0' && kind <= '7') {
            if (kind - '0' >= threshold)
                return 0;
            levelled = true;
            text += 2;
        } else if (kind == 'c') {
            text += 2;
        }
    }
    if (!levelled && threshold < 0)
        return 0;
    if (levelled)
        write_console_utf8("EFI stub: ");

    char message[kMessageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    uint32_t length = format_to_buffer(message, kMessageBufferSize, text, arguments);
    va_end(arguments);
    write_console_utf8(message);
    if (length > kMessageBufferSize - 1) {
        write_console_utf8("[Message truncated]\n");
        return -1;
    }
    return (int32_t)length;
}
