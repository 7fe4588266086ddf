// libFuzzer target: damaged boot images through the inspector's checks. The sanitizers and
// the time limit catch a read outside the image or a loop that does not end; liblzma, as the
// independent decoder, checks that an image the inspector passes really carries a stream
// that decodes to the size word's length.
//
// make check runs it for 60 seconds from the real images of make_seed_images.py. Longer,
// from the clang build directory:
//   tests/inspector/inspect_fuzz -max_total_time=3600 -jobs=8 -workers=8 -timeout=10 \
//       tests/inspector/inspect_fuzz-corpus tests/inspector/seed-images/corpus
#include <lzma.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "tools/image_checks.h"

namespace {

constexpr uint64_t kMaxKernel = 1 << 20;

uint32_t field(const kovra_inspect::report &r, const char *name)
{
    for (const kovra_inspect::field &f : r.fields)
        if (f.name == name)
            return f.value;
    abort();  // a passed image reports every part
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kovra_inspect::options opt;
    opt.max_kernel_size = kMaxKernel;
    kovra_inspect::report r = kovra_inspect::inspect_image(data, size, opt);
    if (!r.violations.empty())
        return 0;
    const uint32_t start = field(r, "payload start");
    const uint32_t length = field(r, "payload stream length");
    const uint32_t kernel = field(r, "kernel size (size word)");
    if (uint64_t(start) + length > size || kernel > kMaxKernel)
        abort();
    std::unique_ptr<uint8_t[]> out(new uint8_t[kernel + 1]);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data + start, &in_pos, length,
                                             out.get(), &out_pos, kernel + 1);
    if (ret != LZMA_OK || out_pos != kernel || in_pos != length)
        abort();
    return 0;
}
