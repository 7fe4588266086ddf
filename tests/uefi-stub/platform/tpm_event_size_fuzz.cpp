// Arbitrary TCG logs and final-events tables for the event-size code. Input:
//   u16 log length, u16 last-entry offset, u32 NumberOfEvents (low word), then the log and,
//   after it, the final events.
// The log and the final events each sit at the end of an allocation of exactly their size,
// so any read past what the firmware described is caught by AddressSanitizer; the reads
// before them are caught as well, since the allocation starts where they start.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "uefi-stub/platform/tpm_event_size.h"

namespace {

// An exact-size copy; a zero-size one is still a distinct allocation with no readable byte.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0)
        memcpy(copy.get(), data, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    size_t log_size = data[0] | data[1] << 8;
    size_t last = data[2] | data[3] << 8;
    uint32_t number_of_events = data[4] | data[5] << 8 | data[6] << 16 | uint32_t{data[7]} << 24;
    data += 8;
    size -= 8;
    if (log_size > size)
        log_size = size;
    if (last > log_size)
        last = log_size;

    auto log = exact_copy(data, log_size);
    auto final_events = exact_copy(data + log_size, size - log_size);
    const uint32_t final_size = static_cast<uint32_t>(size - log_size);

    // As the stub reads a log: the header may reach up to the last entry, unless it is the
    // last entry itself.
    tcg_bytes header = {log.get(), static_cast<uint32_t>(last != 0 ? last : log_size)};
    tcg_bytes last_event = {log.get() + last, static_cast<uint32_t>(log_size - last)};

    uint32_t event_size = measure_crypto_agile_event(last_event, header);
    if (event_size > last_event.length)
        abort();
    uint32_t sum = measure_final_events({final_events.get(), final_size},
                                        number_of_events | uint64_t{1} << 32, header);
    if (sum > final_size)
        abort();
    return 0;
}
