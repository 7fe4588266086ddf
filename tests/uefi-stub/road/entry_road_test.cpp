// The whole road, from the firmware's call to the recorded hand-off: the order of its steps,
// what the kernel is handed, the tables it finds, and the choices that options, secure boot
// and the firmware's tables make on the way.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>

#include "fdt/fdt.h"
#include "tests/uefi-stub/road/entry_fixture.h"
#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/arch/cpu_registers.h"
#include "uefi-stub/platform/cpu_state.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// Every test here arranges the mock firmware through the fixture's helpers, calls run() and then
// reads back the console text, the call log, the configuration tables and the recorded hand-off.
// The table-driven tests call fresh_firmware() at the top of each row, because both the mock and
// the stub's globals carry state from one run to the next; options, tables and flags must
// therefore be set after it and before run(). Log arguments are addressed by call index and
// argument index, so an added or removed allocation or map query in the stub shifts what these
// tests read. Trees are compared through sorted() and chosen(), which hide the order of nodes and
// properties.
constexpr uint32_t kRegionBytes = 0x2000000;
constexpr uint32_t kTreeBytes = 0x200000;
// The ExitBootServices hook stores this pair in the fake registers, and the CPU state table must
// show it in its last two words.
constexpr uint32_t kExitCpsr = 0x600001df, kExitSctlr = 0x00c5187d;

const std::string kFromTable = "EFI stub: Using DTB from configuration table\r\n";
const std::string kEmpty = "EFI stub: Generating empty DTB\r\n";
const std::string kIgnoring = "EFI stub: ERROR: Ignoring DTB from command line.\r\n";
const std::string kSecureBootOn = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// Both overloads of key() must be declared before sorted(): argument-dependent lookup for a
// std::string searches std, so only ordinary lookup at the template's definition finds them.
const std::string &key(const std::string &name) { return name; }

const std::string &key(const property &p) { return p.name; }

Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end() + 1);  // with the NUL
}

// The value of a "/chosen" property, or nothing.
std::optional<Bytes> chosen(const void *tree, const std::string &name)
{
    // A missing "/chosen" node gives an empty list and so the same nullopt as a missing property,
    // while a property without a value gives an engaged, empty Bytes. Comparing the result
    // directly with expected bytes fails cleanly when the property is absent.
    for (const property &p : node_properties(tree, "/chosen"))
        if (p.name == name)
            return p.value;
    return std::nullopt;
}

// Device-tree order is the library's; the tests compare contents.
template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end(), [](const T &a, const T &b) { return key(a) < key(b); });
    return items;
}

// Copies straight from process memory, so the n bytes at address must still be mapped when it is
// called.
Bytes bytes_at(uint64_t address, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(pointer_to(address));
    return Bytes(p, p + n);
}

