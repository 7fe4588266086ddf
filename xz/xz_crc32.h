// CRC32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), the check of .xz headers, blocks
// and the index. The table is the one global of xz/; xz_crc32_init fills it.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" uint32_t xz_crc32_table[256];

namespace xz {

// Continues a CRC32 over `size` bytes; start with crc = 0.
uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc);

// The same eight bytes at a time, with eight tables built in caller-provided scratch
// memory (kCrc32SliceWords words, 4-byte aligned) by crc32_make_slices.
constexpr size_t kCrc32SliceWords = 8 * 256;
void crc32_make_slices(uint32_t *tables);
uint32_t crc32_sliced(const uint8_t *data, size_t size, uint32_t crc, const uint32_t *tables);

}  // namespace xz
