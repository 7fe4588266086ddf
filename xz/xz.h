// The XZ Embedded interface that the decompressor calls: single-call decoding of one .xz
// stream into a caller-supplied buffer. The allocator seam is xz/xz_env.h.
//
// What this decoder supports: XZ_SINGLE only (xz_dec_init returns null for the other
// modes); check types none and CRC32; the filter chains LZMA2 alone and ARM (0x07, no
// properties or a 4-byte start offset that is a multiple of 4) then LZMA2. Other checks
// (CRC64, SHA-256, reserved IDs) and other filters or chains give XZ_OPTIONS_ERROR, as in
// an XZ Embedded build without XZ_DEC_ANY_CHECK; XZ_UNSUPPORTED_CHECK is never returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum xz_mode { XZ_SINGLE, XZ_PREALLOC, XZ_DYNALLOC };

enum xz_ret {
    XZ_OK = 0,          // progress made, more input or output needed (never in XZ_SINGLE success)
    XZ_STREAM_END = 1,  // the footer was read and matched; the stream is complete
    XZ_UNSUPPORTED_CHECK = 2,  // the stream uses a check type that this decoder does not verify
    XZ_MEM_ERROR = 3,          // an allocation failed
    XZ_MEMLIMIT_ERROR = 4,     // the dictionary needs more than the limit
    XZ_FORMAT_ERROR = 5,       // the input does not start with the stream header magic
    XZ_OPTIONS_ERROR = 6,      // a header, filter or property this decoder does not support
    XZ_DATA_ERROR = 7,         // the stream is corrupt
    XZ_BUF_ERROR = 8,          // no progress possible: input ended early or output is full
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// Fills the CRC32 table that the stream and block checks use; call before decoding.
void xz_crc32_init(void);
// Takes the decoder's state from xz_env_allocate (one block of under 200 bytes) or returns
// null. dict_max plays no part: the output is the dictionary.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);
// Decodes one whole stream from in[in_pos, in_size) to out[out_pos, out_size). XZ_STREAM_END
// once the footer has matched; in_pos is then just past the footer (bytes after it are not
// read) and out_pos past the output, and nothing past that output was written. Writes
// never leave [out + out_pos, out + out_size). On failure in_pos and out_pos are left as
// they were; the output range may hold partial data. XZ_BUF_ERROR: the input ends early or the
// output does not fit; XZ_DATA_ERROR: corrupt (including sizes that the block headers or index
// contradict). XZ_MEM_ERROR: the probabilities could not be had. The first LZMA2 properties
// allocate them, sized for their lc + lp (15980 bytes for lc 3, lp 0; 8 KiB at least, for
// the CRC tables); properties needing more later take one block of 28268 bytes, the most
// LZMA2 can need, so the decoder never holds more than about 44.5 KiB of a bump allocator.
// The block is kept for later streams; one decoder may decode several streams in turn.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
// Releases every block of the decoder; null is ignored.
void xz_dec_end(struct xz_dec *s);

}  // extern "C"
