// The items of "video=efifb:..." and what they leave in graphics_request.
#include <gtest/gtest.h>

#include <string.h>

#include "uefi-stub/options/video_options.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

struct request_fields {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
    bool operator==(const request_fields &) const = default;
};

std::ostream &operator<<(std::ostream &out, const request_fields &r)
{
    return out << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", "
               << r.pixel_format << ", " << unsigned{r.depth} << '}';
}

request_fields parse_from_zero(const char *text)
{
    memset(&graphics_request, 0, sizeof graphics_request);
    parse_framebuffer_options(text);
    return {graphics_request.kind, graphics_request.mode_or_width, graphics_request.height,
            graphics_request.pixel_format, graphics_request.depth};
}

constexpr uint32_t kNone = 0, kMode = 1, kResolution = 2, kAuto = 3, kList = 4;

TEST(ParseFramebufferOptions, ReadsEachForm)
{
    struct {
        const char *text;
        request_fields expected;
    } const cases[] = {
        {"", {kNone, 0, 0, 0, 0}},
        {"mode=2", {kMode, 2, 0, 0, 0}},
        {"mode=0x10", {kMode, 16, 0, 0, 0}},
        {"mode=010", {kMode, 8, 0, 0, 0}},
        {"mode=", {kMode, 0, 0, 0, 0}},
        {"auto", {kAuto, 0, 0, 0, 0}},
        {"list", {kList, 0, 0, 0, 0}},
        {"1024x768", {kResolution, 1024, 768, -1, 0}},
        {"1024x768-rgb", {kResolution, 1024, 768, 0, 0}},
        {"1024x768-bgr", {kResolution, 1024, 768, 1, 0}},
        {"1024x768-24", {kResolution, 1024, 768, -1, 24}},
        {"1024x768-0", {kResolution, 1024, 768, -1, 0}},
        {"1024x768-300", {kResolution, 1024, 768, -1, 44}},
        // Later items override earlier ones; fields the kind does not read may stay.
        {"auto,mode=2", {kMode, 2, 0, 0, 0}},
        {"mode=2,auto", {kAuto, 2, 0, 0, 0}},
        {"800x600,list", {kList, 800, 600, -1, 0}},
        {"mode=,auto", {kAuto, 0, 0, 0, 0}},
        {",,auto", {kAuto, 0, 0, 0, 0}},
        {"bogus,mode=3,,x", {kMode, 3, 0, 0, 0}},
        // Items that match no form leave the request alone.
        {"mode=08", {kNone, 0, 0, 0, 0}},
        {"mode=7q", {kNone, 0, 0, 0, 0}},
        {"1024X768", {kNone, 0, 0, 0, 0}},
        {"800x600-", {kNone, 0, 0, 0, 0}},
        {"800x", {kNone, 0, 0, 0, 0}},
        {"1024x768-rgbx", {kNone, 0, 0, 0, 0}},
        {"1024x768-24x", {kNone, 0, 0, 0, 0}},
        {"autox", {kNone, 0, 0, 0, 0}},
        {"AUTO", {kNone, 0, 0, 0, 0}},
        {"Mode=1", {kNone, 0, 0, 0, 0}},
        {"mode=1x", {kNone, 0, 0, 0, 0}},
        {"mode=4,1024X768,listing", {kMode, 4, 0, 0, 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_from_zero(c.text), c.expected) << "text: " << c.text;
}

TEST(ParseFramebufferOptions, KeepsEarlierRequestAcrossIgnoredItems)
{
    parse_from_zero("640x480-bgr");
    parse_framebuffer_options("mode=9z,autox");
    EXPECT_EQ(graphics_request.kind, kResolution);
    EXPECT_EQ(graphics_request.pixel_format, 1);
}

TEST(MatchesPrefix, ComparesOnlyThePrefixLength)
{
    EXPECT_TRUE(matches_prefix("efifb:auto", "efifb:"));
    EXPECT_TRUE(matches_prefix("efifb:", "efifb:"));
    EXPECT_TRUE(matches_prefix("anything", ""));
    EXPECT_FALSE(matches_prefix("efifb", "efifb:"));
    EXPECT_FALSE(matches_prefix("EFIFB:", "efifb:"));
}

}  // namespace
