// An A32 BL is 0xEB in its top byte (condition "always", opcode BL) with a signed word
// offset in the low 24 bits, relative to the instruction's address + 8.
#include "xz/xz_bcj_arm.h"

namespace xz {
namespace {

constexpr uint32_t kBlOpcode = 0xeb;

// A little-endian word of the output, converted when it is a BL.
inline uint32_t convert_word(uint32_t word, uint32_t pos)
{
    if ((word >> 24) != kBlOpcode)
        return word;
    const uint32_t offset = ((word << 2) - (pos + 8)) >> 2;
    return (kBlOpcode << 24) | (offset & 0xffffff);
}

inline uint32_t load_le32(const uint8_t *p)
{
    typedef uint32_t __attribute__((may_alias, aligned(4))) aligned_word;
    const uint32_t w = *(const aligned_word *)p;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(w);
#else
    return w;
#endif
}

inline void store_le32(uint8_t *p, uint32_t w)
{
    typedef uint32_t __attribute__((may_alias, aligned(4))) aligned_word;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    *(aligned_word *)p = w;
}

}  // namespace

void bcj_arm_decode(uint8_t *buf, size_t size, uint32_t pos)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (buf[i + 3] != kBlOpcode)
            continue;
        uint32_t target = ((uint32_t)buf[i + 2] << 16 | (uint32_t)buf[i + 1] << 8 | buf[i]) << 2;
        uint32_t offset = (target - (pos + (uint32_t)i + 8)) >> 2;
        buf[i] = (uint8_t)offset;
        buf[i + 1] = (uint8_t)(offset >> 8);
        buf[i + 2] = (uint8_t)(offset >> 16);
    }
}

#if !defined(__arm__)
// The ARM target has this loop in xz_bcj_arm_crc32.S.
uint32_t bcj_arm_decode_crc32(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc,
                              const uint32_t *t)
{
    // One base for each table keeps the eight lookups to a load each on ARM.
    const uint32_t *t0 = t, *t1 = t + 256, *t2 = t + 512, *t3 = t + 768;
    const uint32_t *t4 = t + 1024, *t5 = t + 1280, *t6 = t + 1536, *t7 = t + 1792;
    const uint32_t pos_of_buf = pos - (uint32_t)(uintptr_t)buf;
    crc = ~crc;
    for (uint8_t *end = buf + size; buf != end; buf += 8) {
        uint32_t a = load_le32(buf);
        uint32_t b = load_le32(buf + 4);
        // Stores only for the words that change: most of the output is left alone.
        if ((a >> 24) == kBlOpcode)
            store_le32(buf, a = convert_word(a, pos_of_buf + (uint32_t)(uintptr_t)buf));
        if ((b >> 24) == kBlOpcode)
            store_le32(buf + 4, b = convert_word(b, pos_of_buf + (uint32_t)(uintptr_t)buf + 4));
        a ^= crc;
        crc = t7[a & 0xff] ^ t6[(a >> 8) & 0xff] ^ t5[(a >> 16) & 0xff] ^ t4[a >> 24] ^
              t3[b & 0xff] ^ t2[(b >> 8) & 0xff] ^ t1[(b >> 16) & 0xff] ^ t0[b >> 24];
    }
    return ~crc;
}
#endif

}  // namespace xz
