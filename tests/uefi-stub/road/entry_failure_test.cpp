// Each fatal step's failure: the console text, the status the firmware gets back, what stays
// installed for the kernel, and that everything else the road held is given back.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "tests/uefi-stub/road/entry_fixture.h"
#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/arch/cpu_registers.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint64_t kRegionBytes = 0x2000000, kTreeBytes = 0x200000, kInitrdBytes = 5000;

const std::string kBuildFailed = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";

// Tables that the road may install on its way; a failure leaves some for the kernel.
enum table_bit : unsigned {
    kCpuState = 1,
    kFramebuffer = 2,
    kTpmLog = 4,
    kBootSeed = 8,
    kMemreserve = 16,
};
const struct {
    unsigned bit;
    const EFI_GUID *guid;
    const char *name;
} kTables[] = {
    {kCpuState, &KOVRA_CPU_STATE_TABLE_GUID, "CPU state"},
    {kFramebuffer, &KOVRA_FRAMEBUFFER_TABLE_GUID, "framebuffer"},
    {kTpmLog, &KOVRA_TPM_LOG_TABLE_GUID, "TPM log"},
    {kBootSeed, &KOVRA_BOOT_SEED_TABLE_GUID, "boot seed"},
    {kMemreserve, &KOVRA_MEMORY_RESERVATION_TABLE_GUID, "memreserve"},
};

struct failure_row {
    const char *what;
    std::function<void(EntryTest &)> inject;
    EFI_STATUS status;
    std::string console;
    unsigned tables;    // installed afterwards, each with its pool record
    size_t other_pool;  // live pool blocks besides those records
};

// Every service the road can reach, with "dtb=" files, an initial RAM disk, graphics, an RNG
// and a TPM log, so that a late failure has the most to give back.
void offer_everything(EntryTest &t)
{
    t.set_options(u"dtb=board.dtb");
    t.add_boot_file(u"board.dtb", tree_with_node("from-file"));
    t.add_initrd(kInitrdBytes);
    t.add_graphics(true);
    t.add_rng();
    t.add_tpm_log();
}

const std::string kUpToTree = kEntering + kBooting + kFromCommandLine + kInitrdLoaded;

