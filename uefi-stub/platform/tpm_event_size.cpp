// TCG PC Client Platform Firmware Profile: TCG_PCR_EVENT2 is PCRIndex, EventType, a counted
// list of (u16 algorithm, digest) pairs whose digest sizes only the log's Spec ID header
// event gives, then EventSize and the data. Fields after offset 12 may be unaligned.
#include "uefi-stub/platform/tpm_event_size.h"

#include "lib/string_routines.h"
#include "uefi-stub/platform/record_bytes.h"

namespace {

constexpr uint32_t kEvNoAction = 3;
constexpr uint32_t kDigestOffset = 8;  // the 20-byte SHA-1 digest of TCG_PCR_EVENT
constexpr uint32_t kSha1DigestSize = 20;
constexpr uint32_t kSignatureOffset = 32;
constexpr uint32_t kAlgorithmCountOffset = 56;
constexpr uint32_t kAlgorithmListOffset = 60;
constexpr uint32_t kAlgorithmEntrySize = 4;  // u16 algorithmId, u16 digestSize
constexpr char kSpecIdSignature[16] = "Spec ID Event03";

constexpr uint32_t kEvent2DigestCountOffset = 8;
constexpr uint32_t kEvent2DigestsOffset = 12;

// The header's algorithm list, once the header has passed its checks.
struct algorithm_list {
    const uint8_t *entries;
    uint32_t count;
};

// True with the list filled when header is a Spec ID event that lies wholly in its bytes,
// with its algorithm list inside its own event data.
bool read_spec_id_header(tcg_bytes header, algorithm_list *list)
{
    const uint8_t *h = header.start;
    if (header.length < kTcgPcrEventDataOffset)
        return false;
    uint32_t data_size = read_le32(h + kTcgPcrEventSizeOffset);
    if (data_size > header.length - kTcgPcrEventDataOffset)
        return false;
    uint32_t extent = kTcgPcrEventDataOffset + data_size;
    if (extent < kAlgorithmListOffset)
        return false;
    if (read_le32(h) != 0 || read_le32(h + 4) != kEvNoAction)
        return false;
    for (uint32_t i = 0; i < kSha1DigestSize; i++) {
        if (h[kDigestOffset + i] != 0)
            return false;
    }
    if (memcmp(h + kSignatureOffset, kSpecIdSignature, sizeof kSpecIdSignature) != 0)
        return false;
    uint32_t count = read_le32(h + kAlgorithmCountOffset);
    if (count == 0 || count > (extent - kAlgorithmListOffset) / kAlgorithmEntrySize)
        return false;
    list->entries = h + kAlgorithmListOffset;
    list->count = count;
    return true;
}

// Digest size of the first entry for algorithm, or -1 when the list lacks it.
int32_t digest_size_of(const algorithm_list &list, uint16_t algorithm)
{
    for (uint32_t j = 0; j < list.count; j++) {
        const uint8_t *entry = list.entries + j * kAlgorithmEntrySize;
        if (read_le16(entry) == algorithm)
            return read_le16(entry + 2);
    }
    return -1;
}

}  // namespace

uint64_t declared_crypto_agile_event_size(tcg_bytes event, tcg_bytes header)
{
    algorithm_list list;
    if (!read_spec_id_header(header, &list))
        return 0;
    const uint64_t past = uint64_t{event.length} + 1;
    const uint8_t *e = event.start;
    if (event.length < kEvent2DigestsOffset)
        return past;
    uint32_t digests = read_le32(e + kEvent2DigestCountOffset);
    if (digests != list.count)
        return 0;

    // position: bytes of the event consumed so far, never beyond event.length.
    uint32_t position = kEvent2DigestsOffset;
    for (uint32_t i = 0; i < digests; i++) {
        if (event.length - position < 2)
            return past;
        int32_t digest_size = digest_size_of(list, read_le16(e + position));
        position += 2;
        if (digest_size < 0)
            return 0;
        if (static_cast<uint32_t>(digest_size) > event.length - position)
            return past;
        position += static_cast<uint32_t>(digest_size);
    }
    if (event.length - position < 4)
        return past;
    uint32_t data_size = read_le32(e + position);
    position += 4;
    if (read_le32(e + 4) == 0 && data_size == 0)
        return 0;
    return uint64_t{position} + data_size;
}

uint32_t measure_crypto_agile_event(tcg_bytes event, tcg_bytes header)
{
    uint64_t size = declared_crypto_agile_event_size(event, header);
    return size <= event.length ? static_cast<uint32_t>(size) : 0;
}

uint32_t measure_final_events(tcg_bytes events, uint64_t number_of_events, tcg_bytes header)
{
    if (number_of_events == 0)
        return 0;
    int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number_of_events));
    // An event of size 0 stops the sum: the remaining events would all be measured at the
    // same place and add nothing.
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; i++) {
        uint32_t size =
            measure_crypto_agile_event({events.start + sum, events.length - sum}, header);
        if (size == 0)
            break;
        sum += size;
    }
    return sum;
}
