// Host fakes of the register reads: tests set the values and see which reads happened.
// Reached only through arch/cpu_registers.h. A read of HSCTLR outside HYP mode, which is
// undefined on the processor, is counted apart so that tests can forbid it.
#pragma once

#include <stdint.h>

struct fake_cpu_register_file {
    uint32_t cpsr = 0x600001d3;  // SVC, IRQ and FIQ masked
    uint32_t sctlr = 0x00c50078;
    uint32_t hsctlr = 0x30c50830;
    uint32_t id_mmfr0 = 0x10101105;  // VMSA 5: long descriptors
    unsigned hsctlr_reads = 0;
    unsigned hsctlr_reads_outside_hyp = 0;
};

inline fake_cpu_register_file fake_cpu_registers;

inline uint32_t read_cpsr() { return fake_cpu_registers.cpsr; }

inline uint32_t read_sctlr() { return fake_cpu_registers.sctlr; }

inline uint32_t read_hsctlr()
{
    fake_cpu_registers.hsctlr_reads++;
    if (!cpsr_is_hyp(fake_cpu_registers.cpsr))
        fake_cpu_registers.hsctlr_reads_outside_hyp++;
    return fake_cpu_registers.hsctlr;
}

inline uint32_t read_id_mmfr0() { return fake_cpu_registers.id_mmfr0; }
