// The ARM run-time ABI's unsigned divide, which GCC calls for `/` and `%` on processors
// without a divide instruction. On the host the same code is built as kovra_aeabi_uidiv and
// kovra_aeabi_uidivmod so that tests can call it beside the host's own division.
#pragma once

#include <stdint.h>

#if defined(KOVRA_HOST)
#define KOVRA_AEABI_NAME(name) kovra_aeabi_##name
#else
#define KOVRA_AEABI_NAME(name) __aeabi_##name
#endif

extern "C" {
// numerator / denominator; a zero denominator ends in report_division_by_zero.
uint32_t KOVRA_AEABI_NAME(uidiv)(uint32_t numerator, uint32_t denominator);
// Quotient in the low half (r0) and remainder in the high half (r1), as the ABI returns them.
uint64_t KOVRA_AEABI_NAME(uidivmod)(uint32_t numerator, uint32_t denominator);
}
