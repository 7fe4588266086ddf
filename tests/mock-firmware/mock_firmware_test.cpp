// The mock firmware's own behaviour that the stub's tests rely on: memory below 4 GiB, map keys,
// leak accounting, fault injection, the call log, events and protocol lookup.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/mock-firmware/stub_test.h"

namespace {

using mock::Bytes;

// Every test drives the mock as the stub would, through the function pointers of the system table,
// and then checks what the mock recorded: live and freed blocks, the call log, misuse and the
// virtual clock. GoogleTest builds a new fixture object for each test, so faults, hooks and added
// devices do not carry over. Tests that compare exact call lists or counts rely on that fresh
// start.
class MockFirmwareTest : public StubTest {
protected:
    // Looks the table up on each use. It is also called after ExitBootServices has succeeded, so
    // the mock's BootServices pointer has to stay usable for a late call to be recorded.
    EFI_BOOT_SERVICES *bs() { return fw.system_table()->BootServices; }
};

TEST_F(MockFirmwareTest, PagesComeFromHostMemoryBelow4GiBAndHonourTheRequest)
{
    EFI_PHYSICAL_ADDRESS any = 0;
    ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &any), EFI_SUCCESS);
    EXPECT_LT(any + 3 * 4096, 1ull << 32);
    EXPECT_EQ(any % 4096, 0u);
    memset(reinterpret_cast<void *>(any), 0x5a, 3 * 4096);  // really backed by host memory

    // The limit is the last byte the block may touch, not its highest start. With a limit of base
    // + 0x1FFFFF, two pages start at base + 0x1FE000 and end exactly on it, so the check below
    // also pins that the highest fit is chosen.
    EFI_PHYSICAL_ADDRESS max = fw.arena_base() + 0x200000 - 1;  // block must end at or below
    ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &max), EFI_SUCCESS);
    EXPECT_EQ(max, fw.arena_base() + 0x200000 - 0x2000);

    EFI_PHYSICAL_ADDRESS at = fw.arena_base() + 0x400000;
    ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
    EXPECT_EQ(at, fw.arena_base() + 0x400000);
    EFI_PHYSICAL_ADDRESS taken = at;  // the same page again is not free any more
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
    // Only one page lies between the arena base and this limit, so two pages cannot fit.
    EFI_PHYSICAL_ADDRESS low = fw.arena_base() + 0x1000 - 1;
    EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &low),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(low, fw.arena_base() + 0x1000 - 1);  // untouched on failure

    // live_pages() merges blocks of one memory type, so the count of three also relies on the
    // three allocations not touching each other.
    EXPECT_EQ(fw.live_pages().size(), 3u);
    EXPECT_TRUE(fw.misuse().empty());
}

TEST_F(MockFirmwareTest, PartialFreesLeaveTheRestAllocatedAndBadFreesAreMisuse)
{
    EFI_PHYSICAL_ADDRESS a = fw.arena_base();
    ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 10, &a), EFI_SUCCESS);
    // Of pages 0 to 9 this releases 0 and 1, and the next call 7 to 9. Pages 2 to 6 remain, which
    // gives the five pages starting at a + 2 * 4096.
    EXPECT_EQ(bs()->FreePages(a, 2), EFI_SUCCESS);             // head
    EXPECT_EQ(bs()->FreePages(a + 7 * 4096, 3), EFI_SUCCESS);  // tail
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, a + 2 * 4096);
    EXPECT_EQ(fw.live_pages()[0].pages, 5u);

    // The range covers pages 0 to 2, of which only page 2 is still allocated. The call is refused
    // as a whole: page 2 stays live and the count below is still five.
    EXPECT_EQ(bs()->FreePages(a, 3), EFI_NOT_FOUND);  // overlaps a page freed already
    EXPECT_EQ(fw.misuse().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].pages, 5u);

    // Released memory is conventional again and merges, so the whole stretch can be taken.
    EXPECT_EQ(bs()->FreePages(a + 2 * 4096, 5), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS again = fw.arena_base();
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 10, &again), EFI_SUCCESS);
}

