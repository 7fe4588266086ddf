// decode_xz_stream and unpack_kernel_image against a scripted stand-in for the XZ decoder:
// the calls and buffer they hand it, and the outcome of every decoder result, seen through
// the captured halt output. The real decoder's runs are in decode_xz_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decompressor/decompress.h"
#include "decompressor/payload_bounds.h"
#include "decompressor/scratch_heap.h"
#include "tests/decompressor/halt_capture.h"
#include "xz/xz.h"

struct xz_dec {
    int unused;
};

namespace {

// What the stand-in saw and what it answers.
struct decoder_script {
    bool fail_init = false;
    xz_ret result = XZ_STREAM_END;
    std::vector<std::string> calls;
    xz_mode mode{};
    // Starts at 1 so that a later 0 must have come from the caller of xz_dec_init.
    uint32_t dict_max = 1;
    xz_buf seen{};
    xz_dec decoder{};
};
// Global because the C functions below have no parameter for test state. Calls pile up in it until
// it is assigned afresh; the assignment keeps the object in place, so &script.decoder stays the
// same.
decoder_script script;

}  // namespace

extern "C" {
void xz_crc32_init(void) { script.calls.push_back("crc32_init"); }
xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max)
{
    script.calls.push_back("init");
    script.mode = mode;
    script.dict_max = dict_max;
    return script.fail_init ? nullptr : &script.decoder;
}
// Neither moves the buffer positions nor writes output, so the caller's outcome rests on the
// returned result alone.
xz_ret xz_dec_run(xz_dec *s, xz_buf *b)
{
    // A wrong pointer is recorded as different text, so comparing the call list checks the
    // decoder's identity as well as the order.
    script.calls.push_back(s == &script.decoder ? "run" : "run on another decoder");
    // Copied, since the caller's xz_buf may be gone by the time a test looks at it.
    script.seen = *b;
    return script.result;
}
void xz_dec_end(xz_dec *s) { script.calls.push_back(s == &script.decoder ? "end" : "end other"); }
}

