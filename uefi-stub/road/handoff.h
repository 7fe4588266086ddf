// The one way out of the UEFI stub: after boot services are gone, the decompressor's
// start-up code takes over with the kernel address and the kernel's device tree. It is
// assembly on the target; host tests link a double that records the call.
#pragma once

#include <stdint.h>

// r0 = kernel address, r1 = the device tree's address, r2 = its total size in bytes (the
// header's big-endian totalsize as a number). Never returns.
extern "C" [[noreturn]] void enter_from_uefi_stub(uint32_t kernel_address, uint32_t device_tree,
                                                  uint32_t device_tree_size);
