// The mode listing of "video=efifb:list" and the key wait, against the mock's console input
// and virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/graphics/graphics_mode_list.h"

namespace {

constexpr uint64_t kTenSeconds100ns = 100000000;

mock::GraphicsMode mode(uint32_t w, uint32_t h, EFI_GRAPHICS_PIXEL_FORMAT format,
                        EFI_PIXEL_BITMASK masks = {0, 0, 0, 0})
{
    mock::GraphicsMode m;
    m.width = w;
    m.height = h;
    m.format = format;
    m.masks = masks;
    return m;
}

const std::string kListingHead = "  * = current mode\r\n  - = unusable mode\r\n";
const std::string kListingTail = "\r\nPress any key to continue (or wait 10 seconds)\r\n";
const std::string kKeyError = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";

class GraphicsModeListTest : public StubTest {
protected:
    EFI_GRAPHICS_OUTPUT_PROTOCOL *one_mode_output()
    {
        return fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0)
            .protocol;
    }
    const std::string one_mode_listing = "Available graphics modes are 0-0\r\n" + kListingHead +
                                         "Mode   0 * : Resolution 800x600-rgb\r\n" + kListingTail;
};

TEST_F(GraphicsModeListTest, ListsEveryModeThatQueryModeDescribes)
{
    mock::GraphicsMode failing = mode(1, 1, PixelRedGreenBlueReserved8BitPerColor);
    failing.query_status = EFI_DEVICE_ERROR;
    std::vector<mock::GraphicsMode> modes = {
        mode(640, 480, PixelRedGreenBlueReserved8BitPerColor),
        mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
        mode(1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}),
        mode(320, 200, PixelBltOnly),
        mode(1280, 1024, 7),
        failing,
        mode(1600, 1200, PixelBitMask),  // no bits in any mask
    };
    for (int i = 0; i < 5; i++)
        modes.push_back(mode(100 + i, 100, PixelRedGreenBlueReserved8BitPerColor));
    const std::string expected = "Available graphics modes are 0-11\r\n" + kListingHead +
                                 "Mode   0   : Resolution 640x480-rgb\r\n"
                                 "Mode   1 * : Resolution 800x600-bgr\r\n"
                                 "Mode   2   : Resolution 1024x768-16\r\n"
                                 "Mode   3  -: Resolution 320x200-blt\r\n"
                                 "Mode   4  -: Resolution 1280x1024-xxx\r\n"
                                 "Mode   6   : Resolution 1600x1200-\r\n"
                                 "Mode   7   : Resolution 100x100-rgb\r\n"
                                 "Mode   8   : Resolution 101x100-rgb\r\n"
                                 "Mode   9   : Resolution 102x100-rgb\r\n"
                                 "Mode  10   : Resolution 103x100-rgb\r\n"
                                 "Mode  11   : Resolution 104x100-rgb\r\n" +
                                 kListingTail;

    mock::GraphicsOutput &gop = fw.add_graphics_output(modes, 1);
    // The lines carry no level: "quiet" does not hide them.
    for (int32_t threshold : {7, 4}) {
        SCOPED_TRACE(threshold);
        print_threshold = threshold;
        fw.clear_console();
        fw.clear_calls();
        fw.push_key(0, u'q');
        list_graphics_modes(gop.protocol);
        EXPECT_EQ(fw.console_text(), expected);
        EXPECT_EQ(fw.count("Gop.QueryMode"), 12u);
        EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
        EXPECT_EQ(fw.count("Stall"), 0u);
        EXPECT_EQ(gop.protocol->Mode->Mode, 1u);
        EXPECT_TRUE(fw.live_pool().empty());  // every mode record released
        EXPECT_EQ(fw.open_events(), 0u);
        EXPECT_TRUE(fw.misuse().empty());
    }
}