TEST_F(MockFirmwareTest, MapKeyChangesOnEveryAllocationAndExitNeedsTheLatest)
{
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // Larger than the 40-byte structure, so code that steps through the map with sizeof instead of
    // the reported stride would land inside the wrong descriptor.
    fw.descriptor_size = 48;
    // A zero size with no buffer is the usual probe: it fails, but still reports the bytes needed
    // and the descriptor stride.
    ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(size, fw.regions().size() * 48);

    void *buffer;
    UINTN key_before = fw.map_key();
    // Allocating the buffer can itself split a region and lengthen the map, so there is room for
    // eight more descriptors than the probe asked for.
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, size + 8 * 48, &buffer), EFI_SUCCESS);
    EXPECT_NE(fw.map_key(), key_before);
    // GetMemoryMap overwrites size with the bytes it used, so the real capacity is kept apart and
    // put back before each further call.
    const UINTN capacity = size + 8 * 48;
    size = capacity;
    ASSERT_EQ(bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &dsize,
                                 &version),
              EFI_SUCCESS);
    EXPECT_EQ(size, fw.regions().size() * 48);
    EXPECT_EQ(version, 1u);
    auto *second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<uint8_t *>(buffer) + 48);
    EXPECT_EQ(second->PhysicalStart, fw.regions()[1].start);  // descriptors at the stride

    EFI_PHYSICAL_ADDRESS page;
    // This allocation makes the key just fetched stale. ExitBootServices must then refuse it and
    // leave boot services running, which is what allows the map to be fetched again below.
    ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page), EFI_SUCCESS);
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited());
    size = capacity;
    ASSERT_EQ(bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &dsize,
                                 &version),
              EFI_SUCCESS);
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    // The refused exit came before the last GetMemoryMap, so only the successful one is listed.
    EXPECT_EQ(fw.calls_after_last("GetMemoryMap"), std::vector<std::string>{"ExitBootServices"});

    // Checked before the late FreePool, to show that an exit refused for a stale key does not
    // count as misuse.
    EXPECT_TRUE(fw.misuse().empty());
    bs()->FreePool(buffer);  // boot services are gone
    EXPECT_EQ(fw.misuse().size(), 1u);
}

TEST_F(MockFirmwareTest, PoolLeaksAndFreedContentsAreVisible)
{
    void *a, *b;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
    ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 36, &b), EFI_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(a)[0], 0xaf);  // pool is not cleared
    // Exactly 16 characters, so the block is filled and no terminating NUL is copied. The
    // comparison below builds its string from the saved bytes by range and needs none.
    memcpy(a, "secret seed here", 16);
    ASSERT_EQ(bs()->FreePool(a), EFI_SUCCESS);

    ASSERT_EQ(fw.live_pool().size(), 1u);
    EXPECT_EQ(fw.live_pool()[0].address, reinterpret_cast<uintptr_t>(b));
    EXPECT_EQ(fw.live_pool()[0].type, EfiACPIReclaimMemory);
    // The contents come from the mock's own copy, because the block itself may no longer be read
    // once it is freed.
    ASSERT_EQ(fw.freed_pool().size(), 1u);
    EXPECT_EQ(std::string(fw.freed_pool()[0].contents.begin(), fw.freed_pool()[0].contents.end()),
              "secret seed here");

    EXPECT_EQ(bs()->FreePool(a), EFI_INVALID_PARAMETER);  // double free
    EXPECT_EQ(fw.misuse().size(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
#define MOCK_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test has an #if of its own because a compiler without __has_feature could not parse the
// call inside a combined condition.
#define MOCK_POISONS 1
#endif
#endif
#ifdef MOCK_POISONS
TEST_F(MockFirmwareTest, ReadingPastAPoolBlockOrAfterFreeIsCaught)
{
    // In this style the child process runs the test program again up to the death statement
    // instead of carrying on from a plain fork, so it sets up its own mock and allocation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void *p;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 24, &p), EFI_SUCCESS);
    // volatile keeps the compiler from dropping reads whose results are thrown away; without it
    // the death checks could have nothing to catch.
    volatile uint8_t *bytes = static_cast<uint8_t *>(p);
    // Valid indexes are 0 to 23, so this is the first byte past the block. The read happens in the
    // child; the parent carries on with the block still allocated.
    EXPECT_DEATH((void)bytes[24], "use-after-poison");
    bytes[23] = 1;  // the block itself is fine
    bs()->FreePool(p);
    EXPECT_DEATH((void)bytes[0], "use-after-poison");
}
#endif

TEST_F(MockFirmwareTest, FaultInjectionFailsTheNthCallOnly)
{
    fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, nullptr);  // nothing written
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    // Blocks a and c are live; the failed call left nothing behind.
    EXPECT_EQ(fw.live_pool().size(), 2u);

    // With nth = 0 the fault is never used up, so all three rounds of the loop must fail.
    fw.fail("GetVariable", 0, EFI_DEVICE_ERROR);
    UINTN size = 1;
    uint8_t byte;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fw.system_table()->RuntimeServices->GetVariable(
                      u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &byte),
                  EFI_DEVICE_ERROR);
}

