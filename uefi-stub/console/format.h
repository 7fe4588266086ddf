// Bounded printf-style formatter of the UEFI stub. Every console message and the UTF-16 to
// UTF-8 conversion of the load options go through it. It never divides (the stub has no
// divide instruction and must not pull in run-time helpers) and touches no global.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Expands `format` into `buffer`, storing nothing at or beyond `size` and leaving a NUL-
// terminated result whenever `size` is not 0. Returns the length of the complete output
// (NUL not counted), so a result >= size means the output was cut. Lengths that do not fit
// in 32 bits are reported as 0xffffffff.
//
// Conversions: c d i o p s u x X, flags " #+-0", width and precision as digits or '*',
// lengths h hh l ll ("l" is 32 bits, "ll" 64), "ls"/"lc" for UTF-16 sources (output as
// UTF-8). Any other conversion byte ends the output.
uint32_t format_to_buffer(char *buffer, uint32_t size, const char *format, va_list arguments);

// The same, with the arguments given directly.
uint32_t format_to_buffer_variadic(char *buffer, uint32_t size, const char *format, ...);

// Reads a width or precision at `*cursor`: decimal digits (modulo 2^32), or '*' for the next
// int argument, or nothing (0, cursor unchanged).
int32_t read_width_field(const char **cursor, va_list *arguments);

// Stores `value` (0..9999) as exactly four decimal digits in the bytes just before `end`.
void emit_four_digits(char *end, uint32_t value);

// Stores `value` mod 10000 as four digits before `end`; returns `value` div 10000. Exact for
// every value below 1,128,869,999.
uint32_t emit_low_four_digits(char *end, uint32_t value);
