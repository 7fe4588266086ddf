// The framebuffer description: publication, the choice of graphics output and mode, and the
// 64 bytes the kernel reads, against the mock firmware's graphics outputs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/mock-firmware/services_test_support.h"
#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/graphics/framebuffer.h"

namespace {

using mock::Bytes;

constexpr EFI_PIXEL_BITMASK kNoMasks = {0, 0, 0, 0};
// Red has bits 11 to 15, green 5 to 10 and blue 0 to 4, which the rows below expect as position
// and size pairs.
constexpr EFI_PIXEL_BITMASK kRgb565 = {0xf800, 0x07e0, 0x001f, 0};

// Tests that leave scan_line at 0 do not compare a described line length.
mock::GraphicsMode mode(uint32_t w, uint32_t h, EFI_GRAPHICS_PIXEL_FORMAT format,
                        uint32_t scan_line = 0, EFI_PIXEL_BITMASK masks = kNoMasks)
{
    mock::GraphicsMode m;
    m.width = w;
    m.height = h;
    m.format = format;
    m.masks = masks;
    m.pixels_per_scan_line = scan_line;
    return m;
}

// What the kernel should read, field by field at the offsets of its record.
struct expected_description {
    uint16_t width, height, depth;
    uint64_t base;
    uint32_t size;
    uint16_t line_length;
    uint8_t colours[8];  // red size, position, green ..., blue ..., reserved ...
};

Bytes expected_bytes(const expected_description &e)
{
    // Starting from zeros means a byte the stub writes outside the fields below fails the
    // comparison too.
    Bytes b(64, 0);
    // Stores the value byte by byte, lowest first, so the result does not depend on the alignment
    // of the offset.
    auto put = [&](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    b[0x0f] = 0x70;
    put(0x12, e.width, 2);
    put(0x14, e.height, 2);
    put(0x16, e.depth, 2);
    // The base is split: the low half goes here and the high half to 0x3a. For 0x120000000 that is
    // 0x20000000 and 1, and the value at 0x36 becomes 3 instead of 1.
    put(0x18, e.base & 0xffffffff, 4);
    put(0x1c, e.size, 4);
    put(0x24, e.line_length, 2);
    memcpy(&b[0x26], e.colours, 8);
    put(0x32, 1, 2);
    put(0x36, (e.base >> 32) != 0 ? 3 : 1, 4);
    put(0x3a, e.base >> 32, 4);
    return b;
}

class FramebufferTest : public StubTest {
protected:
    // As the entry road does it: the size probe, the publication, the configuration.
    EFI_STATUS publish_and_configure()
    {
        // The probe passes no buffer and expects the needed byte count back in size, which then
        // goes to configure_framebuffer. A test has to add at least one graphics output first, or
        // there is no handle to report.
        UINTN size = 0;
        EXPECT_EQ(fw.system_table()->BootServices->LocateHandle(
                      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
                  EFI_BUFFER_TOO_SMALL);
        // Kept in the fixture even when configuration fails afterwards, since the test is then the
        // one to withdraw it.
        record_ = publish_framebuffer_description();
        EXPECT_NE(record_, nullptr);
        return configure_framebuffer(record_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    }

    Bytes record_bytes() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(record_);
        return Bytes(p, p + 64);
    }

    // The record stays published and it is the only pool block left (the handle buffer and
    // every mode record went back).
    void expect_published()
    {
        EXPECT_EQ(fw.config_table(KOVRA_FRAMEBUFFER_TABLE_GUID), record_);
        auto pool = fw.live_pool();
        // The size must be asserted before pool[0] is read. A failed ASSERT leaves just this
        // helper; the calling test goes on.
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(record_));
        EXPECT_EQ(pool[0].size, 64u);
        EXPECT_EQ(pool[0].type, EfiRuntimeServicesData);
        EXPECT_TRUE(fw.misuse().empty());
    }

    // Both halves of the publication must be gone: the table entry and the pool block behind it.
    void expect_withdrawn()
    {
        EXPECT_EQ(fw.config_table(KOVRA_FRAMEBUFFER_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_TRUE(fw.misuse().empty());
    }

    framebuffer_description *record_ = nullptr;
};

TEST_F(FramebufferTest, PublishInstallsAZeroFilledRecord)
{
    framebuffer_description *record = publish_framebuffer_description();
    ASSERT_NE(record, nullptr);
    record_ = record;
    EXPECT_EQ(record_bytes(), Bytes(64, 0));
    expect_published();
    // The exact list also shows the order: the block exists before the table entry that points to
    // it, and no other service is called.
    EXPECT_EQ(fw.call_names(),
              (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable"}));

    withdraw_framebuffer_description(record);
    expect_withdrawn();
}

TEST_F(FramebufferTest, PublishFailuresLeaveNothing)
{
    // The two halves fail one step each. When the allocation fails the table must not be touched;
    // when the installation fails the block already allocated must be freed, which the count of
    // one freed block confirms.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(publish_framebuffer_description(), nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    expect_withdrawn();

    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(publish_framebuffer_description(), nullptr);
    EXPECT_EQ(fw.freed_pool().size(), 1u);
    expect_withdrawn();
}

// A null record is accepted, so a caller whose publication failed can still withdraw.
TEST_F(FramebufferTest, WithdrawingNothingCallsNothing)
{
    withdraw_framebuffer_description(nullptr);
    EXPECT_TRUE(fw.calls().empty());
}

TEST(MeasureColourMask, GivesLowestBitAndSpan)
{
    // The size is the distance from the lowest to the highest set bit, both included: 0x00ff00ff
    // spans bits 0 to 23 and gives 24, although 16 bits are set.
    struct row {
        uint32_t mask;
        uint8_t position, size;
    };
    for (const row &r : std::vector<row>{{0, 0, 0},
                                         {0xf800, 11, 5},
                                         {0x07e0, 5, 6},
                                         {0x001f, 0, 5},
                                         {0x1, 0, 1},
                                         {0x80000000, 31, 1},
                                         {0xffffffff, 0, 32},
                                         {0x00ff00ff, 0, 24},  // a gap counts as set
                                         {0xff000000, 24, 8}}) {
        // Both results start out as a value no row expects, so a mask of 0 passes only if the
        // function really stores its zeros.
        uint8_t position = 0xaa, size = 0xaa;
        measure_colour_mask(r.mask, &position, &size);
        EXPECT_EQ(position, r.position) << std::hex << r.mask;
        EXPECT_EQ(size, r.size) << std::hex << r.mask;
    }
}

struct layout_row {
    const char *what;
    mock::GraphicsMode mode;
    uint64_t base;
    expected_description expected;
};

// GoogleTest finds this overload through the namespace of the row type and prints the label in
// place of the raw bytes of the parameter.
void PrintTo(const layout_row &row, std::ostream *out) { *out << row.what; }

class FramebufferLayoutTest : public FramebufferTest,
                              public ::testing::WithParamInterface<layout_row> {};

TEST_P(FramebufferLayoutTest, DescribesTheCurrentModeByteForByte)
{
    const layout_row &r = GetParam();
    mock::GraphicsOutput &gop = fw.add_graphics_output({r.mode}, 0);
    gop.frame_buffer_base = r.base;
    gop.set_current(0);  // Mode takes the base from here
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(record_bytes(), expected_bytes(r.expected));
    // With no mode requested, describing the output must neither switch modes nor print anything.
    EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
    EXPECT_EQ(fw.console_text(), "");
    expect_published();
}

// Line length is pixels per scan line times depth over 8, rounded down: 101 * 15 / 8 = 189. It is
// cut to 16 bits, and the size is computed from the cut values: 20000 pixels make 80000 bytes,
// stored as 14464, so the size is 14464 * 100. For 70000 by 65537 the height becomes 1 and 280000
// bytes become 17856, which is then the size as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, FramebufferLayoutTest,
    ::testing::Values(
        layout_row{"bgr 1024x768",
                   mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor, 1024),
                   0x30000000,
                   {1024, 768, 32, 0x30000000, 3145728, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}},
        layout_row{"rgb with a wider scan line",
                   mode(800, 600, PixelRedGreenBlueReserved8BitPerColor, 832),
                   0x30000000,
                   {800, 600, 32, 0x30000000, 3328 * 600, 3328, {8, 0, 8, 8, 8, 16, 8, 24}}},
        layout_row{"bitmask 565",
                   mode(640, 480, PixelBitMask, 640, kRgb565),
                   0x30000000,
                   {640, 480, 16, 0x30000000, 1280 * 480, 1280, {5, 11, 6, 5, 5, 0, 0, 0}}},
        layout_row{"bitmask 555, depth the sum of the widths",
                   mode(101, 10, PixelBitMask, 101, {0x7c00, 0x03e0, 0x001f, 0}),
                   0x30000000,
                   {101, 10, 15, 0x30000000, 189 * 10, 189, {5, 10, 5, 5, 5, 0, 0, 0}}},
        layout_row{"scan line past 16 bits of bytes",
                   mode(20000, 100, PixelBlueGreenRedReserved8BitPerColor, 20000),
                   0x30000000,
                   {20000, 100, 32, 0x30000000, 14464 * 100, 14464, {8, 16, 8, 8, 8, 0, 8, 24}}},
        layout_row{"resolution past 16 bits",
                   mode(70000, 65537, PixelBlueGreenRedReserved8BitPerColor, 70000),
                   0x30000000,
                   {4464, 1, 32, 0x30000000, 17856, 17856, {8, 16, 8, 8, 8, 0, 8, 24}}},
        layout_row{"frame buffer above 4 GiB",
                   mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor, 1024),
                   0x120000000,
                   {1024, 768, 32, 0x120000000, 3145728, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}},
        layout_row{"a negative pixel format counts as usable, laid out as bgr",
                   mode(1024, 768, 0xffffffff, 1024),
                   0x30000000,
                   {1024, 768, 32, 0x30000000, 3145728, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}}),
    row_name());

// Which output is described: told apart by their widths.
struct output {
    // Each output in a row has its own width, so the width found in the record tells which output
    // was chosen.
    uint32_t width;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    bool console_out;
};
struct choice_row {
    const char *what;
    std::vector<output> outputs;
    uint16_t width;  // 0: none usable
};

void PrintTo(const choice_row &row, std::ostream *out) { *out << row.what; }

class FramebufferChoiceTest : public FramebufferTest,
                              public ::testing::WithParamInterface<choice_row> {};

TEST_P(FramebufferChoiceTest, DescribesTheConsoleOutputElseTheFirstUsable)
{
    const choice_row &r = GetParam();
    // The helper gives every output the same masks and height, so the outputs of a row differ in
    // width, format and console flag alone.
    for (const output &o : r.outputs)
        fw.add_graphics_output({mode(o.width, 10, o.format, 0, kRgb565)}, 0, o.console_out);
    EFI_STATUS status = publish_and_configure();
    EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
    if (r.width != 0) {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(record_->width, r.width);
        expect_published();
        return;
    }
    // Failure to find an output does not withdraw the record. It stays published and empty until
    // the caller withdraws it, as the next lines do.
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.live_pool().size(), 1u);  // the handle buffer went back
    withdraw_framebuffer_description(record_);
    expect_withdrawn();
}

// A usable console output beats its place in the list, and among several the first one wins. Being
// the console does not help an output whose format is PixelBltOnly or above: that one is passed
// over, and the choice falls back to the first usable output.
INSTANTIATE_TEST_SUITE_P(
    Rows, FramebufferChoiceTest,
    ::testing::Values(
        choice_row{
            "console output later in the list wins",
            {{800, PixelRedGreenBlueReserved8BitPerColor, false}, {1024, PixelBitMask, true}},
            1024},
        choice_row{"without a console output the first usable",
                   {{320, PixelBltOnly, false},
                    {640, PixelBlueGreenRedReserved8BitPerColor, false},
                    {800, PixelRedGreenBlueReserved8BitPerColor, false}},
                   640},
        choice_row{"a console output without a frame buffer is passed over",
                   {{320, PixelBltOnly, true}, {800, PixelRedGreenBlueReserved8BitPerColor, false}},
                   800},
        choice_row{"the first console output wins",
                   {{640, PixelRedGreenBlueReserved8BitPerColor, true},
                    {800, PixelRedGreenBlueReserved8BitPerColor, true}},
                   640},
        choice_row{
            "a format above PixelBltOnly is unusable too",
            {{320, PixelFormatMax, true}, {640, PixelRedGreenBlueReserved8BitPerColor, false}},
            640},
        choice_row{
            "no usable output", {{320, PixelBltOnly, true}, {640, PixelFormatMax, false}}, 0}),
    row_name());

TEST_F(FramebufferTest, OutputWhoseProtocolCannotBeReachedIsSkipped)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0, true);
    fw.add_graphics_output({mode(640, 480, PixelRedGreenBlueReserved8BitPerColor)}, 0, false);
    // The failing output is the console one and would have been chosen, so finding 640 shows that
    // the search went on after the error.
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);  // the first output's graphics protocol
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(record_->width, 640);
    expect_published();
}

