// Leaving boot services: the map fetch, the callback, the stale-key retry into the same buffer,
// each failing step with what stays allocated, and the PCI stop before the map is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/road/leave_boot_services.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// What one callback run saw.
struct callback_run {
    // Values copied out through the request's pointers, so a later map read cannot change what an
    // earlier run recorded.
    uint32_t map, map_size, descriptor_size, map_key;
    size_t firmware_calls;  // calls logged when it ran
};

// The test's callback context; leave_boot_services passes it through without looking.
struct callback_script {
    mock::Firmware *fw;
    std::vector<EFI_STATUS> results;  // per run; EFI_SUCCESS past the end
    std::vector<callback_run> runs;
};

EFI_STATUS scripted_callback(const memory_map_request *request, exit_callback_context *context)
{
    auto *script = reinterpret_cast<callback_script *>(context);
    script->runs.push_back({*request->map, *request->map_size, *request->descriptor_size,
                            *request->map_key, script->fw->calls().size()});
    // Index of the entry just added. With results {EFI_SUCCESS, EFI_ABORTED}, run 0 succeeds, run
    // 1 aborts and a run 2 would succeed.
    size_t run = script->runs.size() - 1;
    return run < script->results.size() ? script->results[run] : EFI_SUCCESS;
}

class LeaveBootServicesTest : public ExitTest {
protected:
    uint32_t map = 0, map_size = 0, descriptor_size = 0, version = 0, key = 0, buffer = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, &version, &key, &buffer};
    callback_script script{&fw, {}, {}};

    EFI_STATUS leave()
    {
        return leave_boot_services(fw.image_handle(), &request,
                                   reinterpret_cast<exit_callback_context *>(&script),
                                   scripted_callback);
    }
    void add_reserved_regions(int count)
    {
        for (int i = 0; i < count; i++)
            fw.add_region({EfiReservedMemoryType, kRuntimeArea + uint64_t(i) * 0x2000, 1});
    }
};

using names = std::vector<std::string>;
// The single AllocatePool in both lists is a rule in itself: a retry reads the map again but gets
// no new buffer.
const names kExitAtOnce = {"AllocatePool", "GetMemoryMap", "ExitBootServices"};
const names kExitRetried = {"AllocatePool", "GetMemoryMap", "ExitBootServices", "GetMemoryMap",
                            "ExitBootServices"};

