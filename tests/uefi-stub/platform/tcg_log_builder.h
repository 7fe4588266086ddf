// Hand-built TCG event logs for the TPM tests and the fuzz corpus: TCG 1.2 events, the Spec ID
// header event of a crypto-agile log, crypto-agile events and final-events tables.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace tcg {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSha1 = 0x0004, kSha256 = 0x000b, kSha384 = 0x000c;

inline void put(Bytes &out, uint64_t value, int width)
{
    for (int i = 0; i < width; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// TCG_PCR_EVENT with a 20-byte digest.
inline Bytes event1(uint32_t pcr, uint32_t type, const Bytes &data, uint8_t digest_fill = 0)
{
    Bytes e;
    put(e, pcr, 4);
    put(e, type, 4);
    e.insert(e.end(), 20, digest_fill);
    put(e, data.size(), 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

struct algorithm {
    uint16_t id, digest_size;
};

// The Spec ID event data ("Spec ID Event03") for these algorithms, with vendor bytes.
inline Bytes spec_id_data(const std::vector<algorithm> &algorithms,
                          const char *signature = "Spec ID Event03")
{
    Bytes d(signature, signature + 16);
    put(d, 0, 4);  // platformClass
    put(d, 0, 1);  // specVersionMinor
    put(d, 2, 1);  // specVersionMajor
    put(d, 0, 1);  // specErrata
    put(d, 1, 1);  // uintnSize in 32-bit units: a 32-bit UINTN
    put(d, algorithms.size(), 4);
    for (const auto &a : algorithms) {
        put(d, a.id, 2);
        put(d, a.digest_size, 2);
    }
    put(d, 0, 1);  // vendorInfoSize
    return d;
}

inline Bytes spec_id_header(const std::vector<algorithm> &algorithms)
{
    return event1(0, 3, spec_id_data(algorithms));
}

// TCG_PCR_EVENT2 with the given (algorithm, digest size) digests, each filled with its id.
inline Bytes event2(uint32_t pcr, uint32_t type, const std::vector<algorithm> &digests,
                    const Bytes &data)
{
    Bytes e;
    put(e, pcr, 4);
    put(e, type, 4);
    put(e, digests.size(), 4);
    for (const auto &d : digests) {
        put(e, d.id, 2);
        e.insert(e.end(), d.digest_size, static_cast<uint8_t>(d.id));
    }
    put(e, data.size(), 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// A log of these events back to back, and the offset of the last one.
inline std::pair<Bytes, uint32_t> log_of(const std::vector<Bytes> &events)
{
    Bytes log;
    uint32_t last = 0;
    for (const auto &e : events) {
        last = static_cast<uint32_t>(log.size());
        log.insert(log.end(), e.begin(), e.end());
    }
    return {log, last};
}

// EFI_TCG2_FINAL_EVENTS_TABLE: Version 1, NumberOfEvents, the events.
inline Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes> &events)
{
    Bytes t;
    put(t, 1, 8);
    put(t, number_of_events, 8);
    for (const auto &e : events)
        t.insert(t.end(), e.begin(), e.end());
    return t;
}

}  // namespace tcg