TEST_F(FramebufferTest, RequestedModeIsSetAndDescribed)
{
    mock::GraphicsOutput &gop =
        fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor),
                                mode(1024, 768, PixelBitMask, 1024, kRgb565)},
                               0);
    // graphics_request is shared with the code under test, so it has to be filled in before the
    // configuration runs.
    graphics_request.kind = kGraphicsRequestMode;
    graphics_request.mode_or_width = 1;
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    ASSERT_EQ(fw.count("Gop.SetMode"), 1u);
    EXPECT_EQ(fw.calls_of("Gop.SetMode")[0].args, (std::vector<uint64_t>{1}));
    // The record must match the mode that is current after the switch. Mode 1 has 1024 pixels of
    // 16 bits, hence 2048 bytes a line; data read before SetMode would show 800 by 600.
    EXPECT_EQ(gop.protocol->Mode->Mode, 1u);
    EXPECT_EQ(
        record_bytes(),
        expected_bytes({1024, 768, 16, 0x30000000, 2048 * 768, 2048, {5, 11, 6, 5, 5, 0, 0, 0}}));
    expect_published();
}

TEST_F(FramebufferTest, RequestForTheCurrentModeSetsNothing)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor),
                            mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
                           1);
    // The automatic choice is mode 1 for this pair of modes, as the next test shows from mode 0.
    // Here it is current already, so no switch is needed.
    graphics_request.kind = kGraphicsRequestAuto;
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
    EXPECT_EQ(record_->width, 1024);
}

