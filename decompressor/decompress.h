// Payload decompression: the start-up code calls unpack_kernel_image once per boot, which
// decodes the XZ payload straight to the kernel address through decode_xz_stream.
#pragma once

#include <stdint.h>

#include "xz/xz.h"

extern "C" {
// Takes one NUL-terminated message; halt_with_message in the image.
typedef void (*decode_failure_routine)(const char *message);

// Decodes the one XZ stream in [input, input + input_length) into output, writing at most
// output_size bytes; a stream that needs more is reported as corrupt. Returns 0 when the
// stream was decoded, -1 after `failure` got the decoder's message (reached only when
// `failure` returns). The decoder's memory comes from the scratch heap.
int decode_xz_stream(const uint8_t *input, uint32_t input_length, uint8_t *output,
                     uint32_t output_size, decode_failure_routine failure);

// The message with which a decode of this result fails; null for XZ_STREAM_END.
const char *decode_outcome_message(xz_ret result);

// Records its arguments, then decodes the payload to kernel_address, writing no more than
// the payload size word allows; the heap is [heap_start_address, heap_end_address). Returns
// only on success: every failure ends in halt_with_message.
void unpack_kernel_image(uintptr_t kernel_address, uintptr_t heap_start_address,
                         uintptr_t heap_end_address, uint32_t machine_number);
}
