// Memory map and page blocks through the saved system table's boot services. These print
// nothing: callers decide what a failure means.
#include "uefi-stub/memory/memory_map.h"

#include "uefi-stub/road/stub_globals.h"

namespace {

// Room for 8 descriptors beyond what the firmware last asked for, so that the allocations
// made between fetching the map and leaving boot services still fit when it is read again.
constexpr uint32_t kSpareDescriptors = 8;

EFI_BOOT_SERVICES *boot_services() { return saved_system_table->BootServices; }

}  // namespace

EFI_STATUS fetch_memory_map(const memory_map_request *request)
{
    uint32_t descriptor_size = kMemoryDescriptorGuess;
    uint32_t map_size = 32 * descriptor_size;
    for (;;) {
        uint32_t buffer_size = map_size;
        void *buffer = nullptr;
        EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, buffer_size, &buffer);
        if (status != EFI_SUCCESS)
            return status;

        UINTN firmware_map_size = map_size;
        UINTN firmware_key = 0;
        UINTN firmware_descriptor_size = 0;
        UINT32 firmware_version = 0;
        status = boot_services()->GetMemoryMap(
            &firmware_map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &firmware_key,
            &firmware_descriptor_size, &firmware_version);
        map_size = static_cast<uint32_t>(firmware_map_size);
        descriptor_size = static_cast<uint32_t>(firmware_descriptor_size);
        *request->map_size = map_size;
        *request->descriptor_size = descriptor_size;
        *request->buffer_size = buffer_size;

        if (status == EFI_SUCCESS && descriptor_size == 0) {
            // No stride to walk the map with; and the spare test below would divide by it.
            boot_services()->FreePool(buffer);
            return EFI_INVALID_PARAMETER;
        }
        if (status == EFI_SUCCESS &&
            (buffer_size - map_size) / descriptor_size >= kSpareDescriptors) {
            if (request->map_key != nullptr)
                *request->map_key = static_cast<uint32_t>(firmware_key);
            if (request->descriptor_version != nullptr)
                *request->descriptor_version = firmware_version;
            *request->map = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
            return EFI_SUCCESS;
        }
        boot_services()->FreePool(buffer);
        if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL)
            return status;
        map_size += kSpareDescriptors * descriptor_size;
    }
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t limit)
{
    if (size > kLargestPageBlock)
        return EFI_INVALID_PARAMETER;
    // Last byte of the highest whole page at or below limit; a limit of 0xffffffff wraps to
    // 0 and back to 0xffffffff.
    uint32_t highest = ((limit + 1) & ~uint32_t{0xfff}) - 1;
    EFI_PHYSICAL_ADDRESS block = highest;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                       page_count_for(size), &block);
    if (status == EFI_SUCCESS)
        *address = static_cast<uint32_t>(block);
    return status;
}

void free_page_block(uint32_t size, uint32_t address)
{
    if (size == 0 || size > kLargestPageBlock)
        return;
    boot_services()->FreePages(EFI_PHYSICAL_ADDRESS{address}, page_count_for(size));
}
