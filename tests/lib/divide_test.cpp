// The run-time divide against the host's / and %, and its zero-divisor report.
#include "lib/divide.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/decompressor/halt_capture.h"

namespace {

// The caller must keep d nonzero, because the host's own / and % are undefined for it.
void expect_divides(uint32_t n, uint32_t d)
{
    ASSERT_EQ(kovra_aeabi_uidiv(n, d), n / d) << n << " / " << d;
    // The quotient comes back in the low word and the remainder in the high one: 7 / 3 gives
    // 0x0000000100000002.
    const uint64_t both = kovra_aeabi_uidivmod(n, d);
    ASSERT_EQ(static_cast<uint32_t>(both), n / d) << n << " / " << d;
    ASSERT_EQ(static_cast<uint32_t>(both >> 32), n % d) << n << " % " << d;
}

TEST(LibDivide, EdgeValuePairs)
{
    const std::vector<uint32_t> edges = {0,          1,          2,          3,          7,
                                         10,         0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe,
                                         0xffffffff, 0x10000,    0xffff,     1000000007, 4096};
    for (uint32_t n : edges)
        for (uint32_t d : edges)
            if (d != 0)
                expect_divides(n, d);
}

TEST(LibDivide, RandomPairs)
{
    // The fixed seed repeats the same pairs on every run, so a failure can be reproduced.
    std::mt19937 random(20261227);
    for (int i = 0; i < 200000; ++i) {
        // Shifting by 0 to 31 bits spreads the operands over all magnitudes; unshifted values
        // would nearly all be large and give tiny quotients. A shift can also leave d at 0, hence
        // the check below.
        const uint32_t n = random() >> (random() % 32);
        const uint32_t d = random() >> (random() % 32);
        if (d != 0)
            expect_divides(n, d);
    }
}

TEST(LibDivide, ZeroDivisorReportsAndHalts)
{
    const std::string expected = "\n\nAttempting division by 0!\n\n -- System halted";
    // Becomes true only if a divide by zero comes back to its caller.
    volatile bool returned = false;
    EXPECT_TRUE(halt_capture::ends_in_halt([&] {
        kovra_aeabi_uidiv(5, 0);
        returned = true;
    }));
    EXPECT_EQ(halt_capture::output(), expected);
    EXPECT_TRUE(halt_capture::ends_in_halt([&] {
        kovra_aeabi_uidivmod(0, 0);
        returned = true;
    }));
    // The same text again, not doubled: output() must hold the second run's message alone, and a
    // zero dividend gets no special treatment.
    EXPECT_EQ(halt_capture::output(), expected);
    EXPECT_FALSE(returned);
}

}  // namespace