TEST_F(FramebufferTest, FailedSetModeStillDescribesTheCurrentMode)
{
    mock::GraphicsOutput &gop =
        fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor),
                                mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
                               0);
    // The mode request is a wish, not a condition: when the switch fails, an error is printed, but
    // the call still succeeds and describes the mode that remained, 800 wide.
    gop.set_mode_status = EFI_DEVICE_ERROR;
    graphics_request.kind = kGraphicsRequestAuto;
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.calls_of("Gop.SetMode").at(0).args, (std::vector<uint64_t>{1}));
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(record_->width, 800);
    expect_published();
}

TEST_F(FramebufferTest, UnmetRequestKeepsTheCurrentMode)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0);
    // No mode of this output is 1280 by 1024, so the search ends without a SetMode call. That is
    // reported with a different message from a switch the firmware refused.
    graphics_request = {kGraphicsRequestResolution, 1280, 1024, -1, 0};
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Couldn't find requested mode\r\n");
    EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
    EXPECT_EQ(record_->width, 800);
    expect_published();
}

TEST_F(FramebufferTest, ListingKeepsTheCurrentMode)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor),
                            mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
                           1);
    fw.push_key(0, u'x');
    graphics_request.kind = kGraphicsRequestList;
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    // rfind with position 0 matches at the start alone, so this checks how the text begins and
    // leaves the rest of the listing open.
    EXPECT_EQ(fw.console_text().rfind("Available graphics modes are 0-1\r\n", 0), 0u);
    // One query for each of the two modes: describing the output afterwards adds no further query.
    EXPECT_EQ(fw.count("Gop.QueryMode"), 2u);
    EXPECT_EQ(fw.count("Gop.SetMode"), 0u);
    EXPECT_EQ(record_->width, 1024);
    expect_published();
}

