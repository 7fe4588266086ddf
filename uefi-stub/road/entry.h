// The PE/COFF entry point of the boot image and the road it runs under boot services: the
// command line and options, the kernel region, the device tree, the initial RAM disk, the
// tables for the kernel, the exit from boot services and the hand-off to the decompressor.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Crosses to the kernel as the configuration table KOVRA_MEMORY_RESERVATION_TABLE_GUID:
// 16 bytes of EfiLoaderData pool, little-endian, every field written as 0 (no reservations).
struct memory_reservation_record {
    uint32_t field_0;
    uint32_t field_4;
    uint64_t field_8;
};
static_assert(sizeof(memory_reservation_record) == 16);
static_assert(offsetof(memory_reservation_record, field_4) == 4);
static_assert(offsetof(memory_reservation_record, field_8) == 8);

// The application entry (r0 = image handle, r1 = system table). Returns only when a step
// fails before boot services have been left, with that step's status; otherwise it ends in
// enter_from_uefi_stub.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
