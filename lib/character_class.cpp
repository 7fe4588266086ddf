// The character class table: constant data, indexed by the byte value.
#include "lib/character_class.h"

namespace {
constexpr uint8_t U = kCharacterUpper, L = kCharacterLower, D = kCharacterDigit,
                  C = kCharacterControl, P = kCharacterPunct, S = kCharacterSpace,
                  X = kCharacterHexLetter, H = kCharacterHardSpace;
}  // namespace

const uint8_t character_class_table[256] = {
    C,     C,     C,     C,     C,     C,     C,     C,
    C,     C | S, C | S, C | S, C | S, C | S, C,     C,  // 0x00
    C,     C,     C,     C,     C,     C,     C,     C,
    C,     C,     C,     C,     C,     C,     C,     C,  // 0x10
    S | H, P,     P,     P,     P,     P,     P,     P,
    P,     P,     P,     P,     P,     P,     P,     P,  // 0x20
    D,     D,     D,     D,     D,     D,     D,     D,
    D,     D,     P,     P,     P,     P,     P,     P,  // 0x30
    P,     U | X, U | X, U | X, U | X, U | X, U | X, U,
    U,     U,     U,     U,     U,     U,     U,     U,  // 0x40
    U,     U,     U,     U,     U,     U,     U,     U,
    U,     U,     U,     P,     P,     P,     P,     P,  // 0x50
    P,     L | X, L | X, L | X, L | X, L | X, L | X, L,
    L,     L,     L,     L,     L,     L,     L,     L,  // 0x60
    L,     L,     L,     L,     L,     L,     L,     L,
    L,     L,     L,     P,     P,     P,     P,     C,  // 0x70
    0,     0,     0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,     0,  // 0x80
    0,     0,     0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,     0,  // 0x90
    S | H, P,     P,     P,     P,     P,     P,     P,
    P,     P,     P,     P,     P,     P,     P,     P,  // 0xa0
    P,     P,     P,     P,     P,     P,     P,     P,
    P,     P,     P,     P,     P,     P,     P,     P,  // 0xb0
    U,     U,     U,     U,     U,     U,     U,     U,
    U,     U,     U,     U,     U,     U,     U,     U,  // 0xc0
    U,     U,     U,     U,     U,     U,     U,     P,
    U,     U,     U,     U,     U,     U,     U,     L,  // 0xd0
    L,     L,     L,     L,     L,     L,     L,     L,
    L,     L,     L,     L,     L,     L,     L,     L,  // 0xe0
    L,     L,     L,     L,     L,     L,     L,     P,
    L,     L,     L,     L,     L,     L,     L,     L,  // 0xf0
};
