// The new record is built, filled and installed before the earlier one is wiped and freed,
// so a failure at any step leaves the earlier seed published.
#include "uefi-stub/platform/random_seed.h"

#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/config_table.h"
#include "uefi-stub/platform/record_bytes.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

EFI_RNG_PROTOCOL *locate_rng(EFI_STATUS *status)
{
    void *rng = nullptr;
    *status =
        saved_system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (*status == EFI_SUCCESS && rng == nullptr)
        *status = EFI_NOT_FOUND;  // found, but nothing to call: as good as none
    return static_cast<EFI_RNG_PROTOCOL *>(rng);
}

void warn_retaining(const uint8_t *previous)
{
    if (previous != nullptr)
        print_levelled_message(KOVRA_LEVEL_WARNING
                               "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS install_boot_random_seed()
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    if (status != EFI_SUCCESS)
        return status;

    uint8_t *previous = static_cast<uint8_t *>(lookup_config_table(&KOVRA_BOOT_SEED_TABLE_GUID));
    uint32_t previous_size = 0;
    if (previous != nullptr) {
        previous_size = read_le32(previous);
        if (previous_size > kBootSeedLargestMerged)
            previous_size = 0;
    }

    uint32_t record_size = kBootSeedHeaderSize + kBootSeedFreshBytes + previous_size;
    void *buffer = nullptr;
    status = bs->AllocatePool(EfiACPIReclaimMemory, record_size, &buffer);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_WARNING
                               "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(previous);
        return status;
    }
    uint8_t *record = static_cast<uint8_t *>(buffer);

    uint8_t *fresh = record + kBootSeedHeaderSize;
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, kBootSeedFreshBytes, fresh);
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, kBootSeedFreshBytes, fresh);
    if (status == EFI_SUCCESS) {
        write_le32(record, kBootSeedFreshBytes + previous_size);
        if (previous_size != 0)
            memcpy(fresh + kBootSeedFreshBytes, previous + kBootSeedHeaderSize, previous_size);
        status = bs->InstallConfigurationTable(&KOVRA_BOOT_SEED_TABLE_GUID, record);
    }
    if (status != EFI_SUCCESS) {
        memset(record, 0, record_size);
        bs->FreePool(record);
        print_levelled_message(KOVRA_LEVEL_WARNING
                               "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        warn_retaining(previous);
        return status;
    }

    if (previous_size != 0) {
        memset(previous + kBootSeedHeaderSize, 0, previous_size);
        bs->FreePool(previous);
    }
    return EFI_SUCCESS;
}

EFI_STATUS read_firmware_random(uint32_t count, void *buffer)
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, count, static_cast<UINT8 *>(buffer));
}
