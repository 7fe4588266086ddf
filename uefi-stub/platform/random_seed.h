// Random bytes for the kernel: the configuration table KOVRA_BOOT_SEED_TABLE_GUID holds 32
// fresh bytes from EFI_RNG_PROTOCOL followed by the seed of an earlier boot loader's record.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Crosses to the kernel (and is read in this layout from an earlier boot loader):
//   offset 0  u32   size: the seed bytes that follow
//   offset 4  size  seed
// in EfiACPIReclaimMemory pool.
constexpr uint32_t kBootSeedHeaderSize = 4;
constexpr uint32_t kBootSeedFreshBytes = 32;
constexpr uint32_t kBootSeedLargestMerged = 512;  // a larger earlier seed is not merged

// Installs a new record; EFI_SUCCESS or the status of the failing step (LocateProtocol,
// AllocatePool, GetRNG or InstallConfigurationTable). An earlier record stays as it was on
// every failure; no fresh seed byte is left in freed memory.
EFI_STATUS install_boot_random_seed();

// count random bytes into buffer with the RNG's default algorithm; prints nothing.
EFI_STATUS read_firmware_random(uint32_t count, void *buffer);