TEST_F(EntryTest, FatalFailuresReturnTheirStatusAndGiveBackWhatTheRoadHeld)
{
    const failure_row rows[] = {
        {"a processor without long descriptors",
         [](EntryTest &) { fake_cpu_registers.id_mmfr0 = 0x10101104; }, EFI_UNSUPPORTED,
         kEntering + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n", 0, 0},
        {"no loaded-image protocol",
         [](EntryTest &t) { t.fw().fail("HandleProtocol", 1, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
         kEntering + "EFI stub: ERROR: Failed to get loaded image protocol\r\n", kCpuState, 0},
        {"a loaded-image protocol found without an interface",
         [](EntryTest &t) { t.fw().fail("HandleProtocol", 1, EFI_SUCCESS); }, EFI_UNSUPPORTED,
         kEntering + "EFI stub: ERROR: Failed to get loaded image protocol\r\n", kCpuState, 0},
        {"no pool for the command line",
         [](EntryTest &t) { t.fw().fail("AllocatePool", 2, EFI_DEVICE_ERROR); },
         EFI_OUT_OF_RESOURCES,
         kEntering + "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n",
         kCpuState, 0},
        {"options that cannot be read",
         [](EntryTest &t) {
             t.set_options(u"quiet");
             t.fw().fail("AllocatePool", 3, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, kEntering + "EFI stub: ERROR: Failed to parse options\r\n", kCpuState,
         0},
        {"no memory map for the kernel region",
         [](EntryTest &t) {
             offer_everything(t);
             t.fw().fail("GetMemoryMap", 1, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR,
         kEntering + kBooting +
             "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
             "EFI stub: ERROR: Failed to relocate kernel\r\n",
         kCpuState, 0},
        {"a dtb= file that is not there",
         [](EntryTest &t) {
             offer_everything(t);
             t.set_options(u"dtb=missing.dtb");
         },
         EFI_NOT_FOUND,
         kEntering + kBooting +
             "EFI stub: ERROR: Failed to open file: missing.dtb\r\n"
             "EFI stub: ERROR: Failed to load device tree!\r\n",
         kCpuState | kTpmLog, 0},
        {"no memory map for the kernel tree",
         [](EntryTest &t) {
             offer_everything(t);
             t.fail_after_install(KOVRA_MEMORY_RESERVATION_TABLE_GUID, "GetMemoryMap",
                                  EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR,
         kUpToTree + "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n" + kBuildFailed,
         kCpuState | kTpmLog | kBootSeed | kMemreserve, 0},
        {"no pages for the kernel tree",
         [](EntryTest &t) {
             offer_everything(t);
             t.fail_after_install(KOVRA_MEMORY_RESERVATION_TABLE_GUID, "AllocatePages",
                                  EFI_OUT_OF_RESOURCES);
         },
         EFI_LOAD_ERROR,
         kUpToTree + kExiting +
             "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n" + kBuildFailed,
         kCpuState | kTpmLog | kBootSeed | kMemreserve, 0},
        {"ExitBootServices refused",
         [](EntryTest &t) {
             offer_everything(t);
             t.fw().fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
         },
         EFI_LOAD_ERROR,
         kUpToTree + kExiting + "EFI stub: ERROR: Exit boot services failed.\r\n" + kBuildFailed,
         kCpuState | kTpmLog | kBootSeed | kMemreserve, 1 /* the final map, as the exit left it */},
    };
    for (const failure_row &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        row.inject(*this);

        std::optional<EFI_STATUS> status = run();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(hex32(*status), hex32(row.status));
        EXPECT_EQ(fw().console_text(), row.console);
        EXPECT_FALSE(fw().boot_services_exited());
        EXPECT_TRUE(fw().misuse().empty()) << fw().misuse().front();

        size_t records = 0;
        for (const auto &table : kTables) {
            const bool installed = fw().config_table(*table.guid) != nullptr;
            EXPECT_EQ(installed, (row.tables & table.bit) != 0) << table.name;
            if (installed)
                records += pool_live(address_of(fw().config_table(*table.guid)));
        }
        EXPECT_EQ(records, size_t(__builtin_popcount(row.tables)));
        // The command line, a withdrawn framebuffer record and the runtime map are gone.
        EXPECT_EQ(fw().live_pool().size(), records + row.other_pool);
        // Kernel region, "dtb=" buffer, initial RAM disk and kernel tree: all given back.
        EXPECT_TRUE(fw().live_pages().empty());
    }
}

// Whether the kernel-tree builder fails before or after it has its pages, the road releases
// the "dtb=" buffer, the initial RAM disk and the kernel region once each and never the tree.
TEST_F(EntryTest, FailedTreeBuildReleasesEachBlockOnce)
{
    const struct {
        const char *what;
        bool tree_allocated;
    } rows[] = {{"before the tree's pages", false}, {"after the tree's pages", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        offer_everything(*this);
        if (row.tree_allocated)
            fw().fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
        else
            fail_after_install(KOVRA_MEMORY_RESERVATION_TABLE_GUID, "AllocatePages",
                               EFI_OUT_OF_RESOURCES);
        ASSERT_EQ(run(), std::optional<EFI_STATUS>(EFI_LOAD_ERROR));

        const uint64_t named = argument_of("File.Read", 0, 1);
        const uint64_t initrd = argument_of("LoadFile2.LoadFile", 1, 2);
        const uint64_t region = argument_of("AllocatePages", 0, 3) + 0x3000;
        EXPECT_EQ(frees_of(named, 4096), 1u);
        EXPECT_EQ(frees_of(initrd, kInitrdBytes), 1u);
        EXPECT_EQ(frees_of(region, kRegionBytes), 1u);
        const auto tree_frees = [&] {
            size_t n = 0;
            for (const auto &call : fw().calls_of("FreePages"))
                n += call.args[1] == kTreeBytes / 4096;
            return n;
        };
        EXPECT_EQ(tree_frees(), row.tree_allocated ? 1u : 0u);  // the builder's own release
        // The framebuffer record is withdrawn: the table removed, then the record freed.
        bool removed = false;
        for (const auto &call : fw().calls_of("InstallConfigurationTable"))
            removed |= call.guid == KOVRA_FRAMEBUFFER_TABLE_GUID && call.args[0] == 0;
        EXPECT_TRUE(removed);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(EntryTest, WrongSystemTableSignatureReturnsAtOncePrintingNothing)
{
    EFI_SYSTEM_TABLE copy = *fw().system_table();
    copy.Hdr.Signature ^= 1ull << 32;  // "IBI SYSU"...: the second word differs
    auto *table = static_cast<EFI_SYSTEM_TABLE *>(fw().place(&copy, sizeof copy));

    EXPECT_EQ(run(table), std::optional<EFI_STATUS>(EFI_INVALID_PARAMETER));
    EXPECT_EQ(saved_system_table, table);
    EXPECT_TRUE(fw().calls().empty());
    EXPECT_EQ(fw().console_text(), "");
}

}  // namespace
