// The CRC32 table and the byte-at-a-time update. The table sits in uninitialised data and is
// filled on every decode (the boot image clears it before use).
#include "xz/xz_crc32.h"

#include "xz/xz.h"

extern "C" {

uint32_t xz_crc32_table[256];

void xz_crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    xz_crc32_table[i] = r;
  }
}

}  // extern "C"

namespace xz {

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc) {
  const uint32_t *table = xz_crc32_table;
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace xz
