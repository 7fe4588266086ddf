// libFuzzer target: arbitrary input through xz_dec_run into a fixed-size output buffer,
// checked against liblzma: whatever liblzma decodes, ours decodes to the same bytes (unless
// ours refuses the options: other checks and filters are not built in).
//
// make check runs it for 60 seconds. A longer run, from the clang build directory:
//   tests/xz/xz_fuzz -max_total_time=3600 -jobs=8 -workers=8 -timeout=10 \
//       tests/xz/xz_fuzz-corpus tests/xz/xz-fuzz-seeds
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "xz_harness.h"

namespace {
constexpr size_t kOutSize = 64 << 10;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xz_test::bytes stream(data, data + size);
    xz_test::result ours = xz_test::decode(stream, kOutSize);
    if (ours.ret == XZ_STREAM_END && (ours.in_pos > size || ours.out_pos > kOutSize))
        abort();

    std::unique_ptr<uint8_t[]> ref(new uint8_t[kOutSize]);
    uint64_t memlimit = 16 << 20;  // larger dictionaries: liblzma declines, no comparison
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size, ref.get(),
                                           &out_pos, kOutSize);
    if (r == LZMA_OK && ours.ret != XZ_OPTIONS_ERROR) {
        if (ours.ret != XZ_STREAM_END || ours.out_pos != out_pos || ours.in_pos != in_pos ||
            memcmp(ours.out.data(), ref.get(), out_pos) != 0)
            abort();
    }
    return 0;
}
