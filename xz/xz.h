// The XZ Embedded interface that the decompressor calls: single-call decoding of one .xz
// stream into a caller-supplied buffer. The allocator seam is xz/xz_env.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum xz_mode { XZ_SINGLE, XZ_PREALLOC, XZ_DYNALLOC };

enum xz_ret {
  XZ_OK = 0,                // progress made, more input or output needed (never in XZ_SINGLE success)
  XZ_STREAM_END = 1,        // the footer was read and matched; the stream is complete
  XZ_UNSUPPORTED_CHECK = 2, // the stream uses a check type that this decoder does not verify
  XZ_MEM_ERROR = 3,         // an allocation failed
  XZ_MEMLIMIT_ERROR = 4,    // the dictionary needs more than the limit
  XZ_FORMAT_ERROR = 5,      // the input does not start with the stream header magic
  XZ_OPTIONS_ERROR = 6,     // a header, filter or property this decoder does not support
  XZ_DATA_ERROR = 7,        // the stream is corrupt
  XZ_BUF_ERROR = 8,         // no progress possible: input ended early or output is full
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

// Fills the CRC32 table that the stream and block checks use.
void xz_crc32_init(void);
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_end(struct xz_dec *s);

}  // extern "C"
