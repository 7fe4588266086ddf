// The LZMA decoder behind LZMA2: range decoder, literal/match/rep coding and the adaptive
// probabilities. It decodes one LZMA2 chunk at a time straight into the output buffer, which
// is the dictionary (single-call decoding), so no window is kept anywhere else.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xz/xz.h"

namespace xz {

// Probabilities: the fixed part, then 0x300 literal coders for each literal context.
constexpr uint32_t kLzmaFixedProbs = 1846;
constexpr uint32_t kLzmaMaxLcLp = 4;  // LZMA2 allows lc + lp <= 4
constexpr uint32_t lzma_prob_count(uint32_t lclp) { return kLzmaFixedProbs + (0x300u << lclp); }
constexpr uint32_t kLzmaProbCount = lzma_prob_count(kLzmaMaxLcLp);
// The probabilities' block also holds the CRC tables between blocks (xz_stream.cpp), so it
// is never smaller than they are.
constexpr size_t kLzmaMinProbBytes = 8 * 256 * 4;

// Bytes past the end of a chunk's input that one symbol may read at most (one byte per
// decoded bit; a match with a 32-bit distance decodes 48 bits), rounded up with room for the
// final normalisation.
constexpr uint32_t kLzmaInputMargin = 64;

struct lzma_decoder {
    uint16_t *probs;     // sized for the largest lc + lp seen so far; null before any
    size_t probs_bytes;  // the block's size
    uint32_t lc, lp_mask, pb_mask;
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    // The last bytes of a chunk are copied here with zero padding, so the symbol loop can read
    // ahead without bounds checks; reading past them shows up as a corrupt chunk.
    uint8_t tail[2 * kLzmaInputMargin];
};

// Sets lc/lp/pb from an LZMA2 properties byte and makes the probabilities' block fit them:
// XZ_DATA_ERROR if invalid or lc + lp > 4, XZ_MEM_ERROR if the block
// cannot be had.
xz_ret lzma_set_properties(lzma_decoder *d, uint8_t props);
// Makes the probabilities' block at least `bytes` long (the first block as small as that
// allows, a later one the largest LZMA2 can need, so a bump allocator pays for at most two).
// False when the allocator refuses; the old block is then kept.
bool lzma_reserve_probs(lzma_decoder *d, size_t bytes);
// Releases the block.
void lzma_release_probs(lzma_decoder *d);
// The state reset of LZMA2: all probabilities to one half, state and distances to zero.
void lzma_reset_state(lzma_decoder *d);

// Decodes one LZMA chunk of `in_size` compressed bytes into [out, out_end). `dict` is where
// the dictionary was last reset (matches may not reach before it). XZ_OK when the chunk
// decoded to exactly out_end and used exactly its input; XZ_DATA_ERROR otherwise.
xz_ret lzma_decode_chunk(lzma_decoder *d, const uint8_t *in, size_t in_size, uint8_t *dict,
                         uint8_t *out, uint8_t *out_end);

}  // namespace xz
