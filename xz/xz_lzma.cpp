// LZMA decoding for LZMA2 chunks, written for single-call use: the range decoder lives in
// locals, the output buffer is the dictionary, and the input bound is tested once per symbol
// (the chunk's last bytes are decoded from a zero-padded copy, see lzma_decoder::tail).
#include "xz/xz_lzma.h"

#include "xz/xz_env.h"

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {
namespace {

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr uint32_t kMoveBits = 5;

constexpr uint32_t kStates = 12;
constexpr uint32_t kPosStatesMax = 16;
constexpr uint32_t kLiteralStates = 7;  // states below this: the previous symbol was a literal

// One length coder: choice bits, then low/mid trees per position state, then the high tree.
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLow = 2;
constexpr uint32_t kLenMid = kLenLow + kPosStatesMax * 8;
constexpr uint32_t kLenHigh = kLenMid + kPosStatesMax * 8;
constexpr uint32_t kLenCoderSize = kLenHigh + 256;

constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = kIsMatch + kStates * kPosStatesMax;
constexpr uint32_t kIsRep0 = kIsRep + kStates;
constexpr uint32_t kIsRep1 = kIsRep0 + kStates;
constexpr uint32_t kIsRep2 = kIsRep1 + kStates;
constexpr uint32_t kIsRep0Long = kIsRep2 + kStates;
constexpr uint32_t kDistSlot = kIsRep0Long + kStates * kPosStatesMax;
constexpr uint32_t kDistSpecial = kDistSlot + 4 * 64;  // reverse trees of slots 4..13
constexpr uint32_t kDistAlign = kDistSpecial + 114;
constexpr uint32_t kMatchLen = kDistAlign + 16;
constexpr uint32_t kRepLen = kMatchLen + kLenCoderSize;
constexpr uint32_t kLiteral = kRepLen + kLenCoderSize;
static_assert(kLiteral == kLzmaFixedProbs);

struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
};

XZ_INLINE void normalize(range_decoder &rc)
{
    if (rc.range < kTop) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in++;
    }
}

XZ_INLINE uint32_t decode_bit(range_decoder &rc, uint16_t *p)
{
    normalize(rc);
    uint32_t prob = *p;
    uint32_t bound = (rc.range >> kProbBits) * prob;
    if (rc.code < bound) {
        rc.range = bound;
        *p = (uint16_t)(prob + ((kProbOne - prob) >> kMoveBits));
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    *p = (uint16_t)(prob - (prob >> kMoveBits));
    return 1;
}

template <uint32_t kBits>
XZ_INLINE uint32_t decode_tree(range_decoder &rc, uint16_t *probs)
{
    uint32_t sym = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kBits; ++i)
        sym = (sym << 1) | decode_bit(rc, probs + sym);
    return sym - (1u << kBits);
}

// The low `bits` bits of m, mirrored.
XZ_INLINE uint32_t reverse_low_bits(uint32_t m, uint32_t bits)
{
#if defined(__arm__)
    asm("rbit %0, %1" : "=r"(m) : "r"(m));  // ARMv6T2 and later
    return m >> (32 - bits);
#else
    uint32_t sym = 0;
    for (uint32_t i = 0; i < bits; ++i, m >>= 1)
        sym = (sym << 1) | (m & 1);
    return sym;
#endif
}

// `bits` >= 1. The tree index alone is kept while decoding (it holds the bits, first one
// highest), which leaves the registers to the range decoder.
XZ_INLINE uint32_t decode_reverse_tree(range_decoder &rc, uint16_t *probs, uint32_t bits)
{
    const uint32_t end = 1u << bits;
    uint32_t m = 1;
    do
        m = (m << 1) | decode_bit(rc, probs + m);
    while (m < end);
    return reverse_low_bits(m, bits);
}

// Bits with probability one half; `bits` >= 1.
XZ_INLINE uint32_t decode_direct(range_decoder &rc, uint32_t bits)
{
    uint32_t result = 0;
    do {
        normalize(rc);
        rc.range >>= 1;
        rc.code -= rc.range;
        uint32_t mask = 0u - (rc.code >> 31);  // all ones: the bit is 0, undo the subtraction
        rc.code += rc.range & mask;
        result = (result << 1) + (mask + 1);
    } while (--bits != 0);
    return result;
}

XZ_INLINE uint32_t decode_length(range_decoder &rc, uint16_t *probs, uint32_t pos_state)
{
    if (decode_bit(rc, probs + kLenChoice) == 0)
        return 2 + decode_tree<3>(rc, probs + kLenLow + pos_state * 8);
    if (decode_bit(rc, probs + kLenChoice2) == 0)
        return 10 + decode_tree<3>(rc, probs + kLenMid + pos_state * 8);
    return 18 + decode_tree<8>(rc, probs + kLenHigh);
}

