// Grammar of the framebuffer items: "mode=N", "WxH[-rgb|-bgr|-DEPTH]", "auto", "list".
// An item that matches no form, or fails half-way, leaves graphics_request untouched.
#include "uefi-stub/options/video_options.h"

#include <stdint.h>

#include "lib/parse_number.h"
#include "lib/string_routines.h"
#include "uefi-stub/road/stub_globals.h"

bool matches_prefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

static bool ends_item(char c) { return c == '\0' || c == ','; }

static bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

static uint32_t read_number(const char **cursor, unsigned base)
{
    const char *end = nullptr;
    uint64_t value = parse_unsigned_number(*cursor, &end, base);
    *cursor = end;
    return static_cast<uint32_t>(value);
}

static bool parse_mode_item(const char **cursor)
{
    if (!matches_prefix(*cursor, "mode="))
        return false;
    const char *p = *cursor + strlen("mode=");
    uint32_t mode = read_number(&p, 0);
    if (!ends_item(*p))
        return false;
    graphics_request.kind = kGraphicsRequestMode;
    graphics_request.mode_or_width = mode;
    *cursor = p;
    return true;
}

static bool parse_resolution_item(const char **cursor)
{
    const char *p = *cursor;
    if (!is_decimal_digit(*p))
        return false;
    uint32_t width = read_number(&p, 10);
    if (*p != 'x' || !is_decimal_digit(p[1]))
        return false;
    p++;
    uint32_t height = read_number(&p, 10);

    int32_t pixel_format = -1;
    uint8_t depth = 0;
    if (*p == '-') {
        p++;
        if (matches_prefix(p, "rgb")) {
            pixel_format = 0;
            p += 3;
        } else if (matches_prefix(p, "bgr")) {
            pixel_format = 1;
            p += 3;
        } else if (is_decimal_digit(*p)) {
            depth = static_cast<uint8_t>(read_number(&p, 10));
        } else {
            return false;
        }
    }
    if (!ends_item(*p))
        return false;
    graphics_request.kind = kGraphicsRequestResolution;
    graphics_request.mode_or_width = width;
    graphics_request.height = height;
    graphics_request.pixel_format = pixel_format;
    graphics_request.depth = depth;
    *cursor = p;
    return true;
}

static bool parse_word_item(const char **cursor, const char *word, uint32_t kind)
{
    size_t length = strlen(word);
    if (strncmp(*cursor, word, length) != 0 || !ends_item((*cursor)[length]))
        return false;
    graphics_request.kind = kind;
    *cursor += length;
    return true;
}

void parse_framebuffer_options(const char *text)
{
    const char *p = text;
    while (*p != '\0') {
        if (!parse_mode_item(&p) && !parse_resolution_item(&p) &&
            !parse_word_item(&p, "auto", kGraphicsRequestAuto) &&
            !parse_word_item(&p, "list", kGraphicsRequestList)) {
            while (!ends_item(*p))
                p++;
        }
        if (*p == ',')
            p++;
    }
}
