// Load options to command line, and the options the stub reads from it.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/uefi-stub/options/options_fixture.h"
#include "uefi-stub/options/command_line.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

const std::string kTooLong = "EFI stub: ERROR: Command line is too long: truncated to ";

struct convert_case {
    const char *what;
    std::u16string units;
    std::string line;     // what the buffer holds
    uint32_t size;        // what is reported
    std::string console;  // what the console receives
};

class CommandLineTest : public options_fixture {
protected:
    // Converts the units as load options of exactly byte_count bytes, with no NUL unit after.
    char *convert(const std::u16string &units, uint32_t byte_count, uint32_t *size)
    {
        options_.assign(units.begin(), units.end());
        EFI_LOADED_IMAGE_PROTOCOL image = {};
        image.LoadOptions = options_.empty() ? nullptr : options_.data();
        image.LoadOptionsSize = byte_count;
        return convert_load_options_to_utf8(&image, size);
    }

    std::vector<char16_t> options_;
};

std::u16string repeat(char16_t unit, size_t count) { return std::u16string(count, unit); }

TEST_F(CommandLineTest, ConvertsLoadOptions)
{
    const std::string cut_at_0 = kTooLong + "0 bytes\r\n";
    const convert_case cases[] = {
        {"plain", u"quiet root=/dev/vda", "quiet root=/dev/vda", 20, ""},
        {"quotes stay", u"a=\"b c\"", "a=\"b c\"", 8, ""},
        {"line feed ends", u"a b\nnoinitrd", "a b", 4, ""},
        {"NUL unit ends", std::u16string(u"ab\0cd", 5), "ab", 3, ""},
        {"two-byte", u"\u00e9", "\xc3\xa9", 3, ""},
        {"three-byte", u"\u20ac", "\xe2\x82\xac", 4, ""},
        {"pair", u"x\U0001F600", "x\xf0\x9f\x98\x80", 6, ""},
        {"lone low surrogate", u"\xdc00x", "\xef\xbf\xbdx", 5, ""},
        {"lone high surrogate", u"\xd800x", "\xef\xbf\xbdx", 5, ""},
        {"high surrogate as the last unit", u"a\xd800", "a", 2, ""},
        // Counted, but the formatter does not write it: the size is 3 too large.
        {"lone high surrogate before NUL", std::u16string(u"a\xd800\0", 3), "a", 5, ""},
        {"lone high surrogate before LF", u"a\xd800\nb", "a", 5, ""},
        {"lone high surrogate before the cut", u"aaaaa\xd800 " + repeat(u'b', 1100), "aaaaa", 9,
         kTooLong + "8 bytes\r\n"},
        {"1023 bytes pass", repeat(u'a', 1023), std::string(1023, 'a'), 1024, ""},
        {"1024 without blank", repeat(u'a', 1024), "", 1, cut_at_0},
        {"U+00A0 is no cut point", repeat(u'a', 1000) + u"\u00a0" + repeat(u'b', 30), "", 1,
         cut_at_0},
        {"cut before last blank",
         repeat(u'a', 500) + u" " + repeat(u'b', 499) + u" " + repeat(u'c', 100),
         std::string(500, 'a') + " " + std::string(499, 'b'), 1001, kTooLong + "1000 bytes\r\n"},
        {"blank in quotes is no cut point",
         u"k=v \"" + repeat(u'a', 500) + u" " + repeat(u'a', 600) + u"\"", "k=v", 4,
         kTooLong + "3 bytes\r\n"},
        {"blank as the 1024th byte", repeat(u'a', 1023) + u" b", std::string(1023, 'a'), 1024,
         kTooLong + "1023 bytes\r\n"},
        {"wide character crosses the limit",
         repeat(u'a', 10) + u"\t" + repeat(u'a', 1011) + u"\u00e9", std::string(10, 'a'), 11,
         kTooLong + "10 bytes\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        uint32_t size = 0;
        char *line = convert(c.units, static_cast<uint32_t>(c.units.size() * 2), &size);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), c.line);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(console_output(), c.console);
        EXPECT_EQ(calls("AllocatePool"),
                  (std::vector<firmware_call>{{"AllocatePool", EfiLoaderData, c.size}}));
        free_pool(line);
    }
}

TEST_F(CommandLineTest, EmptyOrOddLoadOptions)
{
    struct {
        const char *what;
        std::u16string units;
        uint32_t bytes;
        std::string line;
    } const cases[] = {
        {"no options", u"", 0, ""},
        {"one byte", u"a", 1, ""},
        {"odd size drops the last byte", u"abc", 5, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        uint32_t size = 0;
        char *line = convert(c.units, c.bytes, &size);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), c.line);
        EXPECT_EQ(size, c.line.size() + 1);
        free_pool(line);
    }
}

