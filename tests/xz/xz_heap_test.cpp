// The decoder's memory: what xz_dec_init and the stream's properties take, that xz_dec_end
// gives everything back, and that a refused allocation leaves nothing behind.
#include <gtest/gtest.h>

#include <numeric>

#include "xz_harness.h"

namespace xz_test {
namespace {

// What a bump allocator hands out over one decode: the sum of the granted blocks.
size_t heap_taken() { return std::accumulate(heap().sizes.begin(), heap().sizes.end(), (size_t)0); }

// The boot image's scratch heap (64 KiB; a block ending at its end is refused), and what
// the image's payload (lc 3, lp 0) may take of it.
constexpr size_t kScratchHeap = 0x10000 - 1;
constexpr size_t kPayloadBudget = 17 << 10;

struct heap_case {
    settings s;
    size_t budget;
};

// The probabilities follow the stream's lc + lp: the payload's settings stay within 17 KiB,
// the largest lc + lp within the scratch heap, and everything is released at the end.
TEST(XzHeap, SizedByTheStreamsLcLp)
{
    const bytes data = mixed(100 << 10, 3);
    const heap_case cases[] = {
        {settings{.preset = 9, .extreme = true, .arm = true}, kPayloadBudget},
        {settings{.arm = true, .block_size = 30000}, kPayloadBudget},
        {settings{.lc = 0, .lp = 0, .pb = 2}, kPayloadBudget},
        {settings{.lc = 4, .lp = 0, .pb = 2}, kScratchHeap},
        {settings{.lc = 0, .lp = 4, .pb = 2}, kScratchHeap},
        {settings{.lc = 2, .lp = 2, .pb = 0, .check = LZMA_CHECK_NONE}, kScratchHeap},
    };
    for (const heap_case &c : cases) {
        reset_heap();
        const bytes stream = encode(data, c.s);
        bytes out(data.size());
        xz_crc32_init();
        xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
        ASSERT_NE(d, nullptr);
        xz_buf b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
        ASSERT_EQ(xz_dec_run(d, &b), XZ_STREAM_END) << c.s.name();
        EXPECT_EQ(out, data) << c.s.name();
        std::string blocks;
        for (size_t size : heap().sizes) {
            blocks += std::to_string(size) + " ";
            EXPECT_EQ(size % 4, 0u);
        }
        printf("decoder heap, %s: blocks %s= %zu bytes (budget %zu)\n", c.s.name().c_str(),
               blocks.c_str(), heap_taken(), c.budget);
        EXPECT_LE(heap_taken(), c.budget) << c.s.name();
        xz_dec_end(d);
        EXPECT_EQ(heap().live, 0u);
        EXPECT_EQ(heap().live_bytes, 0u);
    }
    reset_heap();
}

// Properties that need more than the first ones: one more block, still within the heap.
TEST(XzHeap, GrowsOnceForLargerLcLp)
{
    reset_heap();
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    for (int lc : {0, 3, 1, 4, 2}) {
        const bytes data = mixed(30000, (uint32_t)lc + 1);
        const bytes stream = encode(data, settings{.lc = lc, .lp = 0, .pb = 2});
        bytes out(data.size());
        xz_buf b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
        ASSERT_EQ(xz_dec_run(d, &b), XZ_STREAM_END) << "lc " << lc;
        EXPECT_EQ(out, data) << "lc " << lc;
    }
    EXPECT_EQ(heap().sizes.size(), 3u) << "state, the first probabilities, the largest";
    EXPECT_LE(heap_taken(), kScratchHeap);
    xz_dec_end(d);
    EXPECT_EQ(heap().live, 0u);
    reset_heap();
}

// A refused probabilities block: XZ_MEM_ERROR from the run, and nothing left behind.
TEST(XzHeap, RefusedProbabilitiesAreAMemoryError)
{
    const bytes data = mixed(20000, 5);
    const bytes stream = encode(data, settings{.arm = true});
    reset_heap();
    heap().fail_at = 2;
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    bytes out(data.size());
    xz_buf b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_MEM_ERROR);
    EXPECT_EQ(b.in_pos, 0u);
    EXPECT_EQ(b.out_pos, 0u);
    xz_dec_end(d);
    EXPECT_EQ(heap().live, 0u);
    reset_heap();
}

TEST(XzHeap, EveryFailedAllocationReleasesTheRest)
{
    reset_heap();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    xz_dec_end(d);
    const size_t needed = heap().allocations;
    ASSERT_GE(needed, 1u);
    for (size_t n = 1; n <= needed; ++n) {
        reset_heap();
        heap().fail_at = n;
        EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr) << "allocation " << n << " refused";
        EXPECT_EQ(heap().live, 0u) << "allocation " << n << " refused";
        EXPECT_EQ(heap().allocations, n) << "went on after a refusal";
    }
    reset_heap();
}

TEST(XzHeap, OnlySingleCallModeAndNullEndIsHarmless)
{
    reset_heap();
    EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1 << 20), nullptr);
    EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1 << 20), nullptr);
    EXPECT_EQ(heap().allocations, 0u);
    xz_dec_end(nullptr);
}

// One decoder, several streams in turn: each call decodes a whole stream.
TEST(XzHeap, DecoderReusable)
{
    reset_heap();
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    for (uint32_t seed : {1u, 2u, 3u}) {
        const bytes data = mixed(20000 * seed, seed);
        const bytes stream = encode(data, settings{.preset = seed, .arm = seed != 2});
        bytes out(data.size());
        xz_buf b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
        ASSERT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
        EXPECT_EQ(out, data);
    }
    xz_dec_end(d);
    EXPECT_EQ(heap().live, 0u);
}

}  // namespace
}  // namespace xz_test
