// The character class table against a model of ISO-8859-1 written from its definition,
// and its ASCII half against the host's C-locale classification.
#include "lib/character_class.h"

#include <gtest/gtest.h>

#include <ctype.h>

namespace {

// Builds the expected bits for one code from range tests alone, never reading the table under
// test, so a wrong table entry cannot hide in the expectation.
uint8_t model(unsigned c)
{
    // 0xd7 and 0xf7 are the multiplication and division signs, which sit among the accented
    // letters; they are left out here and counted as punctuation below.
    const bool latin_upper = c >= 0xc0 && c <= 0xde && c != 0xd7;
    const bool latin_lower = c >= 0xdf && c != 0xf7;
    uint8_t bits = 0;
    if ((c >= 'A' && c <= 'Z') || latin_upper)
        bits |= kCharacterUpper;
    if ((c >= 'a' && c <= 'z') || latin_lower)
        bits |= kCharacterLower;
    if (c >= '0' && c <= '9')
        bits |= kCharacterDigit;
    if (c <= 0x1f || c == 0x7f)
        bits |= kCharacterControl;
    // The ASCII part reads the letter and digit bits set above, so it must come after them: '_'
    // (0x5f) has none of them and becomes punctuation, 'A' does not.
    if ((c > 0x20 && c < 0x7f && !(bits & (kCharacterUpper | kCharacterLower | kCharacterDigit))) ||
        (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        bits |= kCharacterPunct;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
        bits |= kCharacterSpace;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        bits |= kCharacterHexLetter;
    if (c == 0x20 || c == 0xa0)
        bits |= kCharacterHardSpace;
    return bits;
}

TEST(LibCharacterClass, MatchesModelForEveryByte)
{
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(character_class_table[c], model(c)) << std::hex << c;
    // The codes 0x80 to 0x9f carry no class at all, not even control.
    for (unsigned c = 0x80; c <= 0x9f; ++c)
        EXPECT_EQ(character_class_table[c], 0) << std::hex << c;
}

TEST(LibCharacterClass, AsciiHalfMatchesHostCLocale)
{
    for (int c = 0; c < 128; ++c) {
        // The host functions promise only nonzero for a match, so both sides are reduced to 0 or 1
        // with !!.
        const uint8_t bits = character_class_table[c];
        EXPECT_EQ(!!(bits & kCharacterUpper), !!isupper(c)) << c;
        EXPECT_EQ(!!(bits & kCharacterLower), !!islower(c)) << c;
        EXPECT_EQ(!!(bits & kCharacterDigit), !!isdigit(c)) << c;
        EXPECT_EQ(!!(bits & kCharacterControl), !!iscntrl(c)) << c;
        EXPECT_EQ(!!(bits & kCharacterPunct), !!ispunct(c)) << c;
        EXPECT_EQ(!!(bits & kCharacterSpace), !!isspace(c)) << c;
        EXPECT_EQ(!!(bits & (kCharacterDigit | kCharacterHexLetter)), !!isxdigit(c)) << c;
        EXPECT_EQ(character_has_class(static_cast<char>(c), kCharacterDigit), !!isdigit(c)) << c;
    }
}

}  // namespace
