// The crypto-agile log is asked for first and the TCG 1.2 log second. The firmware gives only
// the log's start and the start of its last event; the log's size follows from the last
// event's own fields.
#include "uefi-stub/platform/tpm_event_log.h"

#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/config_table.h"
#include "uefi-stub/platform/record_bytes.h"
#include "uefi-stub/platform/tpm_event_size.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint32_t kFinalEventsHeadSize = 16;  // Version u64, NumberOfEvents u64

const uint8_t *at(uint32_t address)
{
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

// The bytes from address to the top of 32-bit memory: as far as an event there may reach.
tcg_bytes up_to_4gib(uint32_t address)
{
    return {at(address), address == 0 ? 0xffffffffu : 0u - address};
}

// Bytes of the final events that the firmware recorded after it built the log.
uint32_t measure_final_events_table(tcg_bytes header)
{
    const void *table = lookup_config_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    if (table == nullptr)
        return 0;
    tcg_bytes bytes = up_to_4gib(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)));
    if (bytes.length < kFinalEventsHeadSize)
        return 0;
    uint64_t number_of_events = read_le32(bytes.start + 8) | uint64_t{read_le32(bytes.start + 12)}
                                                                 << 32;
    return measure_final_events(
        {bytes.start + kFinalEventsHeadSize, bytes.length - kFinalEventsHeadSize}, number_of_events,
        header);
}

}  // namespace

void publish_tpm_event_log()
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    void *interface = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
        interface == nullptr)
        return;
    EFI_TCG2_PROTOCOL *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
        if (status != EFI_SUCCESS || location == 0)
            return;
    }

    // A log above 4 GiB is out of reach of the stub's 32-bit pointers.
    if (location >= kFourGiB || last_entry >= kFourGiB)
        return;
    uint32_t start = static_cast<uint32_t>(location);
    uint32_t last = static_cast<uint32_t>(last_entry);
    // The header event may reach at most to the last event, unless it is the last event.
    tcg_bytes header = up_to_4gib(start);
    if (last > start)
        header.length = last - start;

    uint64_t log_size = 0;
    if (last_entry != 0) {
        if (last < start)
            return;
        tcg_bytes last_event = up_to_4gib(last);
        uint64_t last_size;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
            if (last_event.length < kTcgPcrEventDataOffset)
                return;
            last_size = kTcgPcrEventDataOffset +
                        uint64_t{read_le32(last_event.start + kTcgPcrEventSizeOffset)};
        } else {
            last_size = declared_crypto_agile_event_size(last_event, header);
        }
        // A last event that does not end within 32-bit memory cannot be copied.
        if (last_size > last_event.length)
            return;
        log_size = (last - start) + last_size;
    }
    if (log_size + kTpmLogRecordOverhead > 0xffffffffu)
        return;

    uint32_t final_size = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        final_size = measure_final_events_table(header);

    uint32_t record_size = static_cast<uint32_t>(log_size) + kTpmLogRecordOverhead;
    void *buffer = nullptr;
    if (bs->AllocatePool(EfiLoaderData, record_size, &buffer) != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    uint8_t *record = static_cast<uint8_t *>(buffer);
    memset(record, 0, record_size);
    write_le32(record, static_cast<uint32_t>(log_size));
    write_le32(record + 4, final_size);
    record[8] = static_cast<uint8_t>(format);
    memcpy(record + kTpmLogRecordLogOffset, at(start), static_cast<uint32_t>(log_size));

    if (bs->InstallConfigurationTable(&KOVRA_TPM_LOG_TABLE_GUID, record) != EFI_SUCCESS)
        bs->FreePool(record);
}
