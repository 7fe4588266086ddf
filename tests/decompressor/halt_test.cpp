// The fatal halt's exact output and that nothing after it runs; the reports' fixed texts.
#include "decompressor/halt.h"

#include <gtest/gtest.h>

#include "tests/decompressor/halt_capture.h"

namespace {

const char kHalted[] = "\n\n -- System halted";

TEST(DecompressorHalt, WritesMessageBetweenBreaksAndStops)
{
    // The empty message checks that both breaks and the halt text still appear, giving four
    // newlines in a row.
    for (const char *message : {"XZ-compressed data is corrupt", ""}) {
        volatile bool returned = false;
        EXPECT_TRUE(halt_capture::ends_in_halt([&] {
            halt_with_message(message);
            returned = true;
        }));
        EXPECT_FALSE(returned);
        EXPECT_EQ(halt_capture::output(), std::string("\n\n") + message + kHalted);
    }
}

TEST(DecompressorHalt, ReportsShowTheirFixedTexts)
{
    struct report {
        // A plain function pointer, which the lambdas below can become because they capture
        // nothing.
        void (*call)();
        const char *text;
    };
    // The stack text brings its own newline, so three stand before the halt text. The two overflow
    // rows pass different names and expect the same output, so the name must not show.
    const report reports[] = {
        {[] { report_division_by_zero(); }, "Attempting division by 0!"},
        {[] { report_stack_corruption(); }, "stack-protector: Kernel stack is corrupted\n"},
        {[] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
        {[] { report_buffer_overflow("anything else"); }, "detected buffer overflow"},
    };
    for (const auto &r : reports) {
        volatile bool returned = false;
        EXPECT_TRUE(halt_capture::ends_in_halt([&] {
            r.call();
            returned = true;
        }));
        EXPECT_FALSE(returned);
        EXPECT_EQ(halt_capture::output(), std::string("\n\n") + r.text + kHalted);
    }
}

TEST(DecompressorHalt, DebugTextGoesOutCharacterByCharacter)
{
    // This routine returns, so no halt is expected, and the text appears without added breaks or a
    // carriage return.
    EXPECT_FALSE(halt_capture::ends_in_halt([] { write_debug_text("Uncompressing Kovra...\n"); }));
    EXPECT_EQ(halt_capture::output(), "Uncompressing Kovra...\n");
}

}  // namespace
