// Early PCI bus-master shutdown against mock PCI functions: who is disconnected, which
// bridges lose bus mastering, the handle buffer's life, and each failure's message.
#include "uefi-stub/platform/pci_quiesce.h"

#include <gtest/gtest.h>

#include "tests/mock-firmware/services_test_support.h"
#include "tests/uefi-stub/platform/services_fixture.h"

namespace {

constexpr uint16_t kNetwork = 0x0200, kVga = 0x0300, kOtherDisplay = 0x0380, kBridge = 0x0604;
constexpr const char *kLocateError = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";

class PciQuiesce : public services_fixture {
protected:
    mock::PciDevice &device(UINTN segment, UINTN bus, uint16_t class_code, uint16_t command)
    {
        mock::PciDevice &d = fw().add_pci_device(segment, bus, 0, 0);
        d.set_config16(0x0a, class_code);
        d.set_config16(0x04, command);
        return d;
    }

    static std::vector<uint64_t> written(const mock::PciDevice &d)
    {
        std::vector<uint64_t> values;
        for (const auto &w : d.writes) {
            EXPECT_EQ(w.offset, 0x04u);
            EXPECT_EQ(w.width, EfiPciIoWidthUint16);
            values.push_back(w.value);
        }
        return values;
    }
};

TEST_F(PciQuiesce, DisconnectsOffBus0ExceptVgaThenStopsBridges)
{
    mock::PciDevice &nic_bus0 = device(0, 0, kNetwork, 0x0007);
    mock::PciDevice &bridge_bus0 = device(0, 0, kBridge, 0x0007);
    mock::PciDevice &vga = device(0, 1, kVga, 0x0007);
    mock::PciDevice &other_display = device(0, 1, kOtherDisplay, 0x0007);
    mock::PciDevice &bridge = device(0, 2, kBridge, 0x0007);
    mock::PciDevice &idle_bridge = device(0, 2, kBridge, 0x0003);
    mock::PciDevice &unlocated_bridge = device(0, 3, kBridge, 0x0006);
    unlocated_bridge.location_status = EFI_DEVICE_ERROR;
    mock::PciDevice &unreadable = device(0, 3, kBridge, 0x0007);
    unreadable.read_status = EFI_DEVICE_ERROR;
    mock::PciDevice &nic_segment1_bus0 = device(1, 0, kNetwork, 0x0007);
    mock::PciDevice &busy_bridge = device(0, 4, kBridge, 0xffff);

    quiesce_pci_bridges();

    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(fw().disconnected(),
              (std::vector<EFI_HANDLE>{other_display.handle, bridge.handle, idle_bridge.handle,
                                       busy_bridge.handle}));
    for (const auto &call : fw().calls_of("DisconnectController")) {
        EXPECT_EQ(call.args[1], 0u);
        EXPECT_EQ(call.args[2], 0u);
    }
    EXPECT_TRUE(written(nic_bus0).empty());
    EXPECT_EQ(written(bridge_bus0), std::vector<uint64_t>{0x0003});
    EXPECT_TRUE(written(vga).empty());
    EXPECT_TRUE(written(other_display).empty());
    EXPECT_EQ(written(bridge), std::vector<uint64_t>{0x0003});
    EXPECT_TRUE(written(idle_bridge).empty());
    EXPECT_EQ(written(unlocated_bridge), std::vector<uint64_t>{0x0002});
    EXPECT_TRUE(written(unreadable).empty());
    EXPECT_TRUE(written(nic_segment1_bus0).empty());
    EXPECT_EQ(written(busy_bridge), std::vector<uint64_t>{0xfffb});
    EXPECT_EQ(busy_bridge.config16(0x04), 0xfffb);

    for (const auto &call : fw().calls_of("PciIo.Pci.Read")) {
        EXPECT_EQ(call.args[0], EfiPciIoWidthUint16);
        EXPECT_EQ(call.args[2], 1u);
    }
    // Every disconnect comes before the first bridge write.
    const call_list names = service_calls();
    size_t last_disconnect = 0, first_write = names.size();
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i] == "DisconnectController")
            last_disconnect = i;
        if (names[i] == "PciIo.Pci.Write" && first_write == names.size())
            first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);

    // The handle buffer: EfiLoaderData of the probed size, freed at the end.
    const auto allocations = fw().calls_of("AllocatePool");
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
    EXPECT_EQ(allocations[0].args[1], 10 * sizeof(EFI_HANDLE));
    EXPECT_TRUE(fw().live_pool().empty());
    EXPECT_EQ(fw().freed_pool().size(), 1u);
    EXPECT_EQ(names.back(), "FreePool");
    EXPECT_TRUE(fw().misuse().empty());
}