TEST_F(MockFirmwareTest, HooksRunAtTheChosenCallAndReportedMapsHaveExactSizes)
{
    UINTN size = 0, key, dsize;
    UINT32 version;
    // Twenty identical one-page entries: only their number matters here, since 20 descriptors of
    // 40 bytes make the 800 bytes expected below.
    std::vector<mock::Region> twenty(20, {EfiConventionalMemory, 0, 1});
    fw.reported_map = twenty;
    ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 800u);

    void *buffer;
    // No spare room is needed, unlike with the live map: this allocation may split live regions,
    // but the reported map stays at twenty entries.
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 800, &buffer), EFI_SUCCESS);
    ASSERT_EQ(bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &dsize,
                                 &version),
              EFI_SUCCESS);
    int runs = 0;
    // The hook runs before the service compares keys, so a key that was current at the call is
    // stale by the time it is checked. It fires once, which lets the second exit succeed with the
    // newly fetched key.
    fw.on_call("ExitBootServices", 1, [&] {
        ++runs;
        fw.bump_map_key();  // something allocated behind the caller's back
    });
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &dsize,
                                 &version),
              EFI_SUCCESS);
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_EQ(runs, 1);
}

TEST_F(MockFirmwareTest, CallLogKeepsOrderArgumentsAndGuids)
{
    void *p;
    bs()->AllocatePool(EfiLoaderData, 40, &p);
    bs()->InstallConfigurationTable(&KOVRA_CPU_STATE_TABLE_GUID, p);
    fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, u"hi");
    bs()->FreePool(p);
    EXPECT_EQ(fw.call_names(),
              (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable",
                                        "ConOut.OutputString", "FreePool"}));
    EXPECT_EQ(fw.calls()[0].args, (std::vector<uint64_t>{EfiLoaderData, 40}));
    EXPECT_TRUE(fw.calls()[1].guid == KOVRA_CPU_STATE_TABLE_GUID);
    EXPECT_EQ(fw.count("FreePool"), 1u);
    EXPECT_EQ(fw.count("ExitBootServices"), 0u);
}

TEST_F(MockFirmwareTest, ConfigurationTablesAreAddedReplacedAndRemoved)
{
    int x, y;
    EFI_SYSTEM_TABLE *st = fw.system_table();
    // A null table asks for removal, and there is no entry under this GUID yet.
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &x), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&KOVRA_BOOT_SEED_TABLE_GUID, &x), EFI_SUCCESS);
    // The same GUID again replaces the pointer in its existing entry, so the count stays at two
    // and entry 0 now holds &y.
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &y), EFI_SUCCESS);
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &y);
    // Removing entry 0 closes the gap: the boot seed entry moves from index 1 to index 0.
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    EXPECT_TRUE(st->ConfigurationTable[0].VendorGuid == KOVRA_BOOT_SEED_TABLE_GUID);
    EXPECT_LT(reinterpret_cast<uintptr_t>(st->ConfigurationTable), 1ull << 32);
}

TEST_F(MockFirmwareTest, GetVariableReportsSizesAndAttributes)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1, 0});
    auto *rt = fw.system_table()->RuntimeServices;
    uint8_t data[2] = {};
    UINT32 attributes = 0;
    // One byte is too small for the two-byte value. The failed call writes 2 into size, and the
    // next call passes that straight back as its capacity.
    UINTN size = 1;
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, data),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, data),
              EFI_SUCCESS);
    EXPECT_EQ(attributes, 6u);
    EXPECT_EQ(data[0], 1);
    // The name exists but under another vendor GUID, so a variable is found only by both together.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &MOK_STATE_VARIABLE_GUID, nullptr, &size, data),
              EFI_NOT_FOUND);
}