TEST_F(EntryTest, WholeRoadEndsInTheHandOffWithTheKernelAddressAndThePackedTree)
{
    const std::string command_line = "dtb=board.dtb console=ttyAMA0";
    set_options(u"dtb=board.dtb console=ttyAMA0");
    const Bytes file_tree = tree_with_node("from-file");
    add_boot_file(u"board.dtb", file_tree);
    add_initrd(10000);
    add_graphics(true);
    add_rng();
    add_tpm_log();
    // The only region the test adds with the runtime attribute; the check on SetVirtualAddressMap
    // at the end expects exactly this one descriptor.
    fw().add_region({EfiRuntimeServicesData, kRuntimeArea, 512, EFI_MEMORY_RUNTIME});
    // The exit state must be read after boot services are gone.
    fw().on_call("ExitBootServices", 1, [] {
        fake_cpu_registers.cpsr = kExitCpsr;
        fake_cpu_registers.sctlr = kExitSctlr;
    });

    // run() gives a status only when the entry returned to the firmware, so an empty result means
    // that the road reached the hand-off.
    ASSERT_FALSE(run().has_value());
    ASSERT_TRUE(handoff.has_value());
    EXPECT_TRUE(fw().boot_services_exited());
    // The streamed front() is evaluated only when the expectation fails, and then the list has at
    // least one entry.
    EXPECT_TRUE(fw().misuse().empty()) << fw().misuse().front();
    EXPECT_EQ(fw().console_text(),
              kEntering + kBooting + kFromCommandLine + kInitrdLoaded + kExiting);

    // Steps in road order: processor, loaded image, graphics, kernel region, TPM log, secure
    // boot, "dtb=" files, initial RAM disk, seed, memreserve, the kernel tree and the exit.
    expect_call_order({
        {"InstallConfigurationTable", &KOVRA_CPU_STATE_TABLE_GUID},
        {"HandleProtocol"},
        {"LocateHandle", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID},
        {"InstallConfigurationTable", &KOVRA_FRAMEBUFFER_TABLE_GUID},
        {"AllocatePages"},
        {"LocateProtocol", &EFI_TCG2_PROTOCOL_GUID},
        {"InstallConfigurationTable", &KOVRA_TPM_LOG_TABLE_GUID},
        {"GetVariable", &EFI_GLOBAL_VARIABLE},
        {"HandleProtocol", &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID},
        {"File.Read"},
        {"LocateDevicePath", &EFI_LOAD_FILE2_PROTOCOL_GUID},
        {"LoadFile2.LoadFile"},
        {"LocateProtocol", &EFI_RNG_PROTOCOL_GUID},
        {"InstallConfigurationTable", &KOVRA_BOOT_SEED_TABLE_GUID},
        {"InstallConfigurationTable", &KOVRA_MEMORY_RESERVATION_TABLE_GUID},
        {"GetMemoryMap"},
        {"AllocatePages"},
        {"GetMemoryMap"},
        {"ExitBootServices"},
        {"SetVirtualAddressMap"},
    });
    // The key given to ExitBootServices must match the current map, and a firmware call in
    // between, such as an allocation, could change the map. The full list after the last
    // GetMemoryMap is compared because expect_call_order() only checks that steps follow each
    // other, not that nothing else was called.
    EXPECT_EQ(fw().calls_after_last("GetMemoryMap"),
              (std::vector<std::string>{"ExitBootServices", "SetVirtualAddressMap"}));

    // The kernel address lies 0x8000 above the 2 MiB base of the 34 MiB search block, which the
    // default map gives at the start of RAM; 32 MiB from base + 0x3000 stay allocated.
    const uint64_t found = argument_of("AllocatePages", 0, 3);
    // 0x2200 pages of 4 KiB are 0x2200000 bytes, the 34 MiB of the search block.
    EXPECT_EQ(argument_of("AllocatePages", 0, 2), 0x2200u);
    // With found at 0x40000000 the kernel address is 0x40008000, and the live range checked next
    // starts 0x5000 below it, at 0x40003000.
    EXPECT_EQ(handoff->kernel_address, found + 0x8000);
    EXPECT_TRUE(pages_live(handoff->kernel_address - 0x5000, kRegionBytes));

    // The tree: packed in its own 2 MiB, the size its header gives, copied from the file.
    const void *kernel_tree = tree();
    EXPECT_TRUE(pages_live(handoff->device_tree, kTreeBytes));
    EXPECT_EQ(handoff->device_tree_size, fdt_totalsize(kernel_tree));
    EXPECT_LT(handoff->device_tree_size, kTreeBytes);
    // The kernel tree gains "/chosen" and its properties, so a size equal to the file's would mean
    // that the input was passed on as it was.
    EXPECT_NE(handoff->device_tree_size, file_tree.size());
    EXPECT_EQ(sorted(root_children(kernel_tree)),
              (std::vector<std::string>{"chosen", "from-file"}));

    // The protocol is called twice, first to learn the size and then to fill a buffer; index 1
    // picks the second call, whose argument 2 is the buffer.
    const uint64_t initrd = argument_of("LoadFile2.LoadFile", 1, 2);
    // Index 2 is the third map query, the last one in this run; its argument 1 is the buffer that
    // the kernel must be pointed to.
    const uint32_t final_map = uint32_t(argument_of("GetMemoryMap", 2, 1));
    EXPECT_EQ(chosen(kernel_tree, "bootargs"), text_bytes(command_line));
    EXPECT_EQ(chosen(kernel_tree, "kovra,initrd-start"), be64(initrd));
    // The end is exclusive: start plus the 10000 bytes of the file, not rounded up to a page.
    EXPECT_EQ(chosen(kernel_tree, "kovra,initrd-end"), be64(initrd + 10000));
    EXPECT_EQ(chosen(kernel_tree, "kovra,uefi-system-table"),
              be64(address_of(fw().system_table())));
    EXPECT_EQ(chosen(kernel_tree, "kovra,uefi-mmap-start"), be64(final_map));
    EXPECT_EQ(chosen(kernel_tree, "kovra,uefi-mmap-desc-size"), be32(40));

    // Nothing is released at the hand-off: command line, "dtb=" buffer, initial RAM disk.
    bool command_line_kept = false;
    // The pool block has to match in size as well as content: 29 characters and the NUL make 30
    // bytes, so a larger block holding the same text would not count.
    for (const auto &block : fw().live_pool())
        command_line_kept |= bytes_at(block.address, block.size) == text_bytes(command_line);
    EXPECT_TRUE(command_line_kept);
    EXPECT_TRUE(pages_live(argument_of("File.Read", 0, 1), file_tree.size()));
    EXPECT_TRUE(pages_live(initrd, 10000));

    // The tables the kernel finds.
    for (const EFI_GUID *guid :
         {&KOVRA_FRAMEBUFFER_TABLE_GUID, &KOVRA_TPM_LOG_TABLE_GUID, &KOVRA_BOOT_SEED_TABLE_GUID})
        EXPECT_NE(fw().config_table(*guid), nullptr);
    // The last two words can only match if they were sampled after ExitBootServices was called,
    // since the hook sets those register values there. The first two are the values sampled before
    // that.
    const uint32_t cpu_state[4] = {0x600001d3, 0x00c50078, kExitCpsr, kExitSctlr};
    ASSERT_EQ(fw().config_table(KOVRA_CPU_STATE_TABLE_GUID), pointer_to(cpu_state_pointer));
    EXPECT_EQ(memcmp(pointer_to(cpu_state_pointer), cpu_state, sizeof cpu_state), 0);

    void *memreserve = fw().config_table(KOVRA_MEMORY_RESERVATION_TABLE_GUID);
    ASSERT_NE(memreserve, nullptr);
    // The entry is 16 bytes, all zero, and must be a pool block of its own, as the loop over
    // live_pool() checks by address, size and type.
    EXPECT_EQ(bytes_at(address_of(memreserve), 16), Bytes(16, 0));
    bool memreserve_is_pool = false;
    for (const auto &block : fw().live_pool())
        memreserve_is_pool |= block.address == address_of(memreserve) && block.size == 16 &&
                              block.type == EfiLoaderData;
    EXPECT_TRUE(memreserve_is_pool);

    // The runtime region went to SetVirtualAddressMap at the default base.
    ASSERT_TRUE(fw().virtual_map_call().has_value());
    // The stride of 40 is the descriptor size that the tree also reports in
    // "kovra,uefi-mmap-desc-size".
    auto runtime =
        read_map(fw().virtual_map_call()->map.data(), fw().virtual_map_call()->map_size, 40);
    // Must be an ASSERT, because the next line indexes the vector.
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_EQ(runtime[0].VirtualStart, 0x20000000u);
}

