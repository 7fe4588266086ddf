// The scratch heap: a bump allocator over the 64 KiB above the decompressor's stack, the
// only memory the XZ decoder uses. It resets as a whole when the last live block goes.
#pragma once

#include <stdint.h>

extern "C" {
// Decompressor variables, zero-initialised (uninitialised data, cleared by the start-up
// code); the position-independent code reaches them through the global offset table.
extern uintptr_t heap_start;   // first byte of the heap
extern uintptr_t heap_end;     // first byte past the heap
extern uintptr_t heap_cursor;  // next free address; 0: unused yet, heap_start applies
extern int32_t live_allocation_count;
extern uintptr_t output_address;       // the kernel address unpack_kernel_image received
extern uint32_t saved_machine_number;  // the machine number unpack_kernel_image received

// A 4-byte-aligned block of `size` bytes, not zeroed; null for a negative size or when the
// block would reach heap_end. A refused request still moves the cursor past the block, so
// every later request fails until the live count is back to zero.
void *allocate_from_scratch_heap(int32_t size);
// Counts `block` (null: nothing) as released; the last release resets the cursor.
void release_to_scratch_heap(void *block);
}
