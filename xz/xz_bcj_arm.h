// The ARM branch converter (filter 0x07): BL instructions hold absolute targets in the
// stream; decoding turns them back into PC-relative offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xz {

// Converts the complete 4-byte words of buf[0, size) in place; `pos` is the position of
// buf[0] in the filtered data plus the filter's start offset, a multiple of 4.
void bcj_arm_decode(uint8_t *buf, size_t size, uint32_t pos);

// The same over a 4-byte-aligned buf whose size is a multiple of 8, word by word, and the
// CRC32 of the converted bytes in the same pass (continued from crc, with the tables of
// crc32_make_slices): the output is read once for both.
uint32_t bcj_arm_decode_crc32(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc,
                              const uint32_t *tables);

}  // namespace xz
