// The payload decoded as the boot road decodes it: the project's XZ decoder, one call over
// the stream and its size word, the output bounded by the size word, and the decoder's
// memory under the scratch heap's rules (a 64 KiB bump allocator, reset when nothing is
// live), so that a decoder that would run out of heap at boot fails here too.
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "tools/image_checks.h"
#include "xz/xz.h"
#include "xz/xz_env.h"

namespace {

constexpr uint32_t kHeapSize = 0x10000;

// Offsets into the modelled heap; the blocks themselves come from malloc so that the
// sanitizers see each one's bounds.
struct heap_model {
    uint32_t cursor = 0;
    int32_t live = 0;
};
heap_model heap;

}  // namespace

extern "C" {

void *xz_env_allocate(size_t size)
{
    if (size > INT32_MAX)
        return nullptr;
    uint64_t block = (uint64_t(heap.cursor) + 3) & ~uint64_t(3);
    uint64_t end = block + size;
    heap.cursor = end > UINT32_MAX ? UINT32_MAX : uint32_t(end);
    if (end >= kHeapSize)
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p != nullptr)
        ++heap.live;
    return p;
}

void xz_env_release(void *block)
{
    if (block == nullptr)
        return;
    free(block);
    if (--heap.live == 0)
        heap.cursor = 0;
}

}  // extern "C"

namespace kovra_inspect {

bool decode_payload(const uint8_t *in, size_t in_size, size_t out_size, decode_result *result)
{
    uint8_t *out = new (std::nothrow) uint8_t[out_size ? out_size : 1];
    if (out == nullptr)
        return false;
    heap = heap_model();
    xz_crc32_init();
    *result = decode_result{XZ_MEM_ERROR, 0, 0};
    if (xz_dec *d = xz_dec_init(XZ_SINGLE, 0)) {
        xz_buf b = {in, 0, in_size, out, 0, out_size};
        result->xz_result = xz_dec_run(d, &b);
        xz_dec_end(d);
        result->in_pos = b.in_pos;
        result->out_pos = b.out_pos;
    }
    delete[] out;
    return true;
}

const char *boot_message_for(int xz_result)
{
    switch (xz_result) {
    case XZ_STREAM_END:
        return "";
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

}  // namespace kovra_inspect