TEST_F(MockFirmwareTest, WaitForEventAdvancesTheVirtualClockToTheFirstEvent)
{
    EFI_EVENT timer;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);  // 10 s
    // push_key counts microseconds while SetTimer and the clock count 100 ns units: 5000000 here
    // is 50000000 on the clock, half of the timer's 100000000.
    fw.push_key(0, u'x', 5000000);                                            // after 5 s
    EFI_EVENT events[2] = {fw.system_table()->ConIn->WaitForKey, timer};
    // 9 is no valid index for two events, so the 0 expected below must have been written by
    // WaitForEvent.
    UINTN index = 9;
    ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now_100ns(), 50000000u);
    EFI_INPUT_KEY key;
    auto *in = fw.system_table()->ConIn;
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'x');
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

    // The timer was set at time 0, so it falls due at 10 s and not 10 s after the key. The clock
    // moves from 50000000 to 100000000.
    ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);  // no key left: the timer
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now_100ns(), 100000000u);
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(MockFirmwareTest, LocateDevicePathFindsTheLoadFile2DeviceAndLeavesTheRest)
{
    Bytes path = mock::Firmware::vendor_media_path(KOVRA_EFI_INITRD_MEDIA_GUID);
    // A 4-byte node header, the 16-byte GUID and a 4-byte end node. The GUID thus starts at index
    // 4, low byte of its first field first.
    ASSERT_EQ(path.size(), 24u);
    EXPECT_EQ(path[4], 0x27);  // GUID bytes in UEFI order
    auto &device = fw.add_load_file2(path, Bytes(5000, 7));
    const auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE handle = nullptr;
    // On success p is moved past the part of the path that matched, here the 20-byte vendor node.
    // It points into path, which must outlive it.
    ASSERT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &handle), EFI_SUCCESS);
    EXPECT_EQ(handle, device.handle);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(p), path.data() + 20);  // at the end node

    EFI_LOAD_FILE2_PROTOCOL *lf;
    ASSERT_EQ(
        bs()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&lf)),
        EFI_SUCCESS);
    UINTN size = 0;
    EXPECT_EQ(lf->LoadFile(lf, p, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5000u);

    Bytes other = mock::Firmware::vendor_media_path(EFI_DTB_TABLE_GUID);
    // p was moved by the earlier lookup and has to be set again. This path differs from the
    // device's only in its GUID, so the lookup must compare node contents and not just type and
    // length.
    p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(other.data());
    EXPECT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &handle), EFI_NOT_FOUND);
}