TEST_F(EntryTest, StaleMapKeyIsRetriedWithNothingBetweenTheLastMapAndTheExit)
{
    // Changing the key during the first exit call makes the key the stub passed stale, so that
    // call is refused and the stub has to fetch the map again. The second call meets no hook and
    // succeeds.
    fw().on_call("ExitBootServices", 1, [this] { fw().bump_map_key(); });
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(fw().count("ExitBootServices"), 2u);
    EXPECT_EQ(fw().calls_after_last("GetMemoryMap"),
              (std::vector<std::string>{"ExitBootServices", "SetVirtualAddressMap"}));
    // The property must name the buffer of the last query, not of the one whose key was refused.
    const uint32_t final_map = uint32_t(fw().calls_of("GetMemoryMap").back().args[1]);
    EXPECT_EQ(chosen(tree(), "kovra,uefi-mmap-start"), be64(final_map));
    EXPECT_TRUE(fw().misuse().empty());
}

// absent leaves the variable unset, which the rows treat like off; unreadable sets a value that
// the stub cannot interpret, which they treat like on as far as "dtb=" goes.
enum class secure_boot { absent, off, on, unreadable };
enum class firmware_tree { none, valid, damaged };

struct tree_row {
    const char *what;
    const char16_t *options;
    secure_boot state;
    firmware_tree table;
    std::string messages;  // between "Booting" and "Exiting"
    const char *marker;    // root child that shows the source, or null: generated
};