TEST_F(FramebufferTest, ConfigureFailuresReturnTheirStatusAndFreeTheHandles)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0);
    record_ = publish_framebuffer_description();
    ASSERT_NE(record_, nullptr);
    struct row {
        const char *service;
        EFI_STATUS status;
    };
    // Both rows use the same record, which must come through each failure still published and
    // still all zeros. In the second row the handle buffer has been allocated already, so the
    // single live block checked by expect_published shows that it was freed.
    for (const row &r :
         {row{"AllocatePool", EFI_OUT_OF_RESOURCES}, row{"LocateHandle", EFI_DEVICE_ERROR}}) {
        SCOPED_TRACE(r.service);
        // The count starts from the moment of arming: the record's own allocation came earlier, so
        // the failure hits the first call that configure_framebuffer makes.
        fw.fail(r.service, 1, r.status);
        EXPECT_EQ(
            configure_framebuffer(record_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
            r.status);
        EXPECT_EQ(fw.console_text(), "");
        EXPECT_EQ(record_bytes(), Bytes(64, 0));
        expect_published();
    }
    withdraw_framebuffer_description(record_);
    expect_withdrawn();
}

TEST_F(FramebufferTest, OnlyTheHandlesInTheBufferAreVisited)
{
    fw.add_graphics_output({mode(320, 200, PixelBltOnly)}, 0, true);
    // The first LocateHandle is the probe in publish_and_configure, the second the one inside
    // configure_framebuffer. With one output there is one handle to visit, whatever the second
    // call reports.
    overstate_second_locate_handle(fw);

    EXPECT_EQ(publish_and_configure(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("HandleProtocol"), 1u);
    withdraw_framebuffer_description(record_);
    expect_withdrawn();
}

TEST_F(FramebufferTest, OutputThatAnswersWithoutAnInterfaceIsSkipped)
{
    fw.add_graphics_output({mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0, true);
    fw.add_graphics_output({mode(640, 480, PixelRedGreenBlueReserved8BitPerColor)}, 0, false);
    // The first output's protocol is "found", with no interface to call.
    fw.fail("HandleProtocol", 1, EFI_SUCCESS);
    // A successful status is not enough for an output to be chosen, the interface has to be there
    // as well. The console output drops out for lack of one, and the second output is described.
    ASSERT_EQ(publish_and_configure(), EFI_SUCCESS);
    EXPECT_EQ(record_->width, 640);
    expect_published();
}

// A FreePool that the firmware refuses changes no answer: each call returns what it would
// have, and the one block it tried to give back is all that stays behind.
struct refused_release_row {
    const char *what;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    const char *fault;  // a failure before the release, or none
    EFI_STATUS status;
};

void PrintTo(const refused_release_row &row, std::ostream *out) { *out << row.what; }

// Covers the three ways out of configure_framebuffer on which a handle buffer has to be released:
// after success, after a failed LocateHandle and after a search without result.
class FramebufferRefusedReleaseTest : public FramebufferTest,
                                      public ::testing::WithParamInterface<refused_release_row> {};

TEST_P(FramebufferRefusedReleaseTest, ChangesNoAnswer)
{
    const refused_release_row &r = GetParam();
    fw.add_graphics_output({mode(800, 600, r.format)}, 0);
    record_ = publish_framebuffer_description();
    ASSERT_NE(record_, nullptr);
    if (r.fault != nullptr)
        fw.fail(r.fault, 1, r.status);
    // Armed after the record was published, so the call it hits is the release of the handle
    // buffer.
    fw.fail("FreePool", 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(
        configure_framebuffer(record_, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
        r.status);
    EXPECT_EQ(fw.console_text(), "");
    // On the failing rows the record must still be empty, so its width reads 0.
    EXPECT_EQ(record_->width, r.status == EFI_SUCCESS ? 800 : 0);
    EXPECT_EQ(fw.config_table(KOVRA_FRAMEBUFFER_TABLE_GUID), record_);
    const auto releases = fw.calls_of("FreePool");
    // Exactly one release means a refused FreePool is not tried again. The address check below
    // makes sure that the block was the handle buffer and not the record, which is still in use.
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_NE(releases[0].args[0], reinterpret_cast<uintptr_t>(record_));
    EXPECT_EQ(fw.live_pool().size(), 2u);  // the record and the refused handle buffer
    EXPECT_TRUE(fw.misuse().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FramebufferRefusedReleaseTest,
    ::testing::Values(
        refused_release_row{"after describing", PixelRedGreenBlueReserved8BitPerColor, nullptr,
                            EFI_SUCCESS},
        refused_release_row{"after a failed LocateHandle", PixelRedGreenBlueReserved8BitPerColor,
                            "LocateHandle", EFI_DEVICE_ERROR},
        refused_release_row{"with no usable output", PixelBltOnly, nullptr, EFI_NOT_FOUND}),
    row_name());

TEST_F(FramebufferTest, RefusedReleaseOfTheRecordStillLeavesNoTable)
{
    // Two failures in a row: the table entry is refused, and then so is the release of the block
    // meant for it. The caller still gets null and must not see a table.
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    fw.fail("FreePool", 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(publish_framebuffer_description(), nullptr);
    EXPECT_EQ(fw.config_table(KOVRA_FRAMEBUFFER_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.count("FreePool"), 1u);

    record_ = publish_framebuffer_description();
    ASSERT_NE(record_, nullptr);
    fw.fail("FreePool", 1, EFI_INVALID_PARAMETER);
    // Removing the table entry must not depend on the release: FreePool is refused here, yet the
    // lookup below finds nothing.
    withdraw_framebuffer_description(record_);
    EXPECT_EQ(fw.config_table(KOVRA_FRAMEBUFFER_TABLE_GUID), nullptr);
    const auto releases = fw.calls_of("FreePool");
    // One release belongs to the failed publication and one to the withdrawal, so the record's
    // address is expected at index 1.
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[1].args[0], reinterpret_cast<uintptr_t>(record_));
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.misuse().empty());
}

}  // namespace