XZ_INLINE uint32_t decode_distance(range_decoder &rc, uint16_t *probs, uint32_t len)
{
    uint32_t len_state = len - 2 < 3 ? len - 2 : 3;
    uint32_t slot = decode_tree<6>(rc, probs + kDistSlot + len_state * 64);
    if (slot < 4)
        return slot;
    uint32_t direct = (slot >> 1) - 1;
    uint32_t dist = (2 | (slot & 1)) << direct;
    if (slot < 14)
        return dist + decode_reverse_tree(rc, probs + kDistSpecial + dist - slot - 1, direct);
    dist += decode_direct(rc, direct - 4) << 4;
    return dist + decode_reverse_tree(rc, probs + kDistAlign, 4);
}

// Eight bytes that may overlap nothing. Word access where the processor allows unaligned
// access; on the target (-mno-unaligned-access: the MMU may be off) single bytes, unrolled,
// since the compiler would otherwise call memcpy for each eight.
XZ_INLINE void copy8(uint8_t *dst, const uint8_t *src)
{
#if defined(__arm__) && !defined(__ARM_FEATURE_UNALIGNED)
    const uint8_t b0 = src[0], b1 = src[1], b2 = src[2], b3 = src[3];
    const uint8_t b4 = src[4], b5 = src[5], b6 = src[6], b7 = src[7];
    dst[0] = b0, dst[1] = b1, dst[2] = b2, dst[3] = b3;
    dst[4] = b4, dst[5] = b5, dst[6] = b6, dst[7] = b7;
#else
    __builtin_memcpy(dst, src, 8);
#endif
}

XZ_INLINE void copy_match(uint8_t *out, uint32_t dist, uint32_t len, uint8_t *out_end)
{
    const uint8_t *src = out - dist - 1;
    uint8_t *end = out + len;
    // Eight bytes at a time when the source is at least eight back (a distance of one is a
    // run, copied from a pattern); the last step may run up to 7 bytes past `end` but stays
    // inside the chunk, whose later symbols overwrite them.
    if ((size_t)(out_end - end) >= 8) {
        // Source and destination equally aligned (a distance that is a multiple of 4, as
        // most in A32 code are): whole words once the destination is aligned.
        if (((dist + 1) & 3) == 0) {
            typedef uint32_t __attribute__((may_alias, aligned(4))) aligned_word;
            // At most 3 bytes to align, and one word more than needed: 5 past `end` at most.
            while (((uintptr_t)out & 3) != 0)
                *out++ = *src++;
            do {
                *(aligned_word *)out = *(const aligned_word *)src;
                out += 4;
                src += 4;
            } while (out < end);
            return;
        }
        if (dist >= 7) {
            do {
                copy8(out, src);
                out += 8;
                src += 8;
            } while (out < end);
            return;
        }
        if (dist == 0) {
            uint8_t pattern[8];
            for (int i = 0; i < 8; ++i)
                pattern[i] = out[-1];
            do {
                copy8(out, pattern);
                out += 8;
            } while (out < end);
            return;
        }
    }
    do
        *out++ = *src++;
    while (out < end);
}

}  // namespace

bool lzma_reserve_probs(lzma_decoder *d, size_t bytes)
{
    if (bytes <= d->probs_bytes)
        return true;
    size_t size = bytes > kLzmaMinProbBytes ? bytes : kLzmaMinProbBytes;
    if (d->probs != nullptr)
        size = kLzmaProbCount * sizeof(uint16_t);
    void *block = xz_env_allocate(size);
    if (block == nullptr)
        return false;
    xz_env_release(d->probs);
    d->probs = (uint16_t *)block;
    d->probs_bytes = size;
    return true;
}

void lzma_release_probs(lzma_decoder *d)
{
    xz_env_release(d->probs);
    d->probs = nullptr;
    d->probs_bytes = 0;
}

xz_ret lzma_set_properties(lzma_decoder *d, uint8_t props)
{
    if (props >= 9 * 5 * 5)
        return XZ_DATA_ERROR;
    uint32_t pb = 0;
    while (props >= 45)
        props = (uint8_t)(props - 45), ++pb;
    uint32_t lp = 0;
    while (props >= 9)
        props = (uint8_t)(props - 9), ++lp;
    uint32_t lc = props;
    if (lc + lp > kLzmaMaxLcLp)
        return XZ_DATA_ERROR;
    if (!lzma_reserve_probs(d, lzma_prob_count(lc + lp) * sizeof(uint16_t)))
        return XZ_MEM_ERROR;
    d->lc = lc;
    d->lp_mask = (1u << lp) - 1;
    d->pb_mask = (1u << pb) - 1;
    return XZ_OK;
}

void lzma_reset_state(lzma_decoder *d)
{
    uint32_t lclp = d->lc;
    for (uint32_t m = d->lp_mask; m != 0; m >>= 1)
        ++lclp;
    uint32_t count = lzma_prob_count(lclp);
    for (uint32_t i = 0; i < count; ++i)
        d->probs[i] = kProbOne / 2;
    d->state = 0;
    d->rep0 = d->rep1 = d->rep2 = d->rep3 = 0;
}

