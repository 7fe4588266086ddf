// One single-call XZ decode into a caller's buffer, and the decoder's result as a message.
#include "decompressor/decompress.h"

#include "decompressor/scratch_heap.h"
#include "xz/xz.h"

namespace {

constexpr uint32_t kNullInputBlockSize = 4096;

const char kOutOfMemory[] = "XZ decompressor ran out of memory";
const char kCorrupt[] = "XZ-compressed data is corrupt";

}  // namespace

// An if-chain rather than a table of pointers: the image holds no absolute addresses in data.
extern "C" const char *decode_outcome_message(xz_ret result)
{
    if (result == XZ_STREAM_END)
        return nullptr;
    if (result == XZ_MEM_ERROR)
        return kOutOfMemory;
    if (result == XZ_FORMAT_ERROR)
        return "Input is not in the XZ format (wrong magic bytes)";
    if (result == XZ_OPTIONS_ERROR)
        return "Input was encoded with settings that are not supported by this XZ decoder";
    if (result == XZ_DATA_ERROR || result == XZ_BUF_ERROR)
        return kCorrupt;
    return "Bug in the XZ decompressor";
}

extern "C" int decode_xz_stream(const uint8_t *input, uint32_t input_length, uint8_t *output,
                                uint32_t output_size, decode_failure_routine failure)
{
    xz_crc32_init();
    xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        failure(kOutOfMemory);
        return -1;
    }
    xz_buf buffer;
    buffer.out = output;
    buffer.out_pos = 0;
    buffer.out_size = output_size;

    // Kept from the multi-call interface: nothing here fills the block, so the decoder sees
    // whatever it holds; it is bounded to its own size and handed back afterwards.
    void *input_block = nullptr;
    if (input == nullptr) {
        input_block = allocate_from_scratch_heap(kNullInputBlockSize);
        if (input_block == nullptr) {
            xz_dec_end(decoder);
            failure(kOutOfMemory);
            return -1;
        }
        input = static_cast<const uint8_t *>(input_block);
        if (input_length > kNullInputBlockSize)
            input_length = kNullInputBlockSize;
    }
    buffer.in = input;
    buffer.in_pos = 0;
    buffer.in_size = input_length;

    const xz_ret result = xz_dec_run(decoder, &buffer);
    xz_dec_end(decoder);
    release_to_scratch_heap(input_block);

    const char *message = decode_outcome_message(result);
    if (message == nullptr)
        return 0;
    failure(message);
    return -1;
}
