// Reads an unsigned number from text, for the stub's option values.
#pragma once

#include <stdint.h>

// Reads digits of `base` from `text` (no leading space, no sign) and returns their value.
// Base 0 takes "0x" or "0X" followed by a hexadecimal digit as hexadecimal, a leading 0 as
// octal and anything else as decimal; base 16 also takes an optional "0x"/"0X" prefix; any
// base from 2 to 36 reads digits and letters. Other bases read nothing.
// `*end` (when `end` is not null) is set to the first character not taken: `text` itself,
// with the value 0, when no digit was read. A value above UINT64_MAX gives UINT64_MAX, and
// all its digits are still taken, so an oversized number never reads as a small one.
uint64_t parse_unsigned_number(const char *text, const char **end, unsigned base);
