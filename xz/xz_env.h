// What the XZ decoder needs from the program it is built into: memory for its state.
// The boot image maps these to its scratch heap; host tests to recording allocators.
#pragma once

#include <stddef.h>

extern "C" {
// Returns a 4-byte-aligned block of `size` bytes, or null.
void *xz_env_allocate(size_t size);
// Releases a block from xz_env_allocate; null is ignored.
void xz_env_release(void *block);
}
