// The processor registers that the UEFI stub reads (CPSR, SCTLR, HSCTLR, ID_MMFR0): their
// bit fields here, the instructions in the variant for the build (target: MRS/MRC; host:
// fakes that tests set).
#pragma once

#include <stdint.h>

// CPSR.M, bits 4..0 (ARM ARM B1.3.1).
constexpr uint32_t kCpsrModeMask = 0x1f;
constexpr uint32_t kCpsrModeHyp = 0x1a;

// SCTLR.M and HSCTLR.M, bit 0: stage 1 MMU enable (ARM ARM B4.1.130, B4.1.66).
constexpr uint32_t kSctlrMmuEnable = 1u << 0;

// ID_MMFR0.VMSA, bits 3..0 (ARM ARM B4.1.89): 5 and up add the long-descriptor format.
constexpr uint32_t kIdMmfr0VmsaMask = 0xf;

constexpr bool cpsr_is_hyp(uint32_t cpsr) { return (cpsr & kCpsrModeMask) == kCpsrModeHyp; }

#if KOVRA_TARGET
#include "uefi-stub/arch/target/cpu_registers_access.h"
#else
#include "uefi-stub/arch/host/cpu_registers_access.h"
#endif
