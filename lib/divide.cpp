// Unsigned 32-bit division by shift and subtract; the code itself must not divide, or GCC
// would call this routine from inside itself.
#include "lib/divide.h"

#include "decompressor/halt.h"

namespace {

struct quotient_remainder {
    uint32_t quotient;
    uint32_t remainder;
};

quotient_remainder divide(uint32_t n, uint32_t d)
{
    if (d == 0)
        report_division_by_zero();
    if (n < d)
        return {0, n};
    // Line the divisor's top bit up with the numerator's, then take one quotient bit a step.
    int shift = __builtin_clz(d) - __builtin_clz(n);
    uint32_t q = 0;
    for (uint32_t m = d << shift; shift >= 0; --shift, m >>= 1) {
        q <<= 1;
        if (n >= m) {
            n -= m;
            q |= 1;
        }
    }
    return {q, n};
}

}  // namespace

extern "C" {

uint32_t KOVRA_AEABI_NAME(uidiv)(uint32_t numerator, uint32_t denominator)
{
    return divide(numerator, denominator).quotient;
}

uint64_t KOVRA_AEABI_NAME(uidivmod)(uint32_t numerator, uint32_t denominator)
{
    const quotient_remainder r = divide(numerator, denominator);
    return static_cast<uint64_t>(r.remainder) << 32 | r.quotient;
}

}  // extern "C"