TEST_F(CommandLineTest, ConversionWithoutPoolMemoryGivesNull)
{
    fail_allocate_pool(1, EFI_OUT_OF_RESOURCES);
    uint32_t size = 77;
    EXPECT_EQ(convert(u"quiet", 10, &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(live_pool_blocks(), 0);
    EXPECT_EQ(console_output(), "");
}

struct option_state {
    int32_t threshold = 7;
    uint8_t nokaslr = 1, noinitrd = 0, novamap = 0, pci_dma = 0, nochunk = 0, soft_off = 0;
    uint32_t video_kind = 0;
    bool operator==(const option_state &) const = default;
};

std::ostream &operator<<(std::ostream &out, const option_state &s)
{
    return out << "{threshold " << s.threshold << " nokaslr " << +s.nokaslr << " noinitrd "
               << +s.noinitrd << " novamap " << +s.novamap << " pci_dma " << +s.pci_dma
               << " nochunk " << +s.nochunk << " soft_off " << +s.soft_off << " video "
               << s.video_kind << '}';
}

void load_options(const option_state &s)
{
    print_threshold = s.threshold;
    nokaslr_flag = s.nokaslr;
    noinitrd_flag = s.noinitrd;
    novamap_flag = s.novamap;
    pci_dma_quiesce_flag = s.pci_dma;
    nochunk_flag = s.nochunk;
    soft_reserve_off_flag = s.soft_off;
    memset(&graphics_request, 0, sizeof graphics_request);
    graphics_request.kind = s.video_kind;
}

option_state current_options()
{
    return {print_threshold,      nokaslr_flag, noinitrd_flag,         novamap_flag,
            pci_dma_quiesce_flag, nochunk_flag, soft_reserve_off_flag, graphics_request.kind};
}

option_state with(void (*change)(option_state &))
{
    option_state s;
    change(s);
    return s;
}

TEST_F(CommandLineTest, AppliesOptions)
{
    const option_state defaults;
    option_state all_set = defaults;
    all_set.novamap = all_set.nochunk = all_set.soft_off = all_set.pci_dma = 1;
    option_state no_kaslr = defaults;
    no_kaslr.nokaslr = 0;

    struct {
        const char *line;
        option_state before;
        option_state after;
    } const cases[] = {
        {"", defaults, defaults},
        {" \t  ", defaults, defaults},
        {"quiet", defaults, with([](option_state &s) { s.threshold = 4; })},
        {"quiet=0", defaults, with([](option_state &s) { s.threshold = 4; })},
        {"Quiet QUIET", defaults, defaults},
        {"nokaslr", no_kaslr, defaults},
        {"nokaslr=no", no_kaslr, defaults},
        {"noinitrd", defaults, with([](option_state &s) { s.noinitrd = 1; })},
        {"-- noinitrd", defaults, defaults},
        {"--=1 noinitrd", defaults, with([](option_state &s) { s.noinitrd = 1; })},
        {"root=/dev/vda console=ttyAMA0 noinitrd", defaults,
         with([](option_state &s) { s.noinitrd = 1; })},
        {"efi=novamap,nochunk", defaults, with([](option_state &s) { s.novamap = s.nochunk = 1; })},
        {"efi=novamap efi=debug", defaults, with([](option_state &s) { s.threshold = 10; })},
        {"efi=debug quiet", defaults, with([](option_state &s) { s.threshold = 4; })},
        {"quiet efi=debug", defaults, with([](option_state &s) { s.threshold = 10; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults, defaults},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults, defaults},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", defaults,
         with([](option_state &s) { s.pci_dma = 1; })},
        {"efi=novamapx,nochunky", defaults, defaults},
        // Every list resets novamap, nochunk and soft reservation; no value changes nothing.
        {"efi=", all_set, with([](option_state &s) { s.pci_dma = 1; })},
        {"efi", all_set, all_set},
        {"\"efi=novamap\"", defaults, with([](option_state &s) { s.novamap = 1; })},
        {"efi=\"novamap,debug\"", defaults, with([](option_state &s) {
             s.novamap = 1;
             s.threshold = 10;
         })},
        {"video=efifb:auto", defaults, with([](option_state &s) { s.video_kind = 3; })},
        {"video=efifb:", defaults, defaults},
        {"video=efifb", defaults, defaults},
        {"video=vesafb:auto video", defaults, defaults},
        {"video=efifb:mode=1 video=efifb:list", defaults,
         with([](option_state &s) { s.video_kind = 4; })},
        // U+00E0 is 0xc3 0xa0 in the line, and 0xa0 ends an unquoted token.
        {"x\xc3\xa0quiet", defaults, with([](option_state &s) { s.threshold = 4; })},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        reset_firmware();
        load_options(c.before);
        std::string line = c.line;
        EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_options(), c.after);
        EXPECT_EQ(line, c.line);  // tokenised in a private copy
        // The copy holds the whole line and is released again.
        EXPECT_EQ(calls("AllocatePool"),
                  (std::vector<firmware_call>{{"AllocatePool", EfiLoaderData, line.size() + 1}}));
        EXPECT_EQ(live_pool_blocks(), 0);
        EXPECT_EQ(console_output(), "");
    }
}

TEST_F(CommandLineTest, ReadsOnlyTheFirst1023Bytes)
{
    struct {
        size_t padding;
        int32_t threshold;
    } const cases[] = {{1017, 4}, {1018, 7}};  // " quiet" ends at byte 1023 or 1024
    for (const auto &c : cases) {
        reset_firmware();
        load_options({});
        std::string line = std::string(c.padding, 'x') + " quiet";
        EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(print_threshold, c.threshold) << c.padding;
    }
}

TEST_F(CommandLineTest, NullLineDoesNothing)
{
    load_options({});
    EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current_options(), option_state{});
    EXPECT_EQ(pool_allocations_made(), 0);
}

TEST_F(CommandLineTest, NoPoolForTheCopyAppliesNothing)
{
    load_options({});
    fail_allocate_pool(1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(apply_command_line_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), option_state{});
    EXPECT_EQ(live_pool_blocks(), 0);
}

TEST_F(CommandLineTest, RefusedReleaseOfTheCopyIsNotAFailure)
{
    load_options({});
    fail_call("FreePool", 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(apply_command_line_options("quiet noinitrd"), EFI_SUCCESS);
    EXPECT_EQ(current_options(), with([](option_state &s) {
                  s.threshold = 4;
                  s.noinitrd = 1;
              }));
    EXPECT_EQ(calls("FreePool").size(), 1u);  // one attempt: the copy
    EXPECT_EQ(live_pool_blocks(), 1);
    EXPECT_EQ(console_output(), "");
}

}  // namespace
