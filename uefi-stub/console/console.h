// The stub's console output: levelled messages on the firmware's ConOut, UTF-8 text turned
// into the UTF-16 chunks that OutputString takes. Only valid while boot services run; the
// callers stop printing once ExitBootServices has succeeded.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Message level prefixes, to be joined with the text: KOVRA_LEVEL_ERROR "ERROR: ...\n".
// (Written as two literals: "\x013E..." would read as one hex escape.)
// clang-format off
#define KOVRA_LEVEL_ERROR "\x01" "3"
#define KOVRA_LEVEL_WARNING "\x01" "4"
#define KOVRA_LEVEL_INFO "\x01" "6"
#define KOVRA_LEVEL_DEBUG "\x01" "7"
#define KOVRA_LEVEL_NONE "\x01" "c"  // no level, printed without "EFI stub: "
// clang-format on

// Prints a message formatted as by format_to_buffer. A first byte 0x01 followed by a digit
// '0'..'7' gives the message that level: it prints only below print_threshold, after
// "EFI stub: ". 0x01 followed by 'c' drops the two bytes. Returns 0 when nothing was
// printed, the formatted length (0..255) when it printed whole, and -1 when it was cut at
// 255 bytes (then followed by "[Message truncated]\n").
int32_t print_levelled_message(const char *format, ...);

// Sends NUL-terminated UTF-8 text to the console with every line feed as CR LF. Invalid or
// overlong sequences pass byte by byte as the units 0x01..0xFF. Chunks hold at most 127 units.
void write_console_utf8(const char *text);

// Hands one NUL-terminated UTF-16 string to ConOut's OutputString; returns its status.
EFI_STATUS write_console_utf16(const CHAR16 *text);
