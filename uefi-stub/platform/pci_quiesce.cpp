// Two passes over the handles of EFI_PCI_IO_PROTOCOL: first the disconnects (which may stop
// a driver that would otherwise restart DMA), then the bridges' Command registers.
#include "uefi-stub/platform/pci_quiesce.h"

#include <stdint.h>

#include "uefi-stub/console/console.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// PCI Local Bus Specification, configuration-space header.
constexpr UINT32 kPciCommandRegister = 0x04;
constexpr uint16_t kPciCommandBusMaster = 1u << 2;
constexpr UINT32 kPciClassRegister = 0x0a;  // sub-class low byte, base class high byte
constexpr uint16_t kPciClassVgaDisplay = 0x0300;
constexpr uint16_t kPciClassPciBridge = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    void *pci = nullptr;
    if (saved_system_table->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) !=
        EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(pci);
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, uint16_t *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

void disconnect_devices_off_bus_0(EFI_HANDLE *handles, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (pci == nullptr)
            continue;
        UINTN segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        uint16_t class_code;
        if (!read_config16(pci, kPciClassRegister, &class_code) ||
            class_code == kPciClassVgaDisplay)
            continue;
        saved_system_table->BootServices->DisconnectController(handles[i], nullptr, nullptr);
    }
}

void stop_bridge_bus_mastering(EFI_HANDLE *handles, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (pci == nullptr)
            continue;
        uint16_t class_code, command;
        if (!read_config16(pci, kPciClassRegister, &class_code) || class_code != kPciClassPciBridge)
            continue;
        if (!read_config16(pci, kPciCommandRegister, &command) || !(command & kPciCommandBusMaster))
            continue;
        command &= static_cast<uint16_t>(~kPciCommandBusMaster);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, kPciCommandRegister, 1, &command) !=
            EFI_SUCCESS)
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}

}  // namespace

void quiesce_pci_bridges()
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    UINTN size = 0;
    EFI_STATUS status =
        bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    UINTN allocated = size;
    void *buffer = nullptr;
    if (bs->AllocatePool(EfiLoaderData, allocated, &buffer) != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) !=
        EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(buffer);
        return;
    }

    // The buffer holds no more than the probe asked for, whatever the second call reports.
    uint32_t count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);
    disconnect_devices_off_bus_0(handles, count);
    stop_bridge_bus_mastering(handles, count);
    bs->FreePool(buffer);
}