TEST_F(LeaveBootServicesTest, EachStepAndWhatStaysAllocated)
{
    // EFI_INVALID_PARAMETER is how ExitBootServices reports a stale map key, and it earns one more
    // map read, callback run and attempt; EFI_DEVICE_ERROR ends after the first attempt.
    struct {
        const char *what;
        std::function<void()> setup;
        std::vector<EFI_STATUS> callback_results;
        EFI_STATUS status;
        size_t callback_runs;
        names calls;
        // Pool blocks left after leave() returns. A callback failure before the first exit attempt
        // frees the map buffer (0); once an attempt was made the buffer stays even on failure (1),
        // with no FreePool in the call list.
        size_t live_pool;
        bool exited;
    } const cases[] = {
        {"key accepted", nullptr, {}, EFI_SUCCESS, 1, kExitAtOnce, 1, true},
        {"stale key once",
         [this] { fw.on_call("ExitBootServices", 1, [this] { fw.bump_map_key(); }); },
         {},
         EFI_SUCCESS,
         2,
         kExitRetried,
         1,
         true},
        {"stale key twice: no third attempt",
         [this] { fw.fail("ExitBootServices", 0, EFI_INVALID_PARAMETER); },
         {},
         EFI_INVALID_PARAMETER,
         2,
         kExitRetried,
         1,
         false},
        {"other refusal returned at once",
         [this] { fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR); },
         {},
         EFI_DEVICE_ERROR,
         1,
         kExitAtOnce,
         1,
         false},
        {"first callback run fails",
         nullptr,
         {EFI_LOAD_ERROR},
         EFI_LOAD_ERROR,
         1,
         {"AllocatePool", "GetMemoryMap", "FreePool"},
         0,
         false},
        {"second callback run fails",
         [this] { fw.on_call("ExitBootServices", 1, [this] { fw.bump_map_key(); }); },
         {EFI_SUCCESS, EFI_ABORTED},
         EFI_ABORTED,
         2,
         {"AllocatePool", "GetMemoryMap", "ExitBootServices", "GetMemoryMap"},
         1,
         false},
        {"map outgrew the buffer before the re-read: not grown",
         [this] { fw.on_call("ExitBootServices", 1, [this] { add_reserved_regions(40); }); },
         {},
         EFI_BUFFER_TOO_SMALL,
         1,
         {"AllocatePool", "GetMemoryMap", "ExitBootServices", "GetMemoryMap"},
         1,
         false},
        {"fetch fails",
         [this] { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         {},
         EFI_OUT_OF_RESOURCES,
         0,
         {"AllocatePool"},
         0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh call log, pool and map, and the reset has to precede c.setup(),
        // which acts on the new state.
        reset_firmware();
        script = {&fw, c.callback_results, {}};
        if (c.setup)
            c.setup();

        EXPECT_EQ(leave(), c.status);
        EXPECT_EQ(script.runs.size(), c.callback_runs);
        EXPECT_EQ(fw.call_names(), c.calls);
        EXPECT_EQ(live_pool_blocks(), c.live_pool);
        EXPECT_EQ(fw.boot_services_exited(), c.exited);
        EXPECT_TRUE(fw.misuse().empty());
        // Each run comes right after a successful map read.
        for (const auto &run : script.runs) {
            // firmware_calls is the log length at the start of the run, so the entry before that
            // index is the last call made. In the stale-key row the runs see lengths 2 and 4, and
            // entries 1 and 3 are both GetMemoryMap.
            EXPECT_EQ(fw.calls()[run.firmware_calls - 1].service, "GetMemoryMap");
        }
    }
}

TEST_F(LeaveBootServicesTest, StaleKeyRereadsIntoTheSameBufferAndRunsTheCallbackAgain)
{
    // A stride larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR shows that the size the firmware
    // reports is used, not sizeof.
    fw.descriptor_size = 48;
    fw.descriptor_version = 3;
    fw.on_call("ExitBootServices", 1, [&] { add_reserved_regions(1); });  // map grows, key moves
    ASSERT_EQ(leave(), EFI_SUCCESS);

    ASSERT_EQ(fw.call_names(), kExitRetried);
    ASSERT_EQ(script.runs.size(), 2u);
    // The size offered has to be the allocated one: passing the first read's map_size would leave
    // no room for the descriptor added since.
    const auto reread = fw.calls_of("GetMemoryMap")[1];
    EXPECT_EQ(reread.args[0], buffer);  // offered the whole buffer
    EXPECT_EQ(reread.args[1], map);     // and no other
    EXPECT_EQ(fw.count("AllocatePool"), 1u);

    EXPECT_EQ(script.runs[1].map, script.runs[0].map);
    EXPECT_EQ(script.runs[0].descriptor_size, 48u);
    EXPECT_EQ(script.runs[1].map_size, script.runs[0].map_size + 48);
    EXPECT_NE(script.runs[1].map_key, script.runs[0].map_key);
    EXPECT_EQ(script.runs[1].map_key, fw.map_key());
    // Argument 1 is the map key; the second attempt must carry the one from the re-read.
    EXPECT_EQ(fw.calls_of("ExitBootServices")[1].args[1], fw.map_key());
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(map_size, fw.memory_map().size() * 48);
    // Any call between the read and the exit could change the map and make the key stale again.
    EXPECT_EQ(fw.calls_after_last("GetMemoryMap"), names{"ExitBootServices"});
}

TEST_F(LeaveBootServicesTest, PciBusMasteringStopsBeforeTheMapIsRead)
{
    for (uint8_t flag : {0, 1}) {
        SCOPED_TRACE(int(flag));
        reset_firmware();
        script = {&fw, {}, {}};
        pci_dma_quiesce_flag = flag;
        mock::PciDevice &bridge = fw.add_pci_device(0, 1, 0, 0);
        // Offset 0x0a holds the class code: base class 0x06, subclass 0x04, a PCI-to-PCI bridge.
        bridge.set_config16(0x0a, 0x0604);
        // The command register with I/O, memory and bus-master enable set (bits 0, 1 and 2).
        bridge.set_config16(0x04, 0x0007);

        ASSERT_EQ(leave(), EFI_SUCCESS);
        names calls = fw.call_names();
        size_t first_map_read = 0;
        // The search has no bound of its own; it relies on the ASSERT above, since a successful
        // exit has read the map.
        while (calls[first_map_read] != "GetMemoryMap")
            first_map_read++;
        // The fetch's own pool buffer comes right before its read; the PCI work before both.
        names before(calls.begin(), calls.begin() + first_map_read - 1);
        if (flag) {
            EXPECT_EQ(before.front(), "LocateHandle");
            EXPECT_EQ(fw.disconnected().size(), 1u);
            ASSERT_EQ(bridge.writes.size(), 1u);
            // Bit 2, bus mastering, is cleared and the other two stay: 0x0007 & ~0x0004 = 0x0003.
            EXPECT_EQ(bridge.writes[0].value, 0x0003u);
        } else {
            // With the flag off the log begins AllocatePool, GetMemoryMap, so first_map_read is 1
            // and the range is empty.
            EXPECT_TRUE(before.empty());
            EXPECT_TRUE(bridge.writes.empty());
        }
        EXPECT_EQ(fw.calls_after_last("GetMemoryMap"), names{"ExitBootServices"});
        EXPECT_TRUE(fw.misuse().empty());
    }
}

}  // namespace
