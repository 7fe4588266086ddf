// The scratch heap's variables and its two operations.
#include "decompressor/scratch_heap.h"

extern "C" {

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_cursor;
int32_t live_allocation_count;
uintptr_t output_address;
uint32_t saved_machine_number;

void *allocate_from_scratch_heap(int32_t size)
{
    if (size < 0)
        return nullptr;
    const uintptr_t base = heap_cursor != 0 ? heap_cursor : heap_start;
    const uintptr_t block = (base + 3) & ~static_cast<uintptr_t>(3);
    uintptr_t block_end;
    const bool wrapped =
        block < base || __builtin_add_overflow(block, static_cast<uintptr_t>(size), &block_end);
    // The cursor moves before the bound test. A block end that wraps past the top of the
    // address space would leave the cursor below the heap and let later blocks land there,
    // so the heap is taken as full instead.
    heap_cursor = wrapped ? heap_end : block_end;
    if (wrapped || block_end >= heap_end)
        return nullptr;
    ++live_allocation_count;
    return reinterpret_cast<void *>(block);
}

void release_to_scratch_heap(void *block)
{
    if (block == nullptr)
        return;
    if (--live_allocation_count == 0)
        heap_cursor = heap_start;
}

}  // extern "C"