namespace {

const char kBanner[] = "Uncompressing Kovra...";
const char kHalted[] = "\n\n -- System halted";

class DecompressorDecodeOutcome : public ::testing::Test {
protected:
    void SetUp() override
    {
        script = decoder_script{};
        // With the cursor at 0 the next request starts from heap_start.
        heap_cursor = 0;
        live_allocation_count = 0;
        heap_start = reinterpret_cast<uintptr_t>(heap.data());
        heap_end = heap_start + heap.size() * sizeof(heap[0]);
        // A fake stream and the size word 0x00012345, at an odd offset.
        payload = {0, 0xfd, '7', 'z', 'X', 'Z', 0, 0x45, 0x23, 0x01, 0x00};
        // Skipping the leading 0 makes the start odd. The range holds 10 bytes, 6 of stream and 4
        // of size word, and its end is one past the size word.
        host_payload = {payload.data() + 1, payload.data() + payload.size()};
    }
    std::vector<uint32_t> heap = std::vector<uint32_t>(0x4000);
    std::vector<unsigned char> payload;
    std::vector<uint8_t> kernel = std::vector<uint8_t>(16);
};

struct outcome_row {
    // An int, so that the table can also hold 15, which has no enumerator.
    int result;
    const char *message;  // null: decoded
};

// Both the halting and the returning path are checked against these rows. XZ_OK counts as a
// failure, because a single run has to finish with XZ_STREAM_END.
const outcome_row kOutcomes[] = {
    {XZ_STREAM_END, nullptr},
    {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
    {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
    {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder"},
    {XZ_DATA_ERROR, "XZ-compressed data is corrupt"},
    {XZ_BUF_ERROR, "XZ-compressed data is corrupt"},
    {XZ_OK, "Bug in the XZ decompressor"},
    {XZ_UNSUPPORTED_CHECK, "Bug in the XZ decompressor"},
    {XZ_MEMLIMIT_ERROR, "Bug in the XZ decompressor"},
    {15, "Bug in the XZ decompressor"},  // the highest value the enum can hold
};

TEST_F(DecompressorDecodeOutcome, EveryResultThroughTheHalt)
{
    for (const auto &row : kOutcomes) {
        SCOPED_TRACE(row.result);
        // Without a fresh script the calls of earlier rows would still be in the list compared
        // below.
        script = decoder_script{};
        script.result = static_cast<xz_ret>(row.result);
        // Volatile, so that the value is really stored and read again although longjmp may leave
        // the body early.
        volatile bool returned = false;
        const bool halted = halt_capture::ends_in_halt([&] {
            unpack_kernel_image(reinterpret_cast<uintptr_t>(kernel.data()), heap_start, heap_end,
                                0x1234);
            returned = true;
        });
        EXPECT_EQ(halted, row.message != nullptr);
        EXPECT_EQ(returned, !halted);
        EXPECT_EQ(halt_capture::output(),
                  row.message == nullptr ? std::string(kBanner) + " done, booting the kernel.\n"
                                         : std::string(kBanner) + "\n\n" + row.message + kHalted);
        // The same four calls are expected for failures too: the decoder is ended before the halt,
        // after which nothing could end it.
        EXPECT_EQ(script.calls, (std::vector<std::string>{"crc32_init", "init", "run", "end"}));
    }
}

TEST_F(DecompressorDecodeOutcome, ReturningFailureRoutineGetsOneMessageAndMinusOne)
{
    // Static, so that the lambda below can reach it without a capture and still convert to a plain
    // function pointer.
    static std::vector<std::string> messages;
    for (const auto &row : kOutcomes) {
        SCOPED_TRACE(row.result);
        script = decoder_script{};
        script.result = static_cast<xz_ret>(row.result);
        messages.clear();
        // Here the failure routine returns, unlike the halt, so decode_xz_stream must carry on to
        // its own return without reporting a second time.
        const int result = decode_xz_stream(payload.data(), 4, kernel.data(), 16,
                                            [](const char *m) { messages.push_back(m); });
        EXPECT_EQ(result, row.message == nullptr ? 0 : -1);
        EXPECT_EQ(messages, row.message == nullptr ? std::vector<std::string>{}
                                                   : std::vector<std::string>{row.message});
    }
}

TEST_F(DecompressorDecodeOutcome, HandsTheDecoderPayloadKernelAndSizeWordLimit)
{
    // Bounds other than the fixture's, so that a heap left unrecorded shows.
    const uintptr_t start = heap_start + 0x100, end = heap_end - 0x100;
    // A cursor and a count that differ from their reset values, so that any reset during unpacking
    // would show.
    heap_cursor = start + 0x40;
    live_allocation_count = 2;
    EXPECT_FALSE(halt_capture::ends_in_halt([&] {
        unpack_kernel_image(reinterpret_cast<uintptr_t>(kernel.data()), start, end, 0xffffffff);
    }));
    EXPECT_EQ(heap_start, start);
    EXPECT_EQ(heap_end, end);
    EXPECT_EQ(heap_cursor, start + 0x40);  // left as they were
    EXPECT_EQ(live_allocation_count, 2);
    EXPECT_EQ(script.mode, XZ_SINGLE);
    EXPECT_EQ(script.dict_max, 0u);
    EXPECT_EQ(script.seen.in, payload.data() + 1);
    EXPECT_EQ(script.seen.in_pos, 0u);
    // 11 bytes less the leading one gives 10: the size word is not cut off the input.
    EXPECT_EQ(script.seen.in_size, payload.size() - 1);  // the stream and the size word
    EXPECT_EQ(script.seen.out, kernel.data());
    EXPECT_EQ(script.seen.out_pos, 0u);
    // Read from the last four payload bytes, lowest first: 45 23 01 00 gives 0x00012345.
    EXPECT_EQ(script.seen.out_size, 0x12345u);
    EXPECT_EQ(output_address, reinterpret_cast<uintptr_t>(kernel.data()));
    EXPECT_EQ(saved_machine_number, 0xffffffffu);
}

TEST_F(DecompressorDecodeOutcome, DecoderWithoutMemoryHaltsBeforeRunning)
{
    script.fail_init = true;
    EXPECT_TRUE(halt_capture::ends_in_halt([&] {
        unpack_kernel_image(reinterpret_cast<uintptr_t>(kernel.data()), heap_start, heap_end, 0);
    }));
    EXPECT_EQ(halt_capture::output(),
              std::string(kBanner) + "\n\nXZ decompressor ran out of memory" + kHalted);
    // No "end" here, since a failed init leaves no decoder to end.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"crc32_init", "init"}));
}

TEST_F(DecompressorDecodeOutcome, NullInputUsesABoundedHeapBlockAndGivesItBack)
{
    static std::vector<std::string> messages;
    messages.clear();
    const auto record = [](const char *m) { messages.push_back(m); };
    EXPECT_EQ(decode_xz_stream(nullptr, 10000, kernel.data(), 16, record), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(script.seen.in), heap_start);
    // The 10000 asked for is cut down to the 4096 bytes of the block.
    EXPECT_EQ(script.seen.in_size, 4096u);
    EXPECT_EQ(live_allocation_count, 0);
    // The cursor returns to the start because the last live block was released.
    EXPECT_EQ(heap_cursor, heap_start);

    // No room for the block: the decoder is ended and the failure is memory.
    script = decoder_script{};
    heap_cursor = 0;
    // A block of 4096 would end exactly at heap_end, which the scratch heap refuses. The 100 bytes
    // asked for would fit, so the failure also shows that the block does not shrink with the input
    // length.
    heap_end = heap_start + 4096;
    EXPECT_EQ(decode_xz_stream(nullptr, 100, kernel.data(), 16, record), -1);
    // The list was not cleared after the first call, so a single entry also proves that the
    // successful call reported nothing.
    EXPECT_EQ(messages, std::vector<std::string>{"XZ decompressor ran out of memory"});
    EXPECT_EQ(script.calls, (std::vector<std::string>{"crc32_init", "init", "end"}));
}

}  // namespace
