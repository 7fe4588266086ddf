// The first and the last step of the UEFI road that look at the processor itself.
#include "uefi-stub/platform/cpu_state.h"

#include "uefi-stub/arch/cpu_registers.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/road/stub_globals.h"

KOVRA_STUB_DATA uint32_t cpu_state_pointer = 0;

namespace {

// HSCTLR may only be read in HYP mode; any other mode runs under SCTLR.
uint32_t read_control_for(uint32_t cpsr)
{
    return cpsr_is_hyp(cpsr) ? read_hsctlr() : read_sctlr();
}

cpu_state_record *record()
{
    return reinterpret_cast<cpu_state_record *>(static_cast<uintptr_t>(cpu_state_pointer));
}

}  // namespace

EFI_STATUS verify_cpu_mode_and_lpae()
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    uint32_t cpsr = read_cpsr();
    uint32_t control = read_control_for(cpsr);
    print_levelled_message(KOVRA_LEVEL_INFO "Entering in %s mode with MMU %sabled\n",
                           cpsr_is_hyp(cpsr) ? "HYP" : "SVC",
                           (control & kSctlrMmuEnable) ? "en" : "dis");

    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &buffer);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_state_pointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    record()->entry_cpsr = cpsr;
    record()->entry_control = control;

    status = bs->InstallConfigurationTable(&KOVRA_CPU_STATE_TABLE_GUID, buffer);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(buffer);
        return status;
    }

    uint32_t vmsa = read_id_mmfr0() & kIdMmfr0VmsaMask;
    if (vmsa >= 5 && vmsa <= 7)
        return EFI_SUCCESS;
    print_levelled_message(KOVRA_LEVEL_ERROR
                           "ERROR: This LPAE kernel is not supported by your CPU\n");
    bs->InstallConfigurationTable(&KOVRA_CPU_STATE_TABLE_GUID, nullptr);
    bs->FreePool(buffer);
    return EFI_UNSUPPORTED;
}

void record_exit_cpu_state()
{
    uint32_t cpsr = read_cpsr();
    record()->exit_cpsr = cpsr;
    record()->exit_control = read_control_for(cpsr);
}
