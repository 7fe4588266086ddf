// Mode choice for the framebuffer request, against the mock firmware's graphics output.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi-stub/options/options_fixture.h"
#include "uefi-stub/graphics/graphics_mode_choice.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr EFI_PIXEL_BITMASK kNoMasks = {0, 0, 0, 0};
constexpr EFI_PIXEL_BITMASK kRgb565 = {0xf800, 0x07e0, 0x001f, 0};

mock::GraphicsMode rgb(uint32_t w, uint32_t h)
{
    return {w, h, PixelRedGreenBlueReserved8BitPerColor, kNoMasks};
}
mock::GraphicsMode bgr(uint32_t w, uint32_t h)
{
    return {w, h, PixelBlueGreenRedReserved8BitPerColor, kNoMasks};
}
mock::GraphicsMode bitmask(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK m)
{
    return {w, h, PixelBitMask, m};
}
mock::GraphicsMode blt_only(uint32_t w, uint32_t h) { return {w, h, PixelBltOnly, kNoMasks}; }
mock::GraphicsMode failing(uint32_t w, uint32_t h)
{
    mock::GraphicsMode m = rgb(w, h);
    m.query_status = EFI_DEVICE_ERROR;
    return m;
}

// Mode information comes from the mock's QueryMode as pool records, so one that is not
// released shows in the pool accounting.
class GraphicsModeChoiceTest : public options_fixture {
protected:
    void set_modes(std::vector<mock::GraphicsMode> modes, uint32_t current)
    {
        gop_ = fw().add_graphics_output(std::move(modes), current).protocol;
    }

    uint32_t choose() { return choose_graphics_mode(gop_); }

    std::vector<uint64_t> queried() const
    {
        std::vector<uint64_t> modes;
        for (const auto &call : calls("Gop.QueryMode"))
            modes.push_back(call.a);
        return modes;
    }

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop_ = nullptr;
};

void request_mode(uint32_t n)
{
    memset(&graphics_request, 0, sizeof graphics_request);
    graphics_request.kind = kGraphicsRequestMode;
    graphics_request.mode_or_width = n;
}

void request_kind(uint32_t kind)
{
    memset(&graphics_request, 0, sizeof graphics_request);
    graphics_request.kind = kind;
}

const std::string kInvalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
const std::string kNoInfo = "EFI stub: ERROR: Couldn't get mode information\r\n";
const std::string kBadFormat = "EFI stub: ERROR: Invalid PixelFormat\r\n";
const std::string kNotFound = "EFI stub: ERROR: Couldn't find requested mode\r\n";

TEST_F(GraphicsModeChoiceTest, NoRequestKeepsTheCurrentMode)
{
    for (uint32_t kind : {kGraphicsRequestNone, kGraphicsRequestList, 5u}) {
        reset_firmware();
        set_modes({rgb(640, 480), rgb(1920, 1080), rgb(800, 600)}, 2);
        request_kind(kind);
        EXPECT_EQ(choose(), 2u) << kind;
        EXPECT_TRUE(queried().empty());
    }
}

