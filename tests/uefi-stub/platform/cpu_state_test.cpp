// The entry's processor check and the CPU-state record, with register fakes: the mode line,
// the 16 bytes the kernel reads, the refusal of processors without long descriptors, and
// what each failure leaves installed or allocated.
#include "uefi-stub/platform/cpu_state.h"

#include <gtest/gtest.h>

#include "tests/uefi-stub/platform/services_fixture.h"

namespace {

class CpuState : public services_fixture {
protected:
    mock::Bytes record_bytes() { return bytes_at(address_to_pointer(cpu_state_pointer), 16); }
};

constexpr uint32_t kSvc = 0x600001d3, kSys = 0x600001df, kHyp = 0x600001da, kUsr = 0x60000010;
constexpr uint32_t kSctlrOn = 0x00c5187d, kSctlrOff = 0x00c50078;
constexpr uint32_t kHsctlrOn = 0x30c5083d, kHsctlrOff = 0x30c50830;

TEST_F(CpuState, AcceptsLongDescriptorProcessorsAndRecordsTheEntryState)
{
    const struct {
        const char *what;
        uint32_t cpsr, sctlr, hsctlr, mmfr0;
        const char *line;
        uint32_t control;
    } cases[] = {
        {"SVC, MMU on", kSvc, kSctlrOn, kHsctlrOff, 0x10101105,
         "EFI stub: Entering in SVC mode with MMU enabled\r\n", kSctlrOn},
        {"SVC, MMU off", kSvc, kSctlrOff, kHsctlrOn, 0x00000006,
         "EFI stub: Entering in SVC mode with MMU disabled\r\n", kSctlrOff},
        {"HYP with the HYP MMU on", kHyp, kSctlrOff, kHsctlrOn, 0x00000007,
         "EFI stub: Entering in HYP mode with MMU enabled\r\n", kHsctlrOn},
        {"HYP with the HYP MMU off", kHyp, kSctlrOn, kHsctlrOff, 0x00000005,
         "EFI stub: Entering in HYP mode with MMU disabled\r\n", kHsctlrOff},
        {"System mode reads as SVC", kSys, kSctlrOn, kHsctlrOff, 0xfffffff5,
         "EFI stub: Entering in SVC mode with MMU enabled\r\n", kSctlrOn},
        {"User mode reads as SVC", kUsr, kSctlrOff, kHsctlrOn, 0x5,
         "EFI stub: Entering in SVC mode with MMU disabled\r\n", kSctlrOff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        fake_cpu_registers.cpsr = c.cpsr;
        fake_cpu_registers.sctlr = c.sctlr;
        fake_cpu_registers.hsctlr = c.hsctlr;
        fake_cpu_registers.id_mmfr0 = c.mmfr0;

        EXPECT_EQ(verify_cpu_mode_and_lpae(), EFI_SUCCESS);
        EXPECT_EQ(fw().console_text(), c.line);
        ASSERT_EQ(fw().live_pool().size(), 1u);
        const mock::PoolBlock block = fw().live_pool()[0];
        EXPECT_EQ(block.size, 16u);
        EXPECT_EQ(block.type, EfiLoaderData);
        EXPECT_EQ(block.address, cpu_state_pointer);
        EXPECT_EQ(fw().config_table(KOVRA_CPU_STATE_TABLE_GUID),
                  address_to_pointer(cpu_state_pointer));
        // The second half is whatever the pool held (the mock fills it with 0xaf).
        mock::Bytes expected;
        append_le(expected, c.cpsr, 4);
        append_le(expected, c.control, 4);
        append(expected, mock::Bytes(8, 0xaf));
        EXPECT_EQ(record_bytes(), expected);
        EXPECT_EQ(fake_cpu_registers.hsctlr_reads_outside_hyp, 0u);
        EXPECT_EQ(service_calls(), (call_list{"AllocatePool", "InstallConfigurationTable"}));
    }
}

TEST_F(CpuState, RefusesProcessorsWithoutLongDescriptors)
{
    for (uint32_t vmsa : {0u, 1u, 3u, 4u, 8u, 9u, 15u}) {
        SCOPED_TRACE(vmsa);
        fresh_firmware();
        fake_cpu_registers.id_mmfr0 = 0x10101100 | vmsa;

        EXPECT_EQ(verify_cpu_mode_and_lpae(), EFI_UNSUPPORTED);
        EXPECT_EQ(fw().console_text(),
                  "EFI stub: Entering in SVC mode with MMU disabled\r\n"
                  "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
        EXPECT_EQ(fw().config_table(KOVRA_CPU_STATE_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw().live_pool().empty());
        EXPECT_EQ(service_calls(), (call_list{"AllocatePool", "InstallConfigurationTable",
                                              "InstallConfigurationTable", "FreePool"}));
        const auto installs = fw().calls_of("InstallConfigurationTable");
        EXPECT_EQ(installs[0].args[0], cpu_state_pointer);
        EXPECT_EQ(installs[1].args[0], 0u);
        EXPECT_EQ(installs[1].guid, KOVRA_CPU_STATE_TABLE_GUID);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(CpuState, FailuresReportTheirStatusAndFreeTheRecord)
{
    const struct {
        const char *service;
        EFI_STATUS status;
        const char *message;
        call_list calls;
    } cases[] = {
        {"AllocatePool",
         EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: allocate_pool() failed\r\n",
         {"AllocatePool"}},
        {"InstallConfigurationTable",
         EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: install_configuration_table() failed\r\n",
         {"AllocatePool", "InstallConfigurationTable", "FreePool"}},
        {"InstallConfigurationTable",
         EFI_INVALID_PARAMETER,
         "EFI stub: ERROR: install_configuration_table() failed\r\n",
         {"AllocatePool", "InstallConfigurationTable", "FreePool"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        fresh_firmware();
        fake_cpu_registers.cpsr = kHyp;
        fake_cpu_registers.hsctlr = kHsctlrOn;
        fw().fail(c.service, 1, c.status);

        EXPECT_EQ(verify_cpu_mode_and_lpae(), c.status);
        EXPECT_EQ(fw().console_text(),
                  std::string("EFI stub: Entering in HYP mode with MMU enabled\r\n") + c.message);
        EXPECT_EQ(service_calls(), c.calls);
        EXPECT_TRUE(fw().live_pool().empty());
        EXPECT_EQ(fw().config_table(KOVRA_CPU_STATE_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(CpuState, ExitStateFillsTheSecondHalfWithoutFirmwareCalls)
{
    const struct {
        const char *what;
        uint32_t cpsr, sctlr, hsctlr, control;
    } cases[] = {
        {"still in HYP mode", kHyp, kSctlrOff, kHsctlrOn, kHsctlrOn},
        {"in SVC mode", kSvc, kSctlrOff, kHsctlrOn, kSctlrOff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        fake_cpu_registers.cpsr = kHyp;
        fake_cpu_registers.hsctlr = kHsctlrOff;
        ASSERT_EQ(verify_cpu_mode_and_lpae(), EFI_SUCCESS);
        fw().clear_calls();
        fake_cpu_registers.cpsr = c.cpsr;
        fake_cpu_registers.sctlr = c.sctlr;
        fake_cpu_registers.hsctlr = c.hsctlr;

        record_exit_cpu_state();

        mock::Bytes expected;
        append_le(expected, kHyp, 4);
        append_le(expected, kHsctlrOff, 4);
        append_le(expected, c.cpsr, 4);
        append_le(expected, c.control, 4);
        EXPECT_EQ(record_bytes(), expected);
        EXPECT_TRUE(fw().calls().empty());
        EXPECT_EQ(fake_cpu_registers.hsctlr_reads_outside_hyp, 0u);
    }
}

}  // namespace
