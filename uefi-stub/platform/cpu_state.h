// The processor state that the kernel finds in the configuration table
// KOVRA_CPU_STATE_TABLE_GUID: mode and MMU control at stub entry, and again just before the
// UEFI hand-off. The entry also refuses processors without the large physical address
// extension here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Crosses to the kernel: 16 bytes of EfiLoaderData pool, little-endian.
struct cpu_state_record {
    uint32_t entry_cpsr;
    uint32_t entry_control;  // HSCTLR when entered in HYP mode, else SCTLR
    uint32_t exit_cpsr;      // not cleared: undefined until record_exit_cpu_state
    uint32_t exit_control;
};
static_assert(sizeof(cpu_state_record) == 16);
static_assert(offsetof(cpu_state_record, entry_control) == 4);
static_assert(offsetof(cpu_state_record, exit_cpsr) == 8);
static_assert(offsetof(cpu_state_record, exit_control) == 12);

// Address of the installed record; 0 until verify_cpu_mode_and_lpae allocates it.
extern uint32_t cpu_state_pointer;

// Prints the entry mode line, installs the record and checks ID_MMFR0. EFI_SUCCESS; the
// status of AllocatePool or InstallConfigurationTable (record freed); or EFI_UNSUPPORTED for a
// processor without long descriptors (table removed, record freed).
EFI_STATUS verify_cpu_mode_and_lpae();

// Fills the second half of the record. Calls no firmware service: runs after the exit.
void record_exit_cpu_state();