TEST_F(GraphicsModeChoiceTest, ModeNumber)
{
    const std::vector<mock::GraphicsMode> modes = {
        rgb(640, 480), failing(800, 600), blt_only(1024, 768), bitmask(1280, 1024, kRgb565)};
    struct {
        uint32_t requested;
        uint32_t chosen;
        std::string console;
        std::vector<uint64_t> queried;
    } const cases[] = {
        {3, 3, "", {}},  // the current mode needs no query
        {0, 0, "", {0}},      {4, 3, kInvalid, {}},    {0xffffffff, 3, kInvalid, {}},
        {1, 3, kNoInfo, {1}}, {2, 3, kBadFormat, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        reset_firmware();
        set_modes(modes, 3);  // every fallback is the current mode, not mode 0
        request_mode(c.requested);
        EXPECT_EQ(choose(), c.chosen);
        EXPECT_EQ(console_output(), c.console);
        EXPECT_EQ(queried(), c.queried);
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

TEST_F(GraphicsModeChoiceTest, Resolution)
{
    struct {
        const char *what;
        std::vector<mock::GraphicsMode> modes;
        uint32_t current;
        graphics_request_record request;
        uint32_t chosen;
        std::string console;
    } const cases[] = {
        {"current wins over a lower match",
         {rgb(800, 600), rgb(1024, 768), rgb(800, 600)},
         2,
         {2, 800, 600, -1, 0},
         2,
         ""},
        {"first ascending match",
         {rgb(640, 480), rgb(800, 600), bgr(800, 600)},
         0,
         {2, 800, 600, -1, 0},
         1,
         ""},
        {"pixel format",
         {rgb(640, 480), rgb(800, 600), bgr(800, 600)},
         0,
         {2, 800, 600, 1, 0},
         2,
         ""},
        {"depth",
         {rgb(640, 480), bitmask(800, 600, kRgb565), rgb(800, 600)},
         0,
         {2, 800, 600, -1, 32},
         2,
         ""},
        {"bitmask depth",
         {rgb(640, 480), rgb(800, 600), bitmask(800, 600, kRgb565)},
         0,
         {2, 800, 600, -1, 16},
         2,
         ""},
        {"skips unusable and failing",
         {rgb(640, 480), blt_only(800, 600), failing(800, 600), rgb(800, 600)},
         0,
         {2, 800, 600, -1, 0},
         3,
         ""},
        {"none matches",
         {rgb(640, 480), blt_only(800, 600), rgb(320, 200)},
         2,
         {2, 800, 600, -1, 0},
         2,
         kNotFound},
        {"height must match",
         {rgb(640, 480), rgb(800, 480), rgb(320, 200)},
         2,
         {2, 800, 600, -1, 0},
         2,
         kNotFound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_modes(c.modes, c.current);
        graphics_request = c.request;
        EXPECT_EQ(choose(), c.chosen);
        EXPECT_EQ(console_output(), c.console);
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

TEST_F(GraphicsModeChoiceTest, LargestMode)
{
    struct {
        const char *what;
        std::vector<mock::GraphicsMode> modes;
        uint32_t current;
        uint32_t chosen;
    } const cases[] = {
        {"larger area", {rgb(640, 480), rgb(1920, 1080), rgb(1280, 1024)}, 0, 1},
        {"larger area beats larger depth", {rgb(640, 480), bitmask(1920, 1080, kRgb565)}, 0, 1},
        {"equal area, larger depth", {bitmask(800, 600, kRgb565), rgb(600, 800)}, 0, 1},
        {"full tie keeps the current mode", {rgb(800, 600), rgb(640, 480), rgb(800, 600)}, 2, 2},
        {"full tie among others keeps the lower",
         {rgb(640, 480), rgb(800, 600), rgb(800, 600)},
         0,
         1},
        {"skips unusable and failing",
         {rgb(640, 480), blt_only(1920, 1080), failing(1920, 1080), rgb(800, 600)},
         0,
         3},
        {"current is largest", {rgb(640, 480), rgb(1920, 1080)}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        set_modes(c.modes, c.current);
        request_kind(kGraphicsRequestAuto);
        EXPECT_EQ(choose(), c.chosen);
        EXPECT_EQ(console_output(), "");
        EXPECT_EQ(live_pool_blocks(), 0);
    }
}

TEST(ComputeBitsPerPixel, CountsTheMaskSpan)
{
    struct {
        int32_t format;
        EFI_PIXEL_BITMASK masks;
        uint8_t bits;
    } const cases[] = {
        {0, kNoMasks, 32},
        {1, kRgb565, 32},
        {3, kNoMasks, 32},
        {2, kRgb565, 16},
        {2, kNoMasks, 0},
        {2, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 32},
        {2, {0x00f00000, 0, 0x0000000f, 0}, 24},  // a span, gaps included
        {2, {0, 0, 0, 0x80000000}, 1},
        {2, {0x3ff00000, 0x000ffc00, 0x000003ff, 0}, 30},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compute_bits_per_pixel(c.format, c.masks), c.bits)
            << c.format << " " << std::hex << c.masks.RedMask;
}

}  // namespace
