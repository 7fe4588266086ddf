// The start-up code's call into C++: unpack the payload into the kernel image.
#include "decompressor/decompress.h"
#include "decompressor/halt.h"
#include "decompressor/payload_bounds.h"
#include "decompressor/scratch_heap.h"

#if defined(KOVRA_HOST)
payload_bounds host_payload;
#endif

namespace {

constexpr uint32_t kSizeWordLength = 4;

// The payload size word follows the stream at any alignment: four byte loads.
uint32_t read_little_endian_word(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" void unpack_kernel_image(uintptr_t kernel_address, uintptr_t heap_start_address,
                                    uintptr_t heap_end_address, uint32_t machine_number)
{
    output_address = kernel_address;
    heap_start = heap_start_address;
    heap_end = heap_end_address;
    saved_machine_number = machine_number;

    write_debug_text("Uncompressing Kovra...");
    const payload_bounds payload = current_payload_bounds();
    const uint32_t input_length = static_cast<uint32_t>(payload.end - payload.start);
    // The decoder may write the kernel image's length and no more: a damaged stream must
    // not run on over whatever lies above the kernel (the image itself, after relocation).
    const uint32_t kernel_length = input_length >= kSizeWordLength
                                       ? read_little_endian_word(payload.end - kSizeWordLength)
                                       : 0;
    if (decode_xz_stream(payload.start, input_length, reinterpret_cast<uint8_t *>(kernel_address),
                         kernel_length, halt_with_message) != 0)
        halt_with_message("decompressor returned an error");
    write_debug_text(" done, booting the kernel.\n");
}
