// The XZ decoder's allocator seam, mapped to the scratch heap.
#include "xz/xz_env.h"

#include "decompressor/scratch_heap.h"

extern "C" {

void *xz_env_allocate(size_t size)
{
    // The heap counts sizes as signed 32-bit numbers; anything larger cannot fit anyway.
    if (size > INT32_MAX)
        return nullptr;
    return allocate_from_scratch_heap(static_cast<int32_t>(size));
}

void xz_env_release(void *block) { release_to_scratch_heap(block); }

}  // extern "C"
