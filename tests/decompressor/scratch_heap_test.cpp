// The scratch heap's rules as one table of scenarios. The heap is a range of addresses
// that is never touched, so the bounds can be chosen freely (unaligned, near the top).
#include "decompressor/scratch_heap.h"

#include <gtest/gtest.h>

#include <vector>

#include "xz/xz_env.h"

namespace {

constexpr int64_t kNull = -1;

struct step {
    enum { kAllocate, kAllocateThroughXz, kRelease, kReleaseNull } operation;
    int64_t size_or_step;  // size, or for kRelease the index of the step whose block goes
    int64_t block;         // expected block offset from heap_start, or kNull
    uintptr_t cursor;      // expected heap_cursor afterwards, as an offset from heap_start
    int32_t live;          // expected live_allocation_count afterwards
};

struct scenario {
    const char *name;
    uintptr_t start, size;
    std::vector<step> steps;
};

constexpr uintptr_t kTop = UINTPTR_MAX - 0x1ff;

const std::vector<scenario> kScenarios = {
    {"block ending exactly at heap_end is refused",
     0x10000,
     64,
     {{step::kAllocate, 64, kNull, 64, 0}}},
    {"block ending one byte before heap_end is given",
     0x10000,
     64,
     {{step::kAllocate, 63, 0, 63, 1}}},
    {"refusal blocks later requests until the count is zero",
     0x10000,
     64,
     {{step::kAllocate, 16, 0, 16, 1},
      {step::kAllocate, 100, kNull, 116, 1},
      {step::kAllocate, 1, kNull, 117, 1},
      {step::kRelease, 0, 0, 0, 0},
      {step::kAllocate, 1, 0, 1, 1}}},
    {"size 0 gives the aligned cursor and counts as live",
     0x10000,
     64,
     {{step::kAllocate, 5, 0, 5, 1}, {step::kAllocate, 0, 8, 8, 2}}},
    {"negative size changes nothing",
     0x10000,
     64,
     {{step::kAllocate, 5, 0, 5, 1},
      {step::kAllocate, -1, kNull, 5, 1},
      {step::kAllocate, INT32_MIN, kNull, 5, 1}}},
    {"first block of an unaligned heap is rounded up",
     0x10001,
     64,
     {{step::kAllocate, 4, 3, 7, 1}, {step::kAllocate, 1, 7, 8, 2}}},
    {"last release resets, a null release does nothing",
     0x10000,
     64,
     {{step::kAllocate, 8, 0, 8, 1},
      {step::kAllocate, 8, 8, 16, 2},
      {step::kReleaseNull, 0, 0, 16, 2},
      {step::kRelease, 1, 0, 16, 1},
      {step::kRelease, 0, 0, 0, 0},
      {step::kAllocate, 4, 0, 4, 1}}},
    // A block end past the top of the address space must not leave the cursor wrapped
    // round below the heap, where the next block would land.
    {"wrapping request leaves the heap full",
     kTop,
     0x100,
     {{step::kAllocate, INT32_MAX, kNull, 0x100, 0}, {step::kAllocate, 1, kNull, 0x101, 0}}},
    {"decoder sizes beyond 31 bits are refused untouched",
     0x10000,
     64,
     {{step::kAllocateThroughXz, 8, 0, 8, 1},
      {step::kAllocateThroughXz, int64_t{1} << 31, kNull, 8, 1}}},
};

TEST(DecompressorScratchHeap, Scenarios)
{
    for (const auto &s : kScenarios) {
        SCOPED_TRACE(s.name);
        heap_start = s.start;
        heap_end = s.start + s.size;
        heap_cursor = 0;
        live_allocation_count = 0;
        std::vector<void *> blocks;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const step &t = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            void *block = nullptr;
            switch (t.operation) {
            case step::kAllocate:
                block = allocate_from_scratch_heap(static_cast<int32_t>(t.size_or_step));
                break;
            case step::kAllocateThroughXz:
                block = xz_env_allocate(static_cast<size_t>(t.size_or_step));
                break;
            case step::kRelease:
                release_to_scratch_heap(blocks.at(t.size_or_step));
                break;
            case step::kReleaseNull:
                xz_env_release(nullptr);
                break;
            }
            if (t.operation == step::kAllocate || t.operation == step::kAllocateThroughXz) {
                if (t.block == kNull)
                    EXPECT_EQ(block, nullptr);
                else
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(block), s.start + t.block);
            }
            blocks.push_back(block);
            EXPECT_EQ(heap_cursor, s.start + t.cursor);
            EXPECT_EQ(live_allocation_count, t.live);
        }
    }
}

}  // namespace
