// Leaving boot services. After the first ExitBootServices call a firmware may already have
// shut part of its services down, so the retry uses nothing but GetMemoryMap, the callback
// and ExitBootServices.
#include "uefi-stub/road/leave_boot_services.h"

#include "uefi-stub/platform/pci_quiesce.h"
#include "uefi-stub/road/stub_globals.h"

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request,
                               exit_callback_context *context, exit_callback callback)
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    // Before the map is read: it allocates and frees pool memory.
    if (pci_dma_quiesce_flag)
        quiesce_pci_bridges();

    EFI_STATUS status = fetch_memory_map(request);
    if (status != EFI_SUCCESS)
        return status;
    void *map = reinterpret_cast<void *>(uintptr_t{*request->map});

    status = callback(request, context);
    if (status != EFI_SUCCESS) {
        bs->FreePool(map);
        return status;
    }
    status = bs->ExitBootServices(image_handle, *request->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key was stale: read the map again into the buffer we hold, never a new one.
    *request->map_size = *request->buffer_size;
    status =
        bs->GetMemoryMap(request->map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map),
                         request->map_key, request->descriptor_size, request->descriptor_version);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(request, context);
    if (status != EFI_SUCCESS)
        return status;
    return bs->ExitBootServices(image_handle, *request->map_key);
}