xz_ret lzma_decode_chunk(lzma_decoder *d, const uint8_t *in, size_t in_size, uint8_t *dict,
                         uint8_t *out, uint8_t *out_end)
{
    if (in_size < 5 || in[0] != 0)
        return XZ_DATA_ERROR;
    range_decoder rc;
    rc.range = 0xffffffffu;
    rc.code = (uint32_t)in[1] << 24 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 8 | in[4];
    rc.in = in + 5;
    const uint8_t *const in_end = in + in_size;
    // A symbol that starts before `limit` reads nothing past in_end.
    const uint8_t *limit = (in_size - 5 > kLzmaInputMargin) ? in_end - kLzmaInputMargin : rc.in;
    bool in_tail = false;
    size_t tail_size = 0;

    uint16_t *const probs = d->probs;
    const uint32_t lc_shift = 8 - d->lc;
    const uint32_t lp_mask = d->lp_mask;
    const uint32_t pb_mask = d->pb_mask;
    uint32_t state = d->state;
    uint32_t rep0 = d->rep0;  // rep1..rep3 stay in memory: rarely used, registers are few

    while (out < out_end) {
        if (rc.in >= limit) {
            if (in_tail)
                return XZ_DATA_ERROR;  // read past the chunk
            tail_size = (size_t)(in_end - rc.in);
            __builtin_memcpy(d->tail, rc.in, tail_size);
            __builtin_memset(d->tail + tail_size, 0, sizeof(d->tail) - tail_size);
            rc.in = d->tail;
            limit = d->tail + tail_size + 1;
            in_tail = true;
        }
        const uint32_t pos = (uint32_t)(out - dict);
        const uint32_t pos_state = pos & pb_mask;
        if (decode_bit(rc, probs + kIsMatch + (state << 4) + pos_state) == 0) {
            uint32_t prev = out != dict ? out[-1] : 0;
            uint16_t *lit =
                probs + kLiteral + 0x300 * ((((pos & lp_mask) << 8) | prev) >> lc_shift);
            uint32_t sym;
            if (state < kLiteralStates) {
                sym = decode_tree<8>(rc, lit);
            } else {
                // rep0 is valid here: a match set this state and checked it.
                uint32_t match_byte = out[-(ptrdiff_t)rep0 - 1];
                sym = 1;
#if defined(__arm__)
                // While the bits agree with the byte at rep0 each has its own probabilities
                // (0x100 more for a match bit of 1); from the first that differs on, the rest
                // is a plain literal. Fewer live values than below: no spills on ARM.
                uint16_t *const matched = lit + 0x100;
                do {
                    match_byte <<= 1;
                    sym = (sym << 1) | decode_bit(rc, matched + (match_byte & 0x100) + sym);
                    if (((sym << 8) ^ match_byte) & 0x100)
                        break;
                } while (sym < 0x100);
                while (sym < 0x100)
                    sym = (sym << 1) | decode_bit(rc, lit + sym);
#else
                // The same without a data-dependent branch, which the host predicts badly:
                // `offs` drops to 0 at the first difference.
                uint32_t offs = 0x100;
                do {
                    match_byte <<= 1;
                    uint32_t match_bit = match_byte & offs;
                    uint32_t bit = decode_bit(rc, lit + offs + match_bit + sym);
                    sym = (sym << 1) | bit;
                    offs &= match_bit ^ (bit - 1);
                } while (sym < 0x100);
#endif
            }
            *out++ = (uint8_t)sym;
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            continue;
        }
        uint32_t len;
        if (decode_bit(rc, probs + kIsRep + state) == 0) {
            len = decode_length(rc, probs + kMatchLen, pos_state);
            state = state < kLiteralStates ? 7 : 10;
            uint32_t dist = decode_distance(rc, probs, len);
            d->rep3 = d->rep2;
            d->rep2 = d->rep1;
            d->rep1 = rep0;
            rep0 = dist;
        } else {
            if (decode_bit(rc, probs + kIsRep0 + state) == 0) {
                if (decode_bit(rc, probs + kIsRep0Long + (state << 4) + pos_state) == 0) {
                    if (rep0 >= pos)
                        return XZ_DATA_ERROR;
                    state = state < kLiteralStates ? 9 : 11;
                    *out = out[-(ptrdiff_t)rep0 - 1];
                    ++out;
                    continue;
                }
            } else {
                uint32_t dist;
                if (decode_bit(rc, probs + kIsRep1 + state) == 0) {
                    dist = d->rep1;
                } else {
                    if (decode_bit(rc, probs + kIsRep2 + state) == 0) {
                        dist = d->rep2;
                    } else {
                        dist = d->rep3;
                        d->rep3 = d->rep2;
                    }
                    d->rep2 = d->rep1;
                }
                d->rep1 = rep0;
                rep0 = dist;
            }
            len = decode_length(rc, probs + kRepLen, pos_state);
            state = state < kLiteralStates ? 8 : 11;
        }
        if (rep0 >= (size_t)(out - dict) || len > (size_t)(out_end - out))
            return XZ_DATA_ERROR;
        copy_match(out, rep0, len, out_end);
        out += len;
    }
    normalize(rc);
    const uint8_t *consumed_end = in_tail ? d->tail + tail_size : in_end;
    if (rc.in != consumed_end || rc.code != 0)
        return XZ_DATA_ERROR;
    d->state = state;
    d->rep0 = rep0;
    return XZ_OK;
}

}  // namespace xz