TEST_F(PciQuiesce, FailuresReportAndReleaseTheBuffer)
{
    const struct {
        const char *what;
        const char *service;
        unsigned nth;
        EFI_STATUS status;
        const char *console;
        call_list calls;
    } cases[] = {
        {"probe finds no handles", "LocateHandle", 1, EFI_NOT_FOUND, "", {"LocateHandle"}},
        {"probe reports success", "LocateHandle", 1, EFI_SUCCESS, "", {"LocateHandle"}},
        {"probe fails", "LocateHandle", 1, EFI_DEVICE_ERROR, kLocateError, {"LocateHandle"}},
        {"probe invalid", "LocateHandle", 1, EFI_INVALID_PARAMETER, kLocateError, {"LocateHandle"}},
        {"pool",
         "AllocatePool",
         1,
         EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n",
         {"LocateHandle", "AllocatePool"}},
        {"second locate",
         "LocateHandle",
         2,
         EFI_DEVICE_ERROR,
         kLocateError,
         {"LocateHandle", "AllocatePool", "LocateHandle", "FreePool"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::PciDevice &bridge = device(0, 1, kBridge, 0x0007);
        fw().fail(c.service, c.nth, c.status);

        quiesce_pci_bridges();

        EXPECT_EQ(fw().console_text(), c.console);
        EXPECT_EQ(service_calls(), c.calls);
        EXPECT_TRUE(fw().live_pool().empty());
        EXPECT_TRUE(fw().disconnected().empty());
        EXPECT_TRUE(bridge.writes.empty());
        EXPECT_TRUE(fw().misuse().empty());
    }

    SCOPED_TRACE("no PCI I/O at all");
    fresh_firmware();
    quiesce_pci_bridges();
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_EQ(service_calls(), call_list{"LocateHandle"});
}

TEST_F(PciQuiesce, AFailedWriteIsReportedAndTheNextBridgeStillHandled)
{
    mock::PciDevice &first = device(0, 0, kBridge, 0x0007);
    first.write_status = EFI_DEVICE_ERROR;
    mock::PciDevice &second = device(0, 0, kBridge, 0x0005);

    quiesce_pci_bridges();

    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_EQ(fw().count("PciIo.Pci.Write"), 2u);
    EXPECT_EQ(first.config16(0x04), 0x0007);
    EXPECT_EQ(written(second), std::vector<uint64_t>{0x0001});
    EXPECT_TRUE(fw().live_pool().empty());
}

// Firmware refusals whose status the operation does not look at: the rest of the work is
// still done, nothing is reported, and the buffer's release is still asked for.
TEST_F(PciQuiesce, RefusedDisconnectOrReleaseChangesNothingElse)
{
    const struct {
        const char *what;
        const char *service;
        bool nic_disconnected;  // the mock records only the disconnects it did
        size_t live_blocks;
    } cases[] = {
        {"first disconnect refused", "DisconnectController", false, 0},
        {"buffer release refused", "FreePool", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        mock::PciDevice &nic = device(0, 1, kNetwork, 0x0007);
        mock::PciDevice &bridge = device(0, 2, kBridge, 0x0007);
        fw().fail(c.service, 1, EFI_DEVICE_ERROR);

        quiesce_pci_bridges();

        EXPECT_EQ(fw().console_text(), "");
        EXPECT_EQ(fw().count("DisconnectController"), 2u);
        std::vector<EFI_HANDLE> disconnected{bridge.handle};
        if (c.nic_disconnected)
            disconnected.insert(disconnected.begin(), nic.handle);
        EXPECT_EQ(fw().disconnected(), disconnected);
        EXPECT_EQ(written(bridge), std::vector<uint64_t>{0x0003});
        EXPECT_EQ(fw().count("FreePool"), 1u);
        EXPECT_EQ(service_calls().back(), "FreePool");
        EXPECT_EQ(fw().live_pool().size(), c.live_blocks);
        EXPECT_TRUE(fw().misuse().empty());
    }

    SCOPED_TRACE("release refused after the second LocateHandle failed");
    fresh_firmware();
    device(0, 1, kBridge, 0x0007);
    fw().fail("LocateHandle", 2, EFI_DEVICE_ERROR);
    fw().fail("FreePool", 1, EFI_DEVICE_ERROR);
    quiesce_pci_bridges();
    EXPECT_EQ(fw().console_text(), kLocateError);
    EXPECT_EQ(service_calls(),
              (call_list{"LocateHandle", "AllocatePool", "LocateHandle", "FreePool"}));
    EXPECT_TRUE(fw().disconnected().empty());
}

TEST_F(PciQuiesce, AHandleWhoseProtocolFailsIsSkippedInThatPassOnly)
{
    mock::PciDevice &bridge = device(0, 5, kBridge, 0x0007);
    fw().fail("HandleProtocol", 1, EFI_UNSUPPORTED);  // first pass
    quiesce_pci_bridges();
    EXPECT_TRUE(fw().disconnected().empty());
    EXPECT_EQ(written(bridge), std::vector<uint64_t>{0x0003});

    fresh_firmware();
    mock::PciDevice &again = device(0, 5, kBridge, 0x0007);
    fw().fail("HandleProtocol", 2, EFI_UNSUPPORTED);  // second pass
    quiesce_pci_bridges();
    EXPECT_EQ(fw().disconnected(), std::vector<EFI_HANDLE>{again.handle});
    EXPECT_TRUE(again.writes.empty());
}

}  // namespace

namespace {

TEST_F(PciQuiesce, OnlyTheHandlesInTheBufferAreVisited)
{
    mock::PciDevice &bridge = device(0, 1, kBridge, 0x0007);
    overstate_second_locate_handle(fw());

    quiesce_pci_bridges();

    EXPECT_EQ(fw().count("HandleProtocol"), 2u);
    EXPECT_EQ(fw().disconnected(), std::vector<EFI_HANDLE>{bridge.handle});
    EXPECT_EQ(written(bridge), std::vector<uint64_t>{0x0003});
    EXPECT_TRUE(fw().live_pool().empty());
}

}  // namespace
