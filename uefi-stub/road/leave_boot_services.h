// The stub's only way out of boot services: the final memory map, a callback that records it
// in place, and ExitBootServices, retried once when the firmware calls the map key stale.
#pragma once

#include "uefi-stub/efi/efi.h"
#include "uefi-stub/memory/memory_map.h"

struct exit_callback_context;  // the kernel-tree builder's; passed through untouched

// Runs after each successful memory-map read and before each ExitBootServices call. It must
// not call the firmware, allocate or print: any change to the map makes its key stale.
typedef EFI_STATUS (*exit_callback)(const memory_map_request *request,
                                    exit_callback_context *context);

// request must have all six words. Stops PCI bus mastering first when pci_dma_quiesce_flag is
// set, fetches the map into request, runs callback and calls ExitBootServices; on
// EFI_INVALID_PARAMETER re-reads the map into the same buffer, runs callback again and calls
// ExitBootServices once more. Returns EFI_SUCCESS once boot services are gone, else the failing
// step's status unchanged. The map buffer is released only when the first callback run fails;
// after any later failure it stays allocated, and after success it is the kernel's final map.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request,
                               exit_callback_context *context, exit_callback callback);