TEST_F(EntryTest, DeviceTreeComesFromDtbFilesOnlyWithoutSecureBoot)
{
    const std::string kUnknown =
        "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
    const std::string kDamaged =
        "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n";
    // The options and the volume always offer a usable board.dtb, so the marker shows whether it
    // was taken. The "xdtb=" row shows that the refusal looks for the text anywhere in the
    // options, not only at the start of a word. A refused file falls back to the firmware's tree
    // and, without a valid one, to a generated tree.
    const tree_row rows[] = {
        {"dtb= without a SecureBoot variable", u"dtb=board.dtb", secure_boot::absent,
         firmware_tree::valid, kFromCommandLine, "from-file"},
        {"dtb= with secure boot off", u"dtb=board.dtb", secure_boot::off, firmware_tree::valid,
         kFromCommandLine, "from-file"},
        {"dtb= with secure boot on", u"dtb=board.dtb", secure_boot::on, firmware_tree::valid,
         kSecureBootOn + kIgnoring + kFromTable, "from-firmware"},
        {"dtb= inside a word with secure boot on", u"xdtb=board.dtb", secure_boot::on,
         firmware_tree::none, kSecureBootOn + kIgnoring + kEmpty, nullptr},
        {"dtb= with an unreadable secure-boot state", u"dtb=board.dtb", secure_boot::unreadable,
         firmware_tree::none, kUnknown + kIgnoring + kEmpty, nullptr},
        {"quiet hides the choice but not the refusal", u"quiet dtb=board.dtb", secure_boot::on,
         firmware_tree::valid, kIgnoring, "from-firmware"},
        {"no dtb= with secure boot off", u"console=ttyS0", secure_boot::off, firmware_tree::valid,
         kFromTable, "from-firmware"},
        {"no tree anywhere", u"", secure_boot::off, firmware_tree::none, kEmpty, nullptr},
        {"a damaged firmware tree", u"", secure_boot::on, firmware_tree::damaged,
         kSecureBootOn + kDamaged + kEmpty, nullptr},
    };
    const Bytes firmware = tree_with_node("from-firmware");
    for (const tree_row &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        set_options(row.options);
        add_boot_file(u"board.dtb", tree_with_node("from-file"));
        // SecureBoot is a one-byte variable, so this two-byte value must yield the "Could not
        // determine" message, although its first byte is 1.
        if (row.state == secure_boot::unreadable)
            fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0, {1, 0});
        else if (row.state != secure_boot::absent)
            set_secure_boot(row.state == secure_boot::on);
        if (row.table == firmware_tree::valid) {
            set_firmware_tree(firmware);
        } else if (row.table == firmware_tree::damaged) {
            Bytes damaged = firmware;
            // Breaks the tree's magic number: the first byte 0xd0 becomes 0x2f, while the rest of
            // the tree stays intact.
            damaged[0] ^= 0xff;
            set_firmware_tree(damaged);
        }

        ASSERT_FALSE(run().has_value());
        // Matches "quiet" only as the first word, which is where the one row that uses it has it.
        const bool quiet = std::u16string(row.options).find(u"quiet") == 0;
        // The entering line is expected even with "quiet"; the booting and exiting lines are not,
        // and the row's own messages are then errors only.
        EXPECT_EQ(fw().console_text(), quiet ? kEntering + row.messages
                                             : kEntering + kBooting + row.messages + kExiting);
        if (row.state == secure_boot::on || row.state == secure_boot::unreadable) {
            // The message alone would not prove the refusal: the file must not even be opened, as
            // a file read and then dropped would look the same on the console.
            EXPECT_EQ(fw().count("File.Open"), 0u);
        }

        std::vector<std::string> children{"chosen"};
        if (row.marker != nullptr)
            children.push_back(row.marker);
        EXPECT_EQ(sorted(root_children(tree())), sorted(children));
        if (row.marker == nullptr) {
            // A generated tree has no source to copy root properties from, so the root holds just
            // these two cells of value 2, meaning 64-bit addresses and sizes.
            EXPECT_EQ(
                sorted(node_properties(tree(), "/")),
                (std::vector<property>{{"#address-cells", be32(2)}, {"#size-cells", be32(2)}}));
        }
        EXPECT_EQ(handoff->device_tree_size, fdt_totalsize(tree()));
        EXPECT_TRUE(fw().misuse().empty());
    }
}

