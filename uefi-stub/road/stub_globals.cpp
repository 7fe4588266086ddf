// Definitions and load values of the stub's globals (see stub_globals.h).
#include "uefi-stub/road/stub_globals.h"

#include "uefi-stub/memory/kernel_image.h"

KOVRA_STUB_DATA EFI_SYSTEM_TABLE *saved_system_table = nullptr;
int32_t print_threshold = kDefaultPrintThreshold;
uint8_t nokaslr_flag = 1;
KOVRA_STUB_DATA uint8_t noinitrd_flag = 0;
KOVRA_STUB_DATA uint8_t novamap_flag = 0;
KOVRA_STUB_DATA uint8_t pci_dma_quiesce_flag = 0;
KOVRA_STUB_DATA uint8_t nochunk_flag = 0;
KOVRA_STUB_DATA uint8_t soft_reserve_off_flag = 0;
KOVRA_STUB_DATA graphics_request_record graphics_request = {};
uint64_t runtime_virtual_base = kDefaultRuntimeVirtualBase;
KOVRA_STUB_DATA uint8_t runtime_identity_flag = 0;

#if KOVRA_HOST
void reset_stub_globals()
{
    saved_system_table = nullptr;
    print_threshold = kDefaultPrintThreshold;
    nokaslr_flag = 1;
    noinitrd_flag = 0;
    novamap_flag = 0;
    pci_dma_quiesce_flag = 0;
    nochunk_flag = 0;
    soft_reserve_off_flag = 0;
    graphics_request = {};
    runtime_virtual_base = kDefaultRuntimeVirtualBase;
    runtime_identity_flag = 0;
    host_kernel_image = {0, 0};
}
#endif
