// Fuzzes write_console_utf8 (and the cut of print_levelled_message) against a model built on
// the table of well-formed UTF-8 byte sequences. The text sits at the end of an exact-size
// heap block, so reading past its NUL is an ASan report; every OutputString call must match
// the model's chunks of at most 127 units.
//
// Input: one control byte (bit 0: send the text through print_levelled_message as "%s"),
// then the text up to the first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/mock-firmware/mock_firmware.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// Length of the well-formed sequence at s (Unicode's table of well-formed byte sequences),
// or 0.
size_t well_formed_length(const uint8_t *s)
{
    auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
    uint8_t b0 = s[0];
    if (in(b0, 0xC2, 0xDF))
        return in(s[1], 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::vector<std::u16string> model_chunks(const std::string &text)
{
    std::vector<std::u16string> chunks;
    std::u16string chunk;
    const uint8_t *s = (const uint8_t *)text.c_str();
    size_t i = 0;
    while (s[i]) {
        size_t length = well_formed_length(s + i);
        if (s[i] == '\n')
            chunk += u'\r';
        if (length == 0) {
            chunk += (char16_t)s[i];
            i++;
        } else {
            uint32_t cp = s[i] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
            for (size_t j = 1; j < length; j++)
                cp = cp * 64 + (s[i + j] & 0x3F);
            if (cp >= 0x10000) {
                chunk += (char16_t)(0xD800 + (cp - 0x10000) / 1024);
                chunk += (char16_t)(0xDC00 + (cp - 0x10000) % 1024);
            } else {
                chunk += (char16_t)cp;
            }
            i += length;
        }
        if (chunk.size() >= 126 || s[i] == 0) {
            chunks.push_back(chunk);
            chunk.clear();
        }
    }
    return chunks;
}

void fail(const char *what, size_t length)
{
    fprintf(stderr, "%s (text of %zu bytes)\n", what, length);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool through_message = data[0] & 1;
    size_t length = strnlen((const char *)data + 1, size - 1);
    char *text = (char *)malloc(length + 1);
    memcpy(text, data + 1, length);
    text[length] = 0;

    static mock::Firmware *firmware = new mock::Firmware;  // one for the whole run
    firmware->clear_console();
    firmware->clear_calls();
    reset_stub_globals();
    saved_system_table = firmware->system_table();
    std::vector<std::u16string> want;
    if (through_message) {
        print_threshold = 7;
        int32_t result = print_levelled_message(KOVRA_LEVEL_ERROR "%s", text);
        want.push_back(u"EFI stub: ");
        for (auto &chunk : model_chunks(std::string(text, length > 255 ? 255 : length)))
            want.push_back(chunk);
        if (length > 255)
            want.push_back(u"[Message truncated]\r\n");
        if (result != (length > 255 ? -1 : (int32_t)length))
            fail("wrong result of print_levelled_message", length);
    } else {
        write_console_utf8(text);
        want = model_chunks(text);
    }
    const std::vector<std::u16string> &calls = firmware->console_strings();
    for (const auto &call : calls)
        if (call.empty() || call.size() > 127)
            fail("an OutputString call of 0 or more than 127 units", length);
    if (calls != want)
        fail("console output differs from the model", length);
    free(text);
    return 0;
}
