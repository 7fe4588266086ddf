// The TPM event log hand-over: the record the kernel reads (byte by byte) for crypto-agile
// and TCG 1.2 logs, the size of the last event and of the final events, logs that are not
// laid out in 32-bit memory, and each failure's outcome.
#include "uefi-stub/platform/tpm_event_log.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/uefi-stub/platform/services_fixture.h"
#include "tests/uefi-stub/platform/tcg_log_builder.h"
#include "uefi-stub/platform/tpm_event_size.h"

namespace {

using tcg::algorithm;
using tcg::event1;
using tcg::event2;

const std::vector<algorithm> kBanks = {{tcg::kSha1, 20}, {tcg::kSha256, 32}};
const tcg::Bytes kHeader = tcg::spec_id_header(kBanks);
const tcg::Bytes kBoot = event2(0, 0xd, kBanks, {'a', 'b', 'c'});                   // 75 bytes
const tcg::Bytes kSeparator = event2(7, 0x80000001, kBanks, tcg::Bytes(10, 0x5a));  // 82
const tcg::Bytes kAction = event2(5, 0x80000007, kBanks, tcg::Bytes(1, 0x01));      // 73
const tcg::Bytes kUnknownBank = event2(1, 0xd, {{tcg::kSha1, 20}, {tcg::kSha384, 48}}, {1});
const tcg::Bytes kOneDigest = event2(1, 0xd, {{tcg::kSha1, 20}}, {1});
const tcg::Bytes kEmptyType0 = event2(0, 0, kBanks, {});
const tcg::Bytes kType0WithData = event2(0, 0, kBanks, {1, 2, 3, 4});

tcg::Bytes header_with(const char *signature, uint32_t pcr = 0, uint32_t type = 3,
                       uint8_t digest_fill = 0)
{
    return event1(pcr, type, tcg::spec_id_data(kBanks, signature), digest_fill);
}

class TpmEventLog : public services_fixture {
protected:
    void *installed() { return fw().config_table(KOVRA_TPM_LOG_TABLE_GUID); }

    // Checks the installed record against the fields and the first log_size bytes of log.
    void expect_record(const tcg::Bytes &log, uint32_t log_size, uint32_t final_size,
                       uint8_t format)
    {
        void *record = installed();
        ASSERT_NE(record, nullptr);
        const auto live = fw().live_pool();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(record));
        EXPECT_EQ(live[0].type, EfiLoaderData);
        ASSERT_EQ(live[0].size, log_size + 12u);
        ASSERT_LE(log_size, log.size());
        mock::Bytes expected;
        append_le(expected, log_size, 4);
        append_le(expected, final_size, 4);
        expected.push_back(format);
        expected.insert(expected.end(), log.begin(), log.begin() + log_size);
        expected.insert(expected.end(), 3, 0);
        EXPECT_EQ(bytes_at(record, live[0].size), expected);
    }

    void expect_nothing_published()
    {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_TRUE(fw().live_pool().empty());
        EXPECT_EQ(fw().count("AllocatePool"), 0u);
    }
};