TEST_F(GraphicsModeListTest, WaitsTenSecondsWithoutAKeyAndSaysNothing)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = one_mode_output();
    uint64_t start = fw.now_100ns();
    list_graphics_modes(gop);
    EXPECT_EQ(fw.now_100ns() - start, kTenSeconds100ns);
    EXPECT_EQ(fw.console_text(), one_mode_listing);
    EXPECT_EQ(fw.count("Stall"), 0u);
}

TEST_F(GraphicsModeListTest, WithoutConsoleInputPrintsTheErrorAndStalls)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = one_mode_output();
    fw.system_table()->ConIn = nullptr;
    EFI_INPUT_KEY key;
    EXPECT_EQ(await_key_or_timeout(10000000, &key), EFI_UNSUPPORTED);
    list_graphics_modes(gop);
    EXPECT_EQ(fw.console_text(), one_mode_listing + kKeyError);
    ASSERT_EQ(fw.count("Stall"), 1u);
    EXPECT_EQ(fw.calls_of("Stall")[0].args, (std::vector<uint64_t>{10000000}));
    EXPECT_EQ(fw.count("CreateEvent"), 0u);
}

TEST_F(GraphicsModeListTest, KeyEndsTheWaitAtOnce)
{
    fw.push_key(0x17, u'k', 2000000);  // two seconds from now
    uint64_t start = fw.now_100ns();
    EFI_INPUT_KEY key = {0, 0};
    ASSERT_EQ(await_key_or_timeout(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'k');
    EXPECT_EQ(fw.now_100ns() - start, 20000000u);

    auto create = fw.calls_of("CreateEvent");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].args, (std::vector<uint64_t>{EVT_TIMER, 0, 0, 0}));
    auto timer = fw.calls_of("SetTimer");
    ASSERT_EQ(timer.size(), 1u);
    EXPECT_EQ(timer[0].args[1], TimerRelative);
    EXPECT_EQ(timer[0].args[2], kTenSeconds100ns);
    EXPECT_EQ(fw.calls_of("WaitForEvent").at(0).args, (std::vector<uint64_t>{2}));
    EXPECT_EQ(fw.calls_of("CloseEvent").at(0).args[0], timer[0].args[0]);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(GraphicsModeListTest, TimeoutWithoutAKey)
{
    EFI_INPUT_KEY key = {0, 0};
    EXPECT_EQ(await_key_or_timeout(3000000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.now_100ns(), 30000000u);
    EXPECT_EQ(fw.count("ConIn.ReadKeyStroke"), 0u);
    EXPECT_EQ(fw.open_events(), 0u);
}

// A key wait that fails: its status, the event closed when it was created, and in the listing
// the error line and the stall.
TEST_F(GraphicsModeListTest, FailingFirmwareCallsEndTheWait)
{
    struct row {
        const char *service;
        size_t closes;
    };
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = one_mode_output();
    for (const row &r : {row{"CreateEvent", 0}, row{"SetTimer", 1}, row{"WaitForEvent", 1},
                         row{"ConIn.ReadKeyStroke", 1}}) {
        SCOPED_TRACE(r.service);
        fw.clear_calls();
        fw.push_key(0, u'x');
        fw.fail(r.service, 1, EFI_DEVICE_ERROR);
        EFI_INPUT_KEY key;
        EXPECT_EQ(await_key_or_timeout(10000000, &key), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.count("CloseEvent"), r.closes);
        EXPECT_EQ(fw.open_events(), 0u);

        fw.clear_console();
        fw.clear_calls();
        fw.push_key(0, u'x');
        fw.fail(r.service, 1, EFI_DEVICE_ERROR);
        list_graphics_modes(gop);
        EXPECT_EQ(fw.console_text(), one_mode_listing + kKeyError);
        EXPECT_EQ(fw.count("Stall"), 1u);
        EXPECT_EQ(fw.open_events(), 0u);
        EXPECT_TRUE(fw.misuse().empty());
    }
}

}  // namespace
