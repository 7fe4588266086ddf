// The payload decoded as the boot road decodes it: the project's XZ decoder, one call over
// the stream and its size word, the output bounded by the size word, and the decoder's
// memory counted by the scratch heap's own allocator over 64 KiB, so that a decoder that
// would run out of heap at boot fails here too.
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "decompressor/scratch_heap.h"
#include "tools/image_checks.h"
#include "xz/xz.h"
#include "xz/xz_env.h"

namespace {

constexpr uint32_t kHeapSize = 0x10000;
// The scratch heap only counts addresses and never touches them, so it runs here over a
// stand-in range; the blocks themselves come from malloc so that the sanitizers see each
// one's bounds.
constexpr uintptr_t kHeapStandIn = 0x10000;

}  // namespace

extern "C" {

// A failed malloc leaves its block counted; the decode then ends in XZ_MEM_ERROR, and the
// next decode starts on a fresh heap.
void *xz_env_allocate(size_t size)
{
    if (size > INT32_MAX || allocate_from_scratch_heap(int32_t(size)) == nullptr)
        return nullptr;
    return malloc(size ? size : 1);
}

void xz_env_release(void *block)
{
    release_to_scratch_heap(block);
    free(block);
}

}  // extern "C"

namespace kovra_inspect {

bool decode_payload(const uint8_t *in, size_t in_size, size_t out_size, decode_result *result)
{
    uint8_t *out = new (std::nothrow) uint8_t[out_size ? out_size : 1];
    if (out == nullptr)
        return false;
    heap_start = kHeapStandIn;
    heap_end = kHeapStandIn + kHeapSize;
    heap_cursor = 0;
    live_allocation_count = 0;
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

}  // namespace kovra_inspect