TEST_F(TpmEventLog, CryptoAgileLogsAndTheirFinalEvents)
{
    const struct {
        const char *what;
        std::vector<tcg::Bytes> events;
        std::optional<tcg::Bytes> final_table;
        int32_t log_size;  // -1: the whole log
        uint32_t final_size;
    } cases[] = {
        {"three events, no final table", {kHeader, kBoot, kSeparator}, std::nullopt, -1, 0},
        {"type 0 with data counts", {kHeader, kBoot, kType0WithData}, std::nullopt, -1, 0},
        {"last entry is the header", {kHeader}, std::nullopt, 0, 0},
        {"last event of an unknown bank",
         {kHeader, kBoot, kUnknownBank},
         std::nullopt,
         int32_t(kHeader.size() + kBoot.size()),
         0},
        {"last event with too few digests",
         {kHeader, kBoot, kOneDigest},
         std::nullopt,
         int32_t(kHeader.size() + kBoot.size()),
         0},
        {"last event empty of type 0",
         {kHeader, kBoot, kEmptyType0},
         std::nullopt,
         int32_t(kHeader.size() + kBoot.size()),
         0},
        {"wrong signature",
         {header_with("Spec ID Event02"), kBoot, kSeparator},
         tcg::final_events_table(1, {kAction}),
         int32_t(kHeader.size() + kBoot.size()),
         0},
        {"header PCR 1",
         {header_with("Spec ID Event03", 1), kBoot},
         std::nullopt,
         int32_t(kHeader.size()),
         0},
        {"header not EV_NO_ACTION",
         {header_with("Spec ID Event03", 0, 4), kBoot},
         std::nullopt,
         int32_t(kHeader.size()),
         0},
        {"header digest not zero",
         {header_with("Spec ID Event03", 0, 3, 1), kBoot},
         std::nullopt,
         int32_t(kHeader.size()),
         0},
        {"header without algorithms",
         {tcg::spec_id_header({}), event2(0, 1, {}, {1})},
         std::nullopt,
         int32_t(kHeader.size() - 8),
         0},
        {"three final events",
         {kHeader, kBoot},
         tcg::final_events_table(3, {kAction, kSeparator, kBoot}),
         -1,
         73 + 82 + 75},
        {"the second final event fails",
         {kHeader, kBoot},
         tcg::final_events_table(3, {kAction, kUnknownBank, kBoot}),
         -1,
         73},
        {"only NumberOfEvents are counted",
         {kHeader, kBoot},
         tcg::final_events_table(2, {kAction, kSeparator, kBoot}),
         -1,
         73 + 82},
        {"NumberOfEvents 0", {kHeader, kBoot}, tcg::final_events_table(0, {kAction}), -1, 0},
        {"NumberOfEvents 0x100000000",
         {kHeader, kBoot},
         tcg::final_events_table(0x100000000ull, {kAction}),
         -1,
         0},
        {"NumberOfEvents with bit 31 set",
         {kHeader, kBoot},
         tcg::final_events_table(0x80000001ull, {kAction}),
         -1,
         0},
        {"high word ignored",
         {kHeader, kBoot},
         tcg::final_events_table(0x500000001ull, {kAction, kBoot}),
         -1,
         73},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        auto [log, last] = tcg::log_of(c.events);
        mock::Tcg2 &tcg2 = fw().add_tcg2();
        tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
        tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, event1(0, 1, {1}), 0);
        if (c.final_table)
            fw().install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fw().place(*c.final_table));

        publish_tpm_event_log();

        uint32_t size = c.log_size < 0 ? uint32_t(log.size()) : uint32_t(c.log_size);
        expect_record(log, size, c.final_size, 2);
        EXPECT_EQ(fw().console_text(), "");
        const auto asked = fw().calls_of("Tcg2.GetEventLog");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].args[0], EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(TpmEventLog, Tcg12LogsWhenNoCryptoAgileLogIsOffered)
{
    // A first event that would pass as a Spec ID header: still no final events for TCG 1.2.
    const tcg::Bytes first = kHeader;
    const tcg::Bytes second = event1(4, 5, tcg::Bytes(200, 0x33), 0x77);
    const auto [log, last] = tcg::log_of({first, second});
    const struct {
        const char *what;
        bool offer_empty_crypto_agile;  // format 2 answers with location 0
    } cases[] = {{"format 2 unsupported", false}, {"format 2 at location 0", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::Tcg2 &tcg2 = fw().add_tcg2();
        if (c.offer_empty_crypto_agile)
            tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {}, 0);
        tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log, last);
        fw().install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                           fw().place(tcg::final_events_table(1, {kAction})));

        publish_tpm_event_log();

        expect_record(log, last + 32 + 200, 0, 1);
        const auto asked = fw().calls_of("Tcg2.GetEventLog");
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].args[0], EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
    }
}

TEST_F(TpmEventLog, LastEntryZeroPublishesAnEmptyLog)
{
    const auto [log, last] = tcg::log_of({kHeader, kBoot});
    mock::Tcg2 &tcg2 = fw().add_tcg2();
    tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
    tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2].last_entry = 0;
    fw().install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                       fw().place(tcg::final_events_table(1, {kAction})));
    publish_tpm_event_log();
    expect_record(log, 0, 73, 2);
}

TEST_F(TpmEventLog, NothingIsPublishedWithoutALog)
{
    const struct {
        const char *what;
        bool tcg2;
        bool crypto_agile_at_0, tcg12_at_0;
        call_list calls;
    } cases[] = {
        {"no TCG2 protocol", false, false, false, {"LocateProtocol"}},
        {"no log in either format",
         true,
         false,
         false,
         {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}},
        {"both formats at location 0",
         true,
         true,
         true,
         {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        if (c.tcg2) {
            mock::Tcg2 &tcg2 = fw().add_tcg2();
            if (c.crypto_agile_at_0)
                tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {}, 0);
            if (c.tcg12_at_0)
                tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {}, 0);
        }
        publish_tpm_event_log();
        EXPECT_EQ(service_calls(), c.calls);
        EXPECT_EQ(fw().console_text(), "");
        expect_nothing_published();
    }
}

TEST_F(TpmEventLog, Tcg2FoundWithoutAnInterfaceCountsAsNone)
{
    const auto [log, last] = tcg::log_of({kHeader, kBoot});
    fw().add_tcg2().set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
    fw().fail("LocateProtocol", 1, EFI_SUCCESS);
    publish_tpm_event_log();
    EXPECT_EQ(service_calls(), call_list{"LocateProtocol"});
    EXPECT_EQ(fw().console_text(), "");
    expect_nothing_published();
}