TEST_F(EntryTest, NoinitrdSkipsTheInitialRamDisk)
{
    const struct {
        const char *what;
        const char16_t *options;
        bool loaded;
    } rows[] = {
        {"default", u"", true},
        {"noinitrd", u"noinitrd", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        set_options(row.options);
        // The RAM disk is offered in both rows, so its absence from the tree can only come from
        // the option.
        add_initrd(5000);
        ASSERT_FALSE(run().has_value());
        // With "noinitrd" the stub must not even look for the device, rather than load the file
        // and drop it.
        EXPECT_EQ(fw().count("LocateDevicePath"), row.loaded ? 1u : 0u);
        EXPECT_EQ(fw().console_text(),
                  kEntering + kBooting + kEmpty + (row.loaded ? kInitrdLoaded : "") + kExiting);
        EXPECT_EQ(chosen(tree(), "kovra,initrd-start").has_value(), row.loaded);
        EXPECT_EQ(chosen(tree(), "kovra,initrd-end").has_value(), row.loaded);
    }
}

TEST_F(EntryTest, InitialRamDiskLiesBelowTheKernelsBlockPlus512MiB)
{
    // The limit is the kernel address rounded down to 4 MiB, plus 512 MiB, minus one. For
    // 0x40208000 the block is 0x40000000 and the limit 0x5fffffff; counting from the 2 MiB base
    // 0x40200000 would give 0x601fffff. For 0xf0008000 the sum is 0x110000000, which would wrap to
    // 0x10000000 in 32 bits, so the expected limit is 0xffffffff.
    const struct {
        const char *what;
        uint64_t ram_start;
        uint32_t kernel_address, highest;  // highest: AllocatePages' maximum address
    } rows[] = {
        {"the default RAM", 0x40000000, 0x40008000, 0x5fffffff},
        // A 2 MiB kernel base inside the 4 MiB block still counts from the block.
        {"a kernel in the upper half of its 4 MiB block", 0x40200000, 0x40208000, 0x5fffffff},
        // Block + 512 MiB lies past 4 GiB: the whole 32-bit space, not a wrapped low limit.
        // The arena is too small for the region, which goes to RAM described near 4 GiB.
        {"a kernel within 512 MiB of 4 GiB", 0, 0xf0008000, 0xffffffff},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        // fresh_firmware() is needed for the globals, but its mock has the default RAM. It has to
        // go first, because assigning a new unique_ptr value would construct the second firmware
        // while the first still exists.
        fw_.reset();
        if (row.ram_start != 0) {
            fw_ = std::make_unique<mock::Firmware>(row.ram_start, 128u << 20);
        } else {
            // 32 MiB of arena cannot hold the 34 MiB search block, while the added 0x4000 pages
            // are 64 MiB and can.
            fw_ = std::make_unique<mock::Firmware>(0x40000000, 32u << 20);
            fw().add_region({EfiConventionalMemory, 0xf0000000, 0x4000});
        }
        add_initrd(5000);
        ASSERT_FALSE(run().has_value());
        ASSERT_EQ(handoff->kernel_address, row.kernel_address);
        auto pages = fw().calls_of("AllocatePages");
        ASSERT_GE(pages.size(), 2u);
        // Without "dtb=" files the second AllocatePages call is the RAM disk's: 5000 bytes take 2
        // pages, and with AllocateMaxAddress the last argument is the highest address allowed.
        EXPECT_EQ(pages[1].args,
                  (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 2, row.highest}));
        EXPECT_TRUE(chosen(tree(), "kovra,initrd-start").has_value());
    }
}

