// Console output of the UEFI stub, as the firmware's OutputString receives it call by call:
// levels and thresholds, "EFI stub: ", truncation, CR LF, chunking and UTF-8 decoding.
#include "uefi-stub/console/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/mock-firmware/stub_test.h"

namespace {

// Checks what the stub's print functions hand to OutputString, comparing the exact list of calls
// and not just the joined text, since chunk borders are part of the behaviour. Most tests walk a
// table: clear the mock's console, print one case, then compare the recorded calls and, for
// messages, the return value. The remaining tests cover the default threshold, injected console
// errors and a ConOut swapped in the middle of a run. The threshold and the system table pointer
// are globals shared with the code under test, so a case sets what it depends on before printing.
class UefiConsole : public StubTest {};

using calls = std::vector<std::u16string>;

// Widens byte by byte, which is right for ASCII only; where char is signed, bytes from 0x80 up
// would be sign-extended.
std::u16string units_of(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

TEST_F(UefiConsole, LevelledMessages)
{
    // The two lengths sit on either side of the limit: 255 bytes print whole, while 256 are cut to
    // 255 and return -1. Either way the text splits as 126 + 126 + 3, hence the final "mmm".
    const std::string long_255(255, 'm'), long_256(256, 'm');
    const struct {
        int32_t threshold;
        std::function<int32_t()> print;
        int32_t result;
        calls console;
    } cases[] = {
        {7,
         [] {
             // The result 57 counts the formatted text with its newline, but not the level bytes,
             // the "EFI stub: " prefix or the added CR.
             return print_levelled_message(
                 KOVRA_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                 1000);
         },
         57,
         {u"EFI stub: ", u"ERROR: Command line is too long: truncated to 1000 bytes\r\n"}},
        {7,
         [] {
             // A levelled message prints only when its level is below the threshold. At 7 a debug
             // message is dropped, giving 0 and no OutputString call; the next case raises the
             // threshold to 8 and it appears.
             return print_levelled_message(KOVRA_LEVEL_DEBUG
                                           "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                                           0x1000u, 0x2000u);
         },
         0,
         {}},
        {8,
         [] {
             return print_levelled_message(KOVRA_LEVEL_DEBUG
                                           "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                                           0x1000u, 0x2000u);
         },
         52,
         {u"EFI stub: ", u"DEBUG: image addr == 0x1000, reserve_addr == 0x2000\r\n"}},
        {10,
         [] { return print_levelled_message(KOVRA_LEVEL_DEBUG "DEBUG: x\n"); },
         9,
         {u"EFI stub: ", u"DEBUG: x\r\n"}},
        {4,
         [] { return print_levelled_message(KOVRA_LEVEL_INFO "Booting Kovra Kernel...\n"); },
         0,
         {}},
        {7,
         [] { return print_levelled_message(KOVRA_LEVEL_INFO "Booting Kovra Kernel...\n"); },
         24,
         {u"EFI stub: ", u"Booting Kovra Kernel...\r\n"}},
        {4, [] { return print_levelled_message(KOVRA_LEVEL_WARNING "WARNING: w\n"); }, 0, {}},
        {4,
         [] { return print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: e\n"); },
         9,
         {u"EFI stub: ", u"ERROR: e\r\n"}},
        {0,
         [] {
             // The literal is split because a hex escape takes in all hex digits that follow, so
             // "\x010" would be a single character. Level 0 is not below threshold 0, so nothing
             // prints.
             return print_levelled_message("\x01"
                                           "0zero");
         },
         0,
         {}},
        {1,
         [] {
             return print_levelled_message("\x01"
                                           "0zero");
         },
         4,
         {u"EFI stub: ", u"zero"}},
        {-1,
         [] {
             // A negative threshold silences even level 0, and the cases further down show the
             // same for text without a level.
             return print_levelled_message("\x01"
                                           "0zero");
         },
         0,
         {}},
        {4,
         [] { return print_levelled_message("Available graphics modes are 0-%u\n", 3u); },
         33,
         {u"Available graphics modes are 0-3\r\n"}},
        {10,
         [] { return print_levelled_message("Available graphics modes are 0-%u\n", 3u); },
         33,
         {u"Available graphics modes are 0-3\r\n"}},
        {-1,
         [] { return print_levelled_message("Available graphics modes are 0-%u\n", 3u); },
         0,
         {}},
        {7, [] { return print_levelled_message(KOVRA_LEVEL_NONE "more\n"); }, 5, {u"more\r\n"}},
        {-1, [] { return print_levelled_message(KOVRA_LEVEL_NONE "more\n"); }, 0, {}},
        {7,
         [] {
             // '8' is not accepted as a level, so both leading bytes remain text: 1 + 1 + 4 = 6,
             // with no prefix.
             return print_levelled_message("\x01"
                                           "8text");
         },
         6,
         {u"\x0001"
          u"8text"}},
        {7, [] { return print_levelled_message("\x01"); }, 1, {u"\x0001"}},
        {7, [] { return print_levelled_message(""); }, 0, {}},
        {7, [] { return print_levelled_message(KOVRA_LEVEL_ERROR); }, 0, {u"EFI stub: "}},
        {7,
         [&] { return print_levelled_message("%s", long_255.c_str()); },
         255,
         {units_of(long_255.substr(0, 126)), units_of(long_255.substr(126, 126)), u"mmm"}},
        {7,
         [&] { return print_levelled_message(KOVRA_LEVEL_ERROR "%s", long_256.c_str()); },
         -1,
         {u"EFI stub: ", units_of(long_256.substr(0, 126)), units_of(long_256.substr(126, 126)),
          u"mmm", u"[Message truncated]\r\n"}},
        // Text without a level prints from threshold 0 up, each kind of it.
        {0,
         [] { return print_levelled_message("Available graphics modes are 0-%u\n", 3u); },
         33,
         {u"Available graphics modes are 0-3\r\n"}},
        {0, [] { return print_levelled_message(KOVRA_LEVEL_NONE "more\n"); }, 5, {u"more\r\n"}},
        {0,
         [] {
             return print_levelled_message("\x01"
                                           "8text");
         },
         6,
         {u"\x0001"
          u"8text"}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        fw.clear_console();
        print_threshold = cases[i].threshold;
        // The print has to run before the console is read on the next line. The index in the
        // message is the only pointer to the failing table row.
        EXPECT_EQ(cases[i].print(), cases[i].result) << "case " << i;
        EXPECT_EQ(fw.console_strings(), cases[i].console) << "case " << i;
    }
}

// Sets no threshold itself, so it depends on the one in force after the fixture's setup, which
// must let info through and hold debug back.
TEST_F(UefiConsole, MessagesBeforeOptionsUseDefaultThreshold)
{
    EXPECT_EQ(print_levelled_message(KOVRA_LEVEL_DEBUG "DEBUG: hidden\n"), 0);
    EXPECT_EQ(print_levelled_message(KOVRA_LEVEL_INFO "shown\n"), 6);
    EXPECT_EQ(fw.console_strings(), (calls{u"EFI stub: ", u"shown\r\n"}));
}

TEST_F(UefiConsole, Utf8Decoding)
{
    // Outer braces list the calls and inner ones the units of a call. Well-formed sequences are
    // decoded, so F0 9F 98 80 gives the pair D83D DE00. A byte that starts no well-formed sequence
    // becomes one unit of the same value and decoding resumes at the very next byte, so C3 C3 A9
    // gives 00C3 and then 00E9. Each newline gains a CR even after an existing one, and empty text
    // makes no call.
    const struct {
        std::string text;
        calls console;
    } cases[] = {
        {"a\nb", {u"a\r\nb"}},
        {"\r\n", {u"\r\r\n"}},
        {"\n\n", {u"\r\n\r\n"}},
        {"", {}},
        {"\xF0\x9F\x98\x80", {{0xD83D, 0xDE00}}},
        {"\xF4\x8F\xBF\xBF", {{0xDBFF, 0xDFFF}}},
        {"\xC3\xA9\xE2\x82\xAC", {{0x00E9, 0x20AC}}},
        {"\xC3\x28", {{0x00C3, 0x0028}}},
        {"\xE0\x80\x80", {{0x00E0, 0x0080, 0x0080}}},                      // overlong
        {"\xC1\xBF", {{0x00C1, 0x00BF}}},                                  // overlong
        {"\xF0\x8F\xBF\xBF", {{0x00F0, 0x008F, 0x00BF, 0x00BF}}},          // overlong
        {"\xED\xA0\x80", {{0x00ED, 0x00A0, 0x0080}}},                      // surrogate
        {"\xED\xBF\xBF\xEE\x80\x80", {{0x00ED, 0x00BF, 0x00BF, 0xE000}}},  // last surrogate, next
        {"\xF4\x90\x80\x80", {{0x00F4, 0x0090, 0x0080, 0x0080}}},          // above U+10FFFF
        {"\xC3", {{0x00C3}}},
        {"\xE2\x82", {{0x00E2, 0x0082}}},
        {"\xF8\x88\x80\x80\x80", {{0x00F8, 0x0088, 0x0080, 0x0080, 0x0080}}},
        {"\xFF\x80", {{0x00FF, 0x0080}}},
        {"\xC3\xC3\xA9", {{0x00C3, 0x00E9}}},  // a valid sequence after a bad lead
        {"\xE2\n\x82", {{0x00E2, u'\r', u'\n', 0x0082}}},
        {"\x01\x7F", {{0x0001, 0x007F}}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        fw.clear_console();
        write_console_utf8(cases[i].text.c_str());
        EXPECT_EQ(fw.console_strings(), cases[i].console) << "case " << i;
    }
}

// A chunk is sent once it holds at least 126 units. One step adds at most two, a CR LF or a
// surrogate pair, so a chunk of 125 can grow to 127 and neither pair is ever split. With 126 units
// already there, the chunk goes out first and the pair opens the next one. Exactly 126 characters
// give one call, with no empty call after it.
TEST_F(UefiConsole, Chunks)
{
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::u16string pair = {0xD83D, 0xDE00};
    const struct {
        std::string text;
        std::vector<size_t> sizes;  // units per OutputString call
        // Contents of the final call; sizes alone would not show that a pair arrived whole.
        std::u16string last;
    } cases[] = {
        {std::string(300, 'x'), {126, 126, 48}, std::u16string(48, u'x')},
        {std::string(125, 'x') + "\n", {127}, std::u16string(125, u'x') + u"\r\n"},
        {std::string(126, 'x') + "\n", {126, 2}, u"\r\n"},
        {std::string(125, 'x') + smile, {127}, std::u16string(125, u'x') + pair},
        {std::string(126, 'x') + smile, {126, 2}, pair},
        {std::string(124, 'x') + "\xC3\x28\xC3", {126, 1}, u"\x00C3"},
        {std::string(126, 'x'), {126}, std::u16string(126, u'x')},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        fw.clear_console();
        write_console_utf8(cases[i].text.c_str());
        std::vector<size_t> sizes;
        for (const auto &call : fw.console_strings())
            sizes.push_back(call.size());
        EXPECT_EQ(sizes, cases[i].sizes) << "case " << i;
        // Fatal, unlike the other checks, because back() on an empty vector is undefined.
        ASSERT_FALSE(fw.console_strings().empty());
        EXPECT_EQ(fw.console_strings().back(), cases[i].last) << "case " << i;
    }
}

TEST_F(UefiConsole, Utf16PassesStatusAndPrintingIgnoresIt)
{
    // Makes the next OutputString call fail. The mock does not record its text, so "lost" is
    // absent from the list below.
    fw.fail("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(write_console_utf16(u"lost"), EFI_DEVICE_ERROR);
    EXPECT_EQ(write_console_utf16(u"one"), EFI_SUCCESS);
    // a console error loses that text silently; the message still reports its length
    fw.fail("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
    // The injected error hits the "EFI stub: " call, yet the message text still follows and the
    // result is its full length, 11.
    EXPECT_EQ(print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: two\n"), 11);
    EXPECT_EQ(fw.console_strings(), (calls{u"one", u"ERROR: two\r\n"}));
    // Failed calls count as well: "lost", "one", the prefix and the message text make 4.
    EXPECT_EQ(fw.count("ConOut.OutputString"), 4u);
}

// At namespace scope because the lambda that fills it must convert to a plain function pointer and
// so cannot capture.
std::vector<std::u16string> other_console;

TEST_F(UefiConsole, ConOutIsReadFromTheSystemTableOnEveryCall)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *firmware_console = saved_system_table->ConOut;
    // A copy with only OutputString replaced, so text sent through it bypasses the mock's record.
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL other = *firmware_console;
    other.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
        EXPECT_EQ(self, saved_system_table->ConOut);  // This is the ConOut called
        other_console.push_back(text);
        return EFI_SUCCESS;
    };
    write_console_utf8("a");
    saved_system_table->ConOut = &other;
    write_console_utf8("b");
    // Put back before the test ends, since other is a local and the system table must not keep its
    // address.
    saved_system_table->ConOut = firmware_console;
    write_console_utf8("c");
    // "b" missing here and present in the other list shows that the pointer is read again for each
    // print, not cached from the first.
    EXPECT_EQ(fw.console_strings(), (calls{u"a", u"c"}));
    EXPECT_EQ(other_console, (calls{u"b"}));
}

}  // namespace