TEST_F(TpmEventLog, FailedAllocationAndInstallation)
{
    const auto [log, last] = tcg::log_of({kHeader, kBoot});
    const struct {
        const char *service;
        const char *console;
        size_t freed;
    } cases[] = {
        {"AllocatePool", "EFI stub: ERROR: Unable to allocate memory for event log\r\n", 0},
        {"InstallConfigurationTable", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        fresh_firmware();
        fw().add_tcg2().set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
        fw().fail(c.service, 1, EFI_OUT_OF_RESOURCES);
        publish_tpm_event_log();
        EXPECT_EQ(fw().console_text(), c.console);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_TRUE(fw().live_pool().empty());
        EXPECT_EQ(fw().freed_pool().size(), c.freed);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(TpmEventLog, LogsOutsideThirtyTwoBitMemoryPublishNothing)
{
    const auto [log, last] = tcg::log_of({kHeader, kBoot});
    const struct {
        const char *what;
        EFI_TCG2_EVENT_LOG_FORMAT format;
        tcg::Bytes log;
        uint64_t last_entry_offset;  // from the log's location; may be "negative"
    } cases[] = {
        {"last entry below the location", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log,
         uint64_t(-int64_t(kHeader.size()))},
        {"TCG 1.2 last entry below the location", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
         event1(0, 1, {1}), uint64_t(-32)},
        {"TCG 1.2 EventSize that overflows 32 bits", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
         [] {
             tcg::Bytes e = event1(0, 1, {});
             e[28] = e[29] = e[30] = e[31] = 0xff;
             return e;
         }(),
         0},
        {"crypto-agile EventSize that reaches past 4 GiB", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
         [] {
             auto [events, last] = tcg::log_of({kHeader, kBoot});
             for (int i = 1; i <= 4; i++)
                 events[events.size() - 3 - i] = 0xff;  // kBoot's EventSize, before "abc"
             return events;
         }(),
         kHeader.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::Tcg2 &tcg2 = fw().add_tcg2();
        tcg2.set_log(fw(), c.format, c.log, 0);
        tcg2.logs[c.format].last_entry = tcg2.logs[c.format].location + c.last_entry_offset;
        publish_tpm_event_log();
        EXPECT_EQ(fw().console_text(), "");
        expect_nothing_published();
    }

    // Above 4 GiB: the low words alone would name other memory.
    const uint64_t above = uint64_t{1} << 32;
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "location above 4 GiB" : "last entry above 4 GiB");
        fresh_firmware();
        mock::Tcg2 &tcg2 = fw().add_tcg2();
        tcg2.set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
        auto &entry = tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2];
        (which == 0 ? entry.location : entry.last_entry) += above;
        publish_tpm_event_log();
        expect_nothing_published();
    }
}

TEST_F(TpmEventLog, AHeaderReachingPastTheLastEntryIsInvalid)
{
    tcg::Bytes overlapping = kHeader;
    overlapping[28] += 100;  // EventSize
    const auto [log, last] = tcg::log_of({overlapping, kBoot});
    fw().add_tcg2().set_log(fw(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
    publish_tpm_event_log();
    expect_record(log, last, 0, 2);
}

// The event-size code on its own, with exact extents: an event that would reach past them
// has size 0.
TEST(TpmEventSize, EventsMustLieWithinTheirBytes)
{
    const tcg::Bytes header = kHeader;
    const tcg_bytes h = {header.data(), uint32_t(header.size())};
    EXPECT_EQ(measure_crypto_agile_event({kBoot.data(), uint32_t(kBoot.size())}, h), 75u);
    for (uint32_t cut = 0; cut < kBoot.size(); cut++) {
        tcg::Bytes shorter(kBoot.begin(), kBoot.begin() + cut);
        EXPECT_EQ(measure_crypto_agile_event({shorter.data(), cut}, h), 0u) << cut;
        EXPECT_GT(declared_crypto_agile_event_size({shorter.data(), cut}, h), cut) << cut;
    }
    EXPECT_EQ(measure_crypto_agile_event({kBoot.data(), 75}, {header.data(), 60}), 0u);

    // An algorithm count beyond the header's event data: the list is not read past it.
    tcg::Bytes long_count = kHeader;
    long_count[56] = 3;
    const tcg::Bytes three_digests =
        event2(0, 1, {{tcg::kSha384, 48}, {tcg::kSha1, 20}, {tcg::kSha256, 32}}, {1});
    EXPECT_EQ(measure_crypto_agile_event({three_digests.data(), uint32_t(three_digests.size())},
                                         {long_count.data(), uint32_t(long_count.size())}),
              0u);

    tcg::Bytes events = kAction;
    events.insert(events.end(), kBoot.begin(), kBoot.end());
    EXPECT_EQ(measure_final_events({events.data(), uint32_t(events.size())}, 5, h), 73u + 75);
    EXPECT_EQ(measure_final_events({events.data(), uint32_t(events.size() - 1)}, 5, h), 73u);
    EXPECT_EQ(measure_final_events({events.data(), uint32_t(events.size())}, 0x7fffffff, h),
              73u + 75);
}

}  // namespace