TEST_F(MockFirmwareTest, FilesReadInShortPiecesWhenAsked)
{
    auto &fs = fw.add_file_system(fw.loaded_image()->DeviceHandle);
    // Stored with a leading backslash and in lower case, then opened below without the backslash
    // and in mixed case, to cover both matching rules.
    fs.add_file(u"\\dtbs\\board.dtb", Bytes{1, 2, 3, 4, 5}).read_limit = 2;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *sfs;
    ASSERT_EQ(bs()->HandleProtocol(fw.loaded_image()->DeviceHandle,
                                   &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                   reinterpret_cast<void **>(&sfs)),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *root, *file;
    ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
    ASSERT_EQ(root->Open(root, &file, u"DTBS\\Board.dtb", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // EFI_FILE_INFO holds 64-bit fields, hence the alignment, and the file name follows the fixed
    // part, hence a buffer larger than the structure.
    alignas(8) uint8_t info[0x250];
    UINTN size = sizeof info;
    ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info)->FileSize, 5u);
    uint8_t buffer[8];
    // Eight bytes are asked for and the file has five, but read_limit cuts the call to two.
    // GetInfo still reported the full five, so a caller has to loop.
    size = 8;
    ASSERT_EQ(file->Read(file, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(fs.open_files, 2);
    file->Close(file);
    root->Close(root);
    EXPECT_EQ(fs.open_files, 0);
}

TEST_F(MockFirmwareTest, ConsoleKeepsEachStringAndAUtf8Transcript)
{
    auto *out = fw.system_table()->ConOut;
    out->OutputString(out, u"EFI stub: ");
    // The last character takes two UTF-16 units but one four-byte UTF-8 sequence, so the
    // transcript is right only if the pair is converted together.
    out->OutputString(out, u"caf\u00e9 \U0001F600\r\n");
    ASSERT_EQ(fw.console_strings().size(), 2u);
    EXPECT_EQ(fw.console_strings()[1], u"caf\u00e9 \U0001F600\r\n");
    EXPECT_EQ(fw.console_text(), "EFI stub: caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
}

TEST_F(MockFirmwareTest, GraphicsOutputQueriesIntoCallerPoolAndSetsModes)
{
    // Fields left out keep their defaults. A scan line length of 0 means the width, which is why
    // 640 is expected for PixelsPerScanLine below.
    mock::GraphicsMode small{640, 480}, blt{800, 600, PixelBltOnly};
    auto &gop = fw.add_graphics_output({small, blt}, 0, /*console_out=*/true);
    // Changed after the output was added, so QueryMode has to consult modes at call time. It
    // affects the query only: SetMode to the same mode still succeeds below.
    gop.modes[1].query_status = EFI_DEVICE_ERROR;
    UINTN size = 0;
    ASSERT_EQ(
        bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
        EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    void *marker;
    EXPECT_EQ(bs()->HandleProtocol(gop.handle, &CONSOLE_OUT_DEVICE_MARKER_GUID, &marker),
              EFI_SUCCESS);

    EFI_GRAPHICS_OUTPUT_PROTOCOL *g = gop.protocol;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    ASSERT_EQ(g->QueryMode(g, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(info->HorizontalResolution, 640u);
    EXPECT_EQ(info->PixelsPerScanLine, 640u);
    EXPECT_EQ(fw.live_pool().size(), 1u);  // the caller frees it
    bs()->FreePool(info);
    EXPECT_EQ(g->QueryMode(g, 1, &size, &info), EFI_DEVICE_ERROR);
    // With two modes the valid numbers are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(g->QueryMode(g, 2, &size, &info), EFI_INVALID_PARAMETER);

    ASSERT_EQ(g->SetMode(g, 1), EFI_SUCCESS);
    EXPECT_EQ(g->Mode->Mode, 1u);
    EXPECT_EQ(g->Mode->MaxMode, 2u);
    EXPECT_EQ(g->Mode->Info->PixelFormat, PixelBltOnly);
    EXPECT_EQ(g->Mode->FrameBufferBase, gop.frame_buffer_base);
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(MockFirmwareTest, RngScriptsBytesAndTcg2ReportsItsLog)
{
    auto &rng = fw.add_rng();
    // Three scripted bytes for a request of four: the last byte comes from the counter, whose
    // first value is 1.
    rng.script = {0xa1, 0xa2, 0xa3};
    EFI_RNG_PROTOCOL *r;
    ASSERT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&r)),
              EFI_SUCCESS);
    uint8_t bytes[4];
    ASSERT_EQ(r->GetRNG(r, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_SUCCESS);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0xa1, 0xa2, 0xa3, 1}));
    // With no algorithm accepted, naming one fails, while a null algorithm still selects the
    // default.
    rng.algorithms.clear();
    EXPECT_EQ(r->GetRNG(r, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_UNSUPPORTED);
    EXPECT_EQ(r->GetRNG(r, nullptr, 4, bytes), EFI_SUCCESS);
    // The refused request is recorded too, so the default one is at index 2.
    ASSERT_EQ(rng.requests.size(), 3u);
    EXPECT_TRUE(rng.requests[2].default_algorithm);

    auto &tcg = fw.add_tcg2();
    Bytes log(100, 0x11);
    // The 60 is an offset into the log; GetEventLog reports it as an address, location + 60.
    tcg.set_log(fw, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, 60);
    EFI_TCG2_PROTOCOL *t;
    ASSERT_EQ(bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&t)),
              EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 1;
    ASSERT_EQ(t->GetEventLog(t, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_LT(location, 1ull << 32);
    EXPECT_EQ(last, location + 60);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(location), log.data(), log.size()), 0);
    EXPECT_EQ(t->GetEventLog(t, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
              EFI_INVALID_PARAMETER);
}

TEST_F(MockFirmwareTest, PciDevicesServeConfigSpaceAndRecordWrites)
{
    auto &dev = fw.add_pci_device(0, 1, 2, 3);
    // Stored low byte first: 0x04 at offset 0x0a and 0x06 at 0x0b. It changes the configuration
    // space directly, so it does not appear in writes, which holds one entry after the Pci.Write
    // below.
    dev.set_config16(0x0a, 0x0604);  // a PCI-to-PCI bridge
    EFI_PCI_IO_PROTOCOL *p = dev.protocol;
    UINTN seg, bus, device, function;
    ASSERT_EQ(p->GetLocation(p, &seg, &bus, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(bus * 100 + device * 10 + function, 123u);
    uint16_t v = 0;
    ASSERT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x0a, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(v, 0x0604);
    v = 0x0006;
    ASSERT_EQ(p->Pci.Write(p, EfiPciIoWidthUint16, 0x04, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(dev.config16(0x04), 0x0006);
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0].offset, 0x04u);
    // Two bytes at 0xff would reach offset 0x100, one past the 256-byte space.
    EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0xff, 1, &v), EFI_INVALID_PARAMETER);

    EXPECT_EQ(bs()->DisconnectController(dev.handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.disconnected(), std::vector<EFI_HANDLE>{dev.handle});
}

}  // namespace
