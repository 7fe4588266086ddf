// A file of decoder cases (made by make_cases.py) and the loop that decodes them; the target
// and the host print the same lines for the same file.
//   "XZCASES1", count (le32), then per case: out_size (le32), in_size (le32), the stream,
//   zero padding to 4 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes after out_size that must keep their fill.
constexpr size_t kCaseGuardBytes = 64;

// The CRC32 of p[0, n), sharing no code or table with the decoder's.
uint32_t reference_crc32(const uint8_t *p, size_t n);
bool is_case_file(const uint8_t *file, size_t size);
// `out` is 4-byte aligned and holds out_size + kCaseGuardBytes + 4 for every case;
// `place_input` gives the stream where the decoder reads it. False on a malformed file.
bool run_cases(const uint8_t *file, size_t size, uint8_t *out, size_t out_capacity,
               const uint8_t *(*place_input)(const uint8_t *stream, size_t size),
               void (*print)(const char *line));
