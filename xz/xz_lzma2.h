// LZMA2: the chunk layer over LZMA (control bytes, dictionary and state resets, stored
// chunks). Used by the block decoder in xz_stream.cpp.
#pragma once

#include "xz/xz_lzma.h"

namespace xz {

// Decodes one LZMA2 stream, through its end marker, from in[*in_pos, in_size) to
// out[*out_pos, out_limit) and advances both positions. XZ_OK at the end marker;
// XZ_BUF_ERROR when the input ends early or a chunk does not fit below out_limit;
// XZ_DATA_ERROR for corrupt data.
xz_ret lzma2_decode(lzma_decoder *d, const uint8_t *in, size_t in_size, size_t *in_pos,
                    uint8_t *out, size_t *out_pos, size_t out_limit);

}  // namespace xz
