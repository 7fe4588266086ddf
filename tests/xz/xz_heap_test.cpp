// The decoder's memory: what xz_dec_init takes, that decoding takes nothing more, that
// xz_dec_end gives everything back, and that a refused allocation leaves nothing behind.
#include <gtest/gtest.h>

#include <numeric>

#include "xz_harness.h"

namespace xz_test {
namespace {

// The boot image's scratch heap budget for the decoder: the blocks 1208 + 56 + 28456.
constexpr size_t kHeapBudget = 29720;

TEST(XzHeap, BlocksWithinBudgetAndAllReleased)
{
    reset_heap();
    const bytes data = mixed(100 << 10, 3);
    const bytes stream = encode(data, settings{.arm = true, .block_size = 30000});
    bytes out(data.size());
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    const size_t after_init = heap().allocations;
    const size_t total = std::accumulate(heap().sizes.begin(), heap().sizes.end(), (size_t)0);
    std::string blocks;
    for (size_t s : heap().sizes)
        blocks += std::to_string(s) + " ";
    RecordProperty("heap_blocks", blocks);
    RecordProperty("heap_total", (int)total);
    printf("decoder heap: blocks %s= %zu bytes (budget %zu)\n", blocks.c_str(), total, kHeapBudget);
    EXPECT_LE(total, kHeapBudget);
    for (size_t s : heap().sizes)
        EXPECT_EQ(s % 4, 0u);

    xz_buf b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    ASSERT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
    EXPECT_EQ(out, data);
    EXPECT_EQ(heap().allocations, after_init) << "decoding allocated";
    xz_dec_end(d);
    EXPECT_EQ(heap().live, 0u);
    EXPECT_EQ(heap().live_bytes, 0u);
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
