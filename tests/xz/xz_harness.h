// Shared by the XZ decoder's tests, fuzzer and benchmark: inputs, encoders (liblzma as the
// independent oracle), a hand-assembled .xz container for chunk sequences liblzma does not
// emit, the decoder under exact-size buffers, and the allocator the decoder is built against.
#pragma once

#include <lzma.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xz/xz.h"

namespace xz_test {

using bytes = std::vector<uint8_t>;

// --- The allocator seam: every block recorded; optionally fail the n-th request.
struct heap_record {
    size_t allocations = 0;  // requests made
    size_t live = 0;         // blocks not yet released
    size_t live_bytes = 0;
    size_t peak_bytes = 0;
    std::vector<size_t> sizes;  // of each granted block, in order
    size_t fail_at = 0;         // 1-based request to refuse; 0: none
};
heap_record &heap();
void reset_heap();

// --- Inputs.
bytes random_bytes(size_t size, uint32_t seed);
bytes runs(size_t size, uint32_t seed);       // long runs of a few byte values
bytes text_like(size_t size, uint32_t seed);  // words from a small vocabulary
bytes arm_code(size_t size);                  // A32 code from the toolchain's libraries, repeated
bytes mixed(size_t size, uint32_t seed);      // the above in alternating stretches

// --- Encoding with liblzma.
struct settings {
    uint32_t preset = 6;
    bool extreme = false;
    uint32_t dict_size = 0;         // 0: the preset's
    int lc = -1, lp = -1, pb = -1;  // -1: the preset's
    bool arm = false;
    lzma_check check = LZMA_CHECK_CRC32;
    uint64_t block_size = 0;  // 0: one block
    std::string name() const;
};
bytes encode(const bytes &data, const settings &s);
// liblzma's own single-call decoder; false when it refuses the stream.
bool liblzma_decode(const bytes &stream, size_t out_limit, bytes *out);

// --- Hand-assembled streams.
struct chunk {
    enum kind { stored_dict_reset, stored, lzma };
    kind type;
    uint8_t control;  // for lzma: 0x80, 0xa0, 0xc0 or 0xe0
    uint8_t props;    // for control >= 0xc0; later chunks keep them
    bytes data;       // the chunk's uncompressed bytes
};
// Raw LZMA data for one chunk: a fresh encoder, no end marker (lc must be 0 unless the
// chunk starts a dictionary, and chunk boundaries multiples of 16, so that a fresh
// encoder's assumptions about position and previous byte hold).
// `preset`: bytes the encoder takes as already in the dictionary (matches may reach them).
bytes lzma_chunk_payload(const bytes &data, uint8_t props, const bytes *preset = nullptr);
bytes lzma2_from_chunks(const std::vector<chunk> &chunks);
// A one-block .xz stream around LZMA2 data; `arm_props` empty: no converter,
// {0}: converter without properties, else the 4 property bytes.
struct container_options {
    uint8_t check = 1;  // 0 none, 1 CRC32
    bool arm = false;
    bytes arm_props;
    bool write_sizes = true;
    int compressed_delta = 0, uncompressed_delta = 0;  // wrong sizes in the block header
    uint8_t dict_byte = 0x1a;
};
bytes wrap_lzma2(const bytes &lzma2, const bytes &plain, const container_options &o);

// --- Running the decoder under test with exact-size heap copies of input and output.
struct result {
    xz_ret ret;
    size_t in_pos;
    size_t out_pos;
    bytes out;  // out_size bytes as left by the decoder
};
// `claimed_out_size`, when non-zero, is what the decoder is told instead (the boot image
// claims "no limit").
result decode(const bytes &stream, size_t out_size, size_t claimed_out_size = 0);

}  // namespace xz_test