// An empty optional means that the table is not installed at all, which is a different case from a
// table whose value is 0.
struct properties_row {
    const char *what;
    std::optional<uint64_t> protection;  // EFI_PROPERTIES_TABLE's MemoryProtectionAttribute
    std::optional<uint32_t> supported;   // EFI_RT_PROPERTIES_TABLE's RuntimeServicesSupported
    const char16_t *options;
    uint8_t identity_before;
    uint8_t identity, novamap;
};

TEST_F(EntryTest, PropertiesTablesSetTheRuntimeFlags)
{
    // identity_before is the opposite of the expected flag in the first three rows, so the stub
    // has to write the flag both ways, not just set it. 0x3f7f is 0x3fff without bit 7 (0x80), the
    // bit for SetVirtualAddressMap; the last row supports only that service, and the option still
    // wins.
    const properties_row rows[] = {
        {"no tables", {}, {}, u"", 1, 0, 0},
        {"non-executable PE data", 0x1, {}, u"", 0, 1, 0},
        {"protection without bit 0", 0xfffffffffffffffeull, {}, u"", 1, 0, 0},
        {"SetVirtualAddressMap supported", {}, 0x3fff, u"", 0, 0, 0},
        {"SetVirtualAddressMap not supported", {}, 0x3f7f, u"", 0, 0, 1},
        {"novamap stays with a supporting table", {}, 0x80, u"efi=novamap", 0, 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        set_options(row.options);
        fw().add_region({EfiRuntimeServicesData, kRuntimeArea, 16, EFI_MEMORY_RUNTIME});
        if (row.protection) {
            // Version 0 and length 16 as little-endian 32-bit fields; the 8 bytes of the attribute
            // complete the 16.
            Bytes table = {0, 0, 0, 0, 16, 0, 0, 0};
            for (int i = 0; i < 8; i++)
                table.push_back(uint8_t(*row.protection >> (8 * i)));
            fw().install_table(EFI_PROPERTIES_TABLE_GUID, fw().place(table));
        }
        if (row.supported) {
            // Version 1 and length 8 as little-endian 16-bit fields; the 4 bytes of the service
            // mask complete the 8.
            Bytes table = {1, 0, 8, 0};
            for (int i = 0; i < 4; i++)
                table.push_back(uint8_t(*row.supported >> (8 * i)));
            fw().install_table(EFI_RT_PROPERTIES_TABLE_GUID, fw().place(table));
        }
        // Has to follow fresh_firmware(), which puts the globals back to their load values.
        runtime_identity_flag = row.identity_before;

        ASSERT_FALSE(run().has_value());
        EXPECT_EQ(runtime_identity_flag, row.identity);
        EXPECT_EQ(novamap_flag, row.novamap);
        // The identity flag does not suppress the call: the row with identity 1 still expects
        // SetVirtualAddressMap, and only novamap skips it.
        EXPECT_EQ(fw().virtual_map_call().has_value(), row.novamap == 0);
    }
}

TEST_F(EntryTest, RuntimeBaseIsRandomisedOnlyWhenAllowed)
{
    // The randomised bases equal 0x20000000 + ((0x3f8 * random) >> 11), with the product taken in
    // 64 bits. A random value of 0x800 gives 0x3f8 and so 0x200003f8; 0xffffffff gives 0x7effffff
    // and so 0x9effffff. In 32 bits the larger products would lose their upper part.
    const struct {
        const char *what;
        uint8_t nokaslr;
        bool rng, identity;
        uint32_t random;
        uint64_t base;
    } rows[] = {
        {"nokaslr, as every option set leaves it", 1, true, false, 0x12345678, 0x20000000},
        {"randomised, largest value", 0, true, false, 0xffffffff, 0x9effffff},
        {"randomised", 0, true, false, 0x12345678, 0x2907f6e5},
        {"randomised, one step", 0, true, false, 0x800, 0x200003f8},
        {"identity-mapped runtime regions", 0, true, true, 0x12345678, 0x20000000},
        {"no RNG keeps the base", 0, false, false, 0, 0x20000000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        nokaslr_flag = row.nokaslr;
        if (row.rng) {
            mock::Rng &rng = add_rng();
            // The mock hands out the script in order: 32 bytes for the seed, then the 4
            // little-endian bytes of the random number. A seed request of another length would
            // shift the number and change the base.
            rng.script.assign(32, 0x5a);  // the seed's bytes come first
            for (int i = 0; i < 4; i++)
                rng.script.push_back(uint8_t(row.random >> (8 * i)));
        }
        // The ninth byte is the lowest of the protection attribute; its bit 0 turns on the
        // identity mapping.
        if (row.identity)
            fw().install_table(EFI_PROPERTIES_TABLE_GUID,
                               fw().place(Bytes{0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

        ASSERT_FALSE(run().has_value());
        EXPECT_EQ(runtime_virtual_base, row.base);
        // Counts the requests of 4 bytes, which leaves out the 32-byte seed. The base alone could
        // not show a number that was drawn and then ignored.
        size_t four_byte_requests = 0;
        if (row.rng) {
            for (const auto &request : fw().calls_of("Rng.GetRNG"))
                four_byte_requests += request.args[0] == 4;
        }
        const bool asked = row.rng && row.nokaslr == 0 && !row.identity;
        EXPECT_EQ(four_byte_requests, asked ? 1u : 0u);
    }
}

TEST_F(EntryTest, FailuresThatDoNotStopTheRoad)
{
    // The two memreserve rows arm their failure on the installation of the seed table, since the
    // next pool allocation or table installation after it belongs to the memreserve entry. Failing
    // LoadFile on its second call lets the size query succeed and breaks only the read.
    const struct {
        const char *what;
        std::function<void(EntryTest &)> set_up;
        std::string messages;  // between "Booting" and "Exiting"
        bool framebuffer, memreserve, initrd;
        size_t framebuffer_installs;  // only a graphics output gets a record, kept or not
    } rows[] = {
        {"an unusable graphics output", [](EntryTest &t) { t.add_graphics(false); }, kEmpty, false,
         true, false, 1},
        {"an initial RAM disk that cannot be read",
         [](EntryTest &t) {
             t.add_initrd(5000);
             t.fw().fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR);
         },
         kEmpty + "EFI stub: ERROR: Failed to load initrd!\r\n", false, true, false, 0},
        {"no pool for the memreserve entry",
         [](EntryTest &t) {
             t.fail_after_install(KOVRA_BOOT_SEED_TABLE_GUID, "AllocatePool", EFI_OUT_OF_RESOURCES);
         },
         kEmpty + "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n", false, false, false,
         0},
        {"a memreserve entry that cannot be installed",
         [](EntryTest &t) {
             t.fail_after_install(KOVRA_BOOT_SEED_TABLE_GUID, "InstallConfigurationTable",
                                  EFI_OUT_OF_RESOURCES);
         },
         kEmpty + "EFI stub: ERROR: Failed to install memreserve config table!\r\n", false, false,
         false, 0},
        {"graphics and an initial RAM disk",
         [](EntryTest &t) {
             t.add_graphics(true);
             t.add_initrd(5000);
         },
         kEmpty + kInitrdLoaded, true, true, true, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_firmware();
        // Without an RNG no seed table would be installed, and fail_after_install() would have
        // nothing to trigger on.
        add_rng();
        row.set_up(*this);
        ASSERT_FALSE(run().has_value());
        EXPECT_EQ(fw().console_text(), kEntering + kBooting + row.messages + kExiting);
        EXPECT_EQ(fw().config_table(KOVRA_FRAMEBUFFER_TABLE_GUID) != nullptr, row.framebuffer);
        size_t installs = 0;
        // Installing a null table removes the entry, so only calls with a non-null argument count.
        // The unusable graphics output thus shows one installation and yet no table at the end.
        for (const auto &call : fw().calls_of("InstallConfigurationTable"))
            installs += call.guid == KOVRA_FRAMEBUFFER_TABLE_GUID && call.args[0] != 0;
        EXPECT_EQ(installs, row.framebuffer_installs);
        EXPECT_EQ(fw().config_table(KOVRA_MEMORY_RESERVATION_TABLE_GUID) != nullptr,
                  row.memreserve);
        EXPECT_EQ(chosen(tree(), "kovra,initrd-start").has_value(), row.initrd);
        // The seed is installed before the memreserve step, so it must survive the failures that
        // follow it.
        EXPECT_NE(fw().config_table(KOVRA_BOOT_SEED_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw().misuse().empty());
    }
}

// An entry the firmware would not take is given back; the kernel finds no table and the
// firmware keeps no orphaned pool.
TEST_F(EntryTest, MemreserveEntryThatCannotBeInstalledIsFreed)
{
    add_rng();
    fail_after_install(KOVRA_BOOT_SEED_TABLE_GUID, "InstallConfigurationTable",
                       EFI_OUT_OF_RESOURCES);
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(fw().config_table(KOVRA_MEMORY_RESERVATION_TABLE_GUID), nullptr);
    // The CPU state record is also 16 bytes, so size alone does not identify a leaked entry; a
    // 16-byte block counts as orphaned only if neither of the two remaining tables points to it.
    size_t orphans = 0;
    for (const auto &block : fw().live_pool()) {
        bool installed = false;
        for (const EFI_GUID *guid : {&KOVRA_CPU_STATE_TABLE_GUID, &KOVRA_BOOT_SEED_TABLE_GUID})
            installed |= fw().config_table(*guid) == pointer_to(block.address);
        orphans += block.size == 16 && !installed;
    }
    EXPECT_EQ(orphans, 0u);
    // The absence of an orphan would also hold if no entry had ever been allocated. Finding
    // exactly one freed block of 16 zero bytes shows that it was allocated, cleared and then
    // released.
    size_t freed_entries = 0;
    for (const auto &block : fw().freed_pool())
        freed_entries += block.size == 16 && block.contents == Bytes(16, 0);
    EXPECT_EQ(freed_entries, 1u);
    EXPECT_TRUE(fw().misuse().empty());
}

}  // namespace
