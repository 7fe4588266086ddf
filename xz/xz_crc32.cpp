// The CRC32 table and the byte-at-a-time update. The table sits in uninitialised data and is
// filled on every decode (the boot image clears it before use).
#include "xz/xz_crc32.h"

#include "xz/xz.h"

extern "C" {

uint32_t xz_crc32_table[256];

void xz_crc32_init(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
        xz_crc32_table[i] = r;
    }
}

}  // extern "C"

namespace xz {

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc)
{
    const uint32_t *table = xz_crc32_table;
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void crc32_make_slices(uint32_t *tables)
{
    for (uint32_t i = 0; i < 256; ++i)
        tables[i] = xz_crc32_table[i];
    for (uint32_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t prev = tables[(k - 1) * 256 + i];
            tables[k * 256 + i] = (prev >> 8) ^ xz_crc32_table[prev & 0xff];
        }
    }
}

uint32_t crc32_sliced(const uint8_t *data, size_t size, uint32_t crc, const uint32_t *t)
{
    // Word loads only from aligned addresses: the boot image may run with the MMU off.
    typedef uint32_t __attribute__((may_alias, aligned(4))) aligned_word;
    crc = ~crc;
    for (; size != 0 && ((uintptr_t)data & 3) != 0; --size, ++data)
        crc = t[(crc ^ *data) & 0xff] ^ (crc >> 8);
    for (; size >= 8; size -= 8, data += 8) {
        const uint32_t a = *(const aligned_word *)data ^ crc;
        const uint32_t b = *(const aligned_word *)(data + 4);
        crc = t[7 * 256 + (a & 0xff)] ^ t[6 * 256 + ((a >> 8) & 0xff)] ^
              t[5 * 256 + ((a >> 16) & 0xff)] ^ t[4 * 256 + (a >> 24)] ^ t[3 * 256 + (b & 0xff)] ^
              t[2 * 256 + ((b >> 8) & 0xff)] ^ t[1 * 256 + ((b >> 16) & 0xff)] ^ t[b >> 24];
    }
    for (; size != 0; --size, ++data)
        crc = t[(crc ^ *data) & 0xff] ^ (crc >> 8);
    return ~crc;
}

}  // namespace xz
