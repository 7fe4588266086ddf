// ISO-8859-1 character classes, one bit each, shared by the number reader and the stub's
// command-line parser. The bytes 0x80 to 0x9f have no class.
#pragma once

#include <stdint.h>

enum character_class_bit : uint8_t {
    kCharacterUpper = 0x01,      // upper-case letter
    kCharacterLower = 0x02,      // lower-case letter
    kCharacterDigit = 0x04,      // decimal digit
    kCharacterControl = 0x08,    // 0x00 to 0x1f, 0x7f
    kCharacterPunct = 0x10,      // punctuation
    kCharacterSpace = 0x20,      // white space: 0x09 to 0x0d, 0x20, 0xa0
    kCharacterHexLetter = 0x40,  // A to F, a to f
    kCharacterHardSpace = 0x80,  // 0x20, 0xa0
};

// Hidden: the UEFI stub reads it before any global offset table fix-up, so the code must
// reach it PC-relatively.
extern __attribute__((visibility("hidden"))) const uint8_t character_class_table[256];

// True when `c` has any of the class bits in `classes`.
inline bool character_has_class(char c, uint8_t classes)
{
    return (character_class_table[static_cast<unsigned char>(c)] & classes) != 0;
}
