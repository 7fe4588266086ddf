// Sizes of crypto-agile (TCG_PCR_EVENT2) events, as the kernel's copy of the TPM event log
// needs them: the log's last event and the leading events of the final-events table.
// Every read stays within the bytes that the caller says the firmware described; an event
// that fails its checks has size 0.
#pragma once

#include <stdint.h>

// TCG_PCR_EVENT, the TCG 1.2 event that also heads every crypto-agile log.
constexpr uint32_t kTcgPcrEventSizeOffset = 28;
constexpr uint32_t kTcgPcrEventDataOffset = 32;

// Readable firmware bytes: [start, start + length).
struct tcg_bytes {
    const uint8_t *start;
    uint32_t length;
};

// Size that the event at event.start declares, judged against the Spec ID header event at
// header.start: 0 unless the header is valid, the event's digest count matches the header's
// algorithm count, every digest's algorithm is in the header's list, and the event is not an
// empty event of type 0. Its fields are read only within event.length bytes; a result above
// event.length means that the event reaches past them.
uint64_t declared_crypto_agile_event_size(tcg_bytes event, tcg_bytes header);

// As above, but 0 also for an event that does not lie wholly within event.length bytes.
uint32_t measure_crypto_agile_event(tcg_bytes event, tcg_bytes header);

// Bytes taken by the leading events of a final-events table: number_of_events taken as a
// signed 32-bit count (none when it is not positive), up to the first event of size 0.
// events are the bytes after the table's 16-byte head.
uint32_t measure_final_events(tcg_bytes events, uint64_t number_of_events, tcg_bytes header);
