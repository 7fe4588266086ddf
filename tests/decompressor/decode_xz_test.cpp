// unpack_kernel_image with the real XZ decoder, over payloads that liblzma builds the way the
// image build does (ARM branch filter, LZMA2, CRC32 check, then the 4-byte size word).
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <string>
#include <vector>

#include "decompressor/decompress.h"
#include "decompressor/payload_bounds.h"
#include "decompressor/scratch_heap.h"
#include "tests/decompressor/halt_capture.h"

namespace {

// Fills the output buffer before each run; a byte that no longer has this value was written by the
// decoder.
constexpr unsigned char kGuard = 0xa5;
constexpr size_t kGuardLength = 64;

// Kernel-like contents: ARM branch-and-link words among repeated and random ones.
std::vector<uint8_t> kernel_contents(size_t length)
{
    // The length must not be 0, because the last byte is set below.
    std::vector<uint8_t> k(length);
    // A fixed seed gives the same contents, and so the same stream, on every run.
    std::mt19937 random(7);
    for (size_t i = 0; i + 4 <= length; i += 4) {
        // Words 0, 5, 10 and so on are branches, whose top byte 0xeb is what the ARM filter looks
        // for. The first test wins where both match, as at word 15. Up to three bytes after the
        // last whole word stay 0.
        uint32_t w = (i / 4) % 5 == 0   ? 0xeb000000u | (random() & 0xffffff)
                     : (i / 4) % 3 == 0 ? 0xe1a00000u
                                        : random() % 64;
        for (int b = 0; b < 4; ++b)
            k[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    k.back() = 0x5a;  // not the guard byte, so a write at the last place shows
    return k;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &data)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1u << 20;
    // The order matters: the branch filter runs first, LZMA2 has to be last, and LZMA_VLI_UNKNOWN
    // ends the list. The list only points at the options, so they must live until the encoder
    // returns.
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Half as much again plus 4096 leaves room for data that hardly compresses.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    size_t out_pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(),
                                        data.size(), out.data(), &out_pos, out.size()),
              LZMA_OK);
    out.resize(out_pos);
    return out;
}

void append_size_word(std::vector<uint8_t> &payload, uint32_t length)
{
    // Lowest byte first: the kernel's 262147 bytes, 0x40003, become 03 00 04 00.
    for (int b = 0; b < 4; ++b)
        payload.push_back(static_cast<uint8_t>(length >> (8 * b)));
}

class DecompressorXz : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel = kernel_contents(256 * 1024 + 3);
        stream = compress(kernel);
        // Stops the test if encoding failed and left the stream empty, and makes sure that the
        // cut-short case has 12 bytes to remove.
        ASSERT_GT(stream.size(), 12u);
        heap_cursor = 0;
        live_allocation_count = 0;
    }

    // Unpacks `payload` into a guarded buffer; returns whether it halted.
    bool unpack(std::vector<uint8_t> payload, size_t heap_bytes = 64 * 1024)
    {
        // An odd start, as in the image, where the payload follows the constant data.
        payload.insert(payload.begin(), 0);
        // These point into the by-value parameter and are valid only until unpack returns, so
        // decoding must not be started outside it.
        host_payload = {payload.data() + 1, payload.data() + payload.size()};
        output.assign(kernel.size() + kGuardLength, kGuard);
        // heap_bytes should be a multiple of 4, or the vector would end before the heap range
        // handed over below.
        heap.assign(heap_bytes / 4, 0);
        const uintptr_t start = reinterpret_cast<uintptr_t>(heap.data());
        // Taken outside the body, so that the halt's jump crosses no object with a destructor.
        uint8_t *out = output.data();
        return halt_capture::ends_in_halt([&] {
            unpack_kernel_image(reinterpret_cast<uintptr_t>(out), start, start + heap_bytes, 7);
        });
    }

    // True also when the offset is at or past the end of the buffer.
    bool untouched_from(size_t offset) const
    {
        for (size_t i = offset; i < output.size(); ++i)
            if (output[i] != kGuard)
                return false;
        return true;
    }

    std::vector<uint8_t> kernel, stream, output;
    std::vector<uint32_t> heap;
};

const std::string kBanner = "Uncompressing Kovra...";
const std::string kHalted = "\n\n -- System halted";

TEST_F(DecompressorXz, ValidPayloadDecodesAndLeavesTheHeapAtItsStart)
{
    std::vector<uint8_t> payload = stream;
    append_size_word(payload, static_cast<uint32_t>(kernel.size()));
    EXPECT_FALSE(unpack(payload));
    EXPECT_EQ(halt_capture::output(), kBanner + " done, booting the kernel.\n");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
    EXPECT_TRUE(untouched_from(kernel.size()));
    EXPECT_EQ(live_allocation_count, 0);
    EXPECT_EQ(heap_cursor, heap_start);
}

TEST_F(DecompressorXz, DamagedPayloadsHaltWithTheDecodersMessage)
{
    const uint32_t length = static_cast<uint32_t>(kernel.size());
    struct damage {
        const char *name;
        std::vector<uint8_t> payload;
        size_t heap_bytes;
        const char *message;
    };
    std::vector<damage> cases;
    {
        auto p = stream;
        p[0] ^= 0xff;
        append_size_word(p, length);
        cases.push_back(
            {"bad magic", p, 64 * 1024, "Input is not in the XZ format (wrong magic bytes)"});
    }
    {
        // The footer of an XZ stream is 12 bytes long, so the blocks and the index stay whole.
        std::vector<uint8_t> p(stream.begin(), stream.end() - 12);  // footer gone
        append_size_word(p, length);
        cases.push_back({"cut short", p, 64 * 1024, "XZ-compressed data is corrupt"});
    }
    {
        auto p = stream;
        p[p.size() / 2] ^= 0x10;
        append_size_word(p, length);
        cases.push_back({"flipped bit", p, 64 * 1024, "XZ-compressed data is corrupt"});
    }
    {
        auto p = stream;
        // One byte of output is missing: the stream yields 262147 bytes but only 262146 may be
        // written. Running out of room is reported with the same text as damage.
        append_size_word(p, length - 1);
        cases.push_back({"size word one short", p, 64 * 1024, "XZ-compressed data is corrupt"});
    }
    {
        auto p = stream;
        append_size_word(p, length);
        cases.push_back({"heap too small", p, 1024, "XZ decompressor ran out of memory"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(unpack(c.payload, c.heap_bytes));
        EXPECT_EQ(halt_capture::output(), kBanner + "\n\n" + c.message + kHalted);
        // The size word bounds every write, whatever the stream says.
        const uint32_t limit =
            c.payload[c.payload.size() - 4] | c.payload[c.payload.size() - 3] << 8 |
            c.payload[c.payload.size() - 2] << 16 | uint32_t(c.payload[c.payload.size() - 1]) << 24;
        // In the one-short case this covers the kernel's last place, where a stray write would
        // leave 0x5a instead of the guard.
        EXPECT_TRUE(untouched_from(limit));
        // Blocks taken before the failure are given back before the halt.
        EXPECT_EQ(live_allocation_count, 0);
    }
}

}  // namespace
