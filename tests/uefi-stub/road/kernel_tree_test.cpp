// The kernel device tree and the way out of boot services: "/chosen" byte by byte as libfdt
// and dtc read it, the copy of a given tree, the failure rows with their console text and
// what stays allocated, and the runtime map handed to SetVirtualAddressMap.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"
#include "tests/fdt/tree_files.h"
#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/road/kernel_tree.h"
#include "uefi-stub/road/stub_globals.h"

namespace oracle = kovra::oracle;

namespace {

using names = std::vector<std::string>;

uint64_t value_of(const Bytes &be)
{
    uint64_t v = 0;
    for (uint8_t b : be)
        v = v << 8 | b;
    return v;
}

Bytes text(const char *s) { return Bytes(s, s + strlen(s) + 1); }

std::map<std::string, Bytes> by_name(const std::vector<property> &properties)
{
    std::map<std::string, Bytes> m;
    for (const auto &p : properties)
        m[p.name] = p.value;
    return m;
}

// A tree of exactly `total` bytes once packed: a root with one padding property, and "chosen"
// when asked. Built with libfdt.
Bytes tree_of_total_size(uint32_t total, bool with_chosen)
{
    Bytes buffer(total + 0x10000);
    uint32_t pad = 0x1000;
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(oracle::create_empty_tree(buffer.data(), int(buffer.size())), 0);
        if (with_chosen) {
            EXPECT_GE(oracle::add_subnode(buffer.data(), 0, "chosen"), 0);
        }
        Bytes zeros(pad);
        EXPECT_EQ(oracle::setprop(buffer.data(), 0, "pad", zeros.data(), int(pad)), 0);
        EXPECT_EQ(oracle::pack(buffer.data()), 0);
        pad += total - fdt_totalsize(buffer.data());
    }
    EXPECT_EQ(fdt_totalsize(buffer.data()), total);
    buffer.resize(fdt_totalsize(buffer.data()));
    return buffer;
}

const char *const kGivenTree = R"(/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/memreserve/ 0x49000000 0x1000;
/memreserve/ 0x4a000000 0x2000;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    model = "kovra-test";
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
    chosen {
        bootargs = "old";
        kovra,initrd-start = /bits/ 64 <0x1000>;
        kovra,initrd-end = /bits/ 64 <0x3000>;
        stdout-path = "/uart";
    };
};
)";

class KernelTreeTest : public ExitTest {
protected:
    struct input {
        const char *command_line = nullptr;
        uint64_t initrd_start = 0, initrd_size = 0;
        const void *tree = nullptr;
        uint32_t tree_size = 0;
    };
    uint32_t tree_slot = 0;

    EFI_STATUS build(const input &in)
    {
        return build_kernel_tree_and_leave_firmware(fw.image_handle(), &tree_slot, in.initrd_start,
                                                    in.initrd_size, in.command_line, in.tree,
                                                    in.tree_size);
    }
    const void *kernel_tree() const { return pointer_to(tree_slot); }
    const void *place(const Bytes &tree) { return fw.place(tree); }

    // The five properties written for every tree, newest first as the tree holds them,
    // with the final map's values.
    std::vector<property> always_written()
    {
        return {
            {"kovra,uefi-mmap-desc-ver", be32(fw.descriptor_version)},
            {"kovra,uefi-mmap-desc-size", be32(fw.descriptor_size)},
            {"kovra,uefi-mmap-size", be32(uint32_t(fw.memory_map().size() * fw.descriptor_size))},
            {"kovra,uefi-mmap-start", be64(last_map_buffer())},
            {"kovra,uefi-system-table", be64(address_of(fw.system_table()))}};
    }
    // Where the tree says the final map is.
    std::vector<EFI_MEMORY_DESCRIPTOR> final_map() const
    {
        auto chosen = by_name(node_properties(kernel_tree(), "/chosen"));
        return read_map(pointer_to(value_of(chosen["kovra,uefi-mmap-start"])),
                        uint32_t(value_of(chosen["kovra,uefi-mmap-size"])),
                        uint32_t(value_of(chosen["kovra,uefi-mmap-desc-size"])));
    }
};

TEST_F(KernelTreeTest, ChosenPropertiesByteByByte)
{
    struct {
        const char *what;
        input in;
        // Written before the five that are always there; libfdt puts a new property first,
        // so the tree holds them after those, newest first.
        std::vector<property> earlier;
    } const cases[] = {
        {"command line and initial RAM disk",
         {"console=ttyAMA0 root=/dev/vda", 0x48000000, 0x1234},
         {{"kovra,initrd-end", be64(0x48001234)},
          {"kovra,initrd-start", be64(0x48000000)},
          {"bootargs", text("console=ttyAMA0 root=/dev/vda")}}},
        {"neither", {}, {}},
        {"empty command line", {""}, {}},
        {"initial RAM disk start without a size", {nullptr, 0x48000000, 0}, {}},
        {"initial RAM disk ending above 4 GiB",
         {nullptr, 0xfffff000, 0x2000},
         {{"kovra,initrd-end", {0, 0, 0, 1, 0, 0, 0x10, 0}},
          {"kovra,initrd-start", be64(0xfffff000)}}},
        {"size with only upper bits set",
         {nullptr, 0x1000, 0x100000000},
         {{"kovra,initrd-end", be64(0x100001000)}, {"kovra,initrd-start", be64(0x1000)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        tree_slot = 0;
        ASSERT_EQ(build(c.in), EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), "EFI stub: Exiting boot services...\r\n");

        std::vector<property> expected = always_written();
        expected.insert(expected.end(), c.earlier.begin(), c.earlier.end());
        EXPECT_EQ(node_properties(kernel_tree(), "/chosen"), expected);

        // A generated tree: an empty root with two cells each way, "chosen" its only child.
        EXPECT_EQ(node_properties(kernel_tree(), "/"),
                  (std::vector<property>{{"#size-cells", be32(2)}, {"#address-cells", be32(2)}}));
        EXPECT_EQ(root_children(kernel_tree()), names{"chosen"});
        EXPECT_EQ(oracle::num_mem_rsv(kernel_tree()), 0);

        // Packed: libfdt finds nothing more to remove, and dtc reads it.
        const uint32_t size = fdt_totalsize(kernel_tree());
        EXPECT_LT(size, kKernelTreeBufferSize);
        Bytes copy(static_cast<const uint8_t *>(kernel_tree()),
                   static_cast<const uint8_t *>(kernel_tree()) + size);
        ASSERT_EQ(oracle::pack(copy.data()), 0);
        EXPECT_EQ(fdt_totalsize(copy.data()), size);
        const std::string source = decompile(kernel_tree());
        EXPECT_NE(source.find("chosen {"), std::string::npos) << source;
    }
}

TEST_F(KernelTreeTest, PlaceholdersAreAllOnesUntilTheFinalMapIsRead)
{
    std::vector<property> seen;
    fw.on_call("GetMemoryMap", 0, [&] {
        if (tree_slot != 0 && seen.empty())
            seen = node_properties(kernel_tree(), "/chosen");
    });
    ASSERT_EQ(build({"quiet"}), EFI_SUCCESS);
    const Bytes ones4(4, 0xff), ones8(8, 0xff);
    EXPECT_EQ(seen, (std::vector<property>{
                        {"kovra,uefi-mmap-desc-ver", ones4},
                        {"kovra,uefi-mmap-desc-size", ones4},
                        {"kovra,uefi-mmap-size", ones4},
                        {"kovra,uefi-mmap-start", ones8},
                        {"kovra,uefi-system-table", be64(address_of(fw.system_table()))},
                        {"bootargs", text("quiet")}}));
    // Filled in place: same names, same lengths, same total size.
    auto after = node_properties(kernel_tree(), "/chosen");
    ASSERT_EQ(after.size(), seen.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].name, seen[i].name);
        EXPECT_EQ(after[i].value.size(), seen[i].value.size());
    }
    EXPECT_EQ(after[3].value, be64(last_map_buffer()));
    EXPECT_EQ(Bytes(after[3].value.begin(), after[3].value.begin() + 4), Bytes(4, 0));
}

TEST_F(KernelTreeTest, CopiesAGivenTreeWithoutItsReservations)
{
    const Bytes given = kovra::test::compile_dts(kGivenTree);
    ASSERT_EQ(oracle::num_mem_rsv(given.data()), 3);
    struct {
        const char *what;
        input in;
        Bytes bootargs, initrd_start, initrd_end;
    } const cases[] = {
        {"new command line and initial RAM disk replace the old",
         {"new args", 0x48000000, 0x1000},
         text("new args"),
         be64(0x48000000),
         be64(0x48001000)},
        {"empty command line and no initial RAM disk keep them",
         {""},
         text("old"),
         be64(0x1000),
         be64(0x3000)},
        {"no command line keeps it",
         {nullptr, 0x48000000, 0},
         text("old"),
         be64(0x1000),
         be64(0x3000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        const void *placed = place(given);
        input in = c.in;
        in.tree = placed;
        in.tree_size = uint32_t(given.size());
        ASSERT_EQ(build(in), EFI_SUCCESS);

        EXPECT_EQ(memcmp(placed, given.data(), given.size()), 0);  // only read
        EXPECT_EQ(oracle::num_mem_rsv(kernel_tree()), 0);
        EXPECT_EQ(node_properties(kernel_tree(), "/memory@40000000"),
                  node_properties(given.data(), "/memory@40000000"));
        auto root = by_name(node_properties(kernel_tree(), "/"));
        EXPECT_EQ(root["model"], text("kovra-test"));
        EXPECT_EQ(root["#address-cells"], be32(1));  // not the generated tree's cells
        auto chosen = by_name(node_properties(kernel_tree(), "/chosen"));
        EXPECT_EQ(chosen["bootargs"], c.bootargs);
        EXPECT_EQ(chosen["kovra,initrd-start"], c.initrd_start);
        EXPECT_EQ(chosen["kovra,initrd-end"], c.initrd_end);
        EXPECT_EQ(chosen["stdout-path"], text("/uart"));
        for (const auto &p : always_written())
            EXPECT_EQ(chosen[p.name], p.value) << p.name;
        EXPECT_NE(decompile(kernel_tree()), "");
    }
}

TEST_F(KernelTreeTest, CopiesQemusVirtTree)
{
    const Bytes given = kovra::test::qemu_virt_tree(256);
    ASSERT_FALSE(given.empty());
    ASSERT_EQ(build({"console=ttyAMA0", 0, 0, place(given), uint32_t(given.size())}), EFI_SUCCESS);
    EXPECT_EQ(root_children(kernel_tree()), root_children(given.data()));
    EXPECT_EQ(node_properties(kernel_tree(), "/memory@40000000"),
              node_properties(given.data(), "/memory@40000000"));
    EXPECT_EQ(by_name(node_properties(kernel_tree(), "/chosen"))["bootargs"],
              text("console=ttyAMA0"));
    EXPECT_NE(decompile(kernel_tree()), "");
}

TEST_F(KernelTreeTest, AGivenTreeWithoutChosenGetsOne)
{
    const Bytes given = kovra::test::compile_dts(
        "/dts-v1/; / { model = \"bare\"; cpus { }; memory@0 { reg = <0 0x1000>; }; };");
    ASSERT_EQ(build({"x", 0, 0, place(given), 0}), EFI_SUCCESS);
    names children = root_children(kernel_tree());
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (names{"chosen", "cpus", "memory@0"}));
    EXPECT_EQ(by_name(node_properties(kernel_tree(), "/chosen"))["bootargs"], text("x"));
}

TEST_F(KernelTreeTest, InputSizeAtLeastTheTotalSizeOrUnknown)
{
    const Bytes given = kovra::test::compile_dts(kGivenTree);
    const uint32_t total = uint32_t(given.size());
    for (uint32_t size : {0u, total, total + 4096}) {
        SCOPED_TRACE(size);
        reset_firmware();
        EXPECT_EQ(build({nullptr, 0, 0, place(given), size}), EFI_SUCCESS);
    }
}

TEST_F(KernelTreeTest, FailuresReportReleaseAndReturn)
{
    const std::string exiting = "EFI stub: Exiting boot services...\r\n";
    const std::string construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
    const std::string exit_failed = "EFI stub: ERROR: Exit boot services failed.\r\n";
    const Bytes good = kovra::test::compile_dts(kGivenTree);
    Bytes bad_magic = good;
    bad_magic[0] = 0;
    Bytes too_big(0x200000 + 0x10000);
    ASSERT_EQ(oracle::create_empty_tree(too_big.data(), int(too_big.size())), 0);
    Bytes padding(0x200000);
    ASSERT_EQ(oracle::setprop(too_big.data(), 0, "pad", padding.data(), int(padding.size())), 0);
    ASSERT_EQ(oracle::pack(too_big.data()), 0);
    too_big.resize(fdt_totalsize(too_big.data()));
    const Bytes full_without_chosen = tree_of_total_size(kKernelTreeBufferSize, false);
    const Bytes full_with_chosen = tree_of_total_size(kKernelTreeBufferSize, true);
    // The full trees copy into 2 MiB; it is adding to them that fails.
    Bytes scratch(kKernelTreeBufferSize);
    ASSERT_EQ(fdt_open_into(full_without_chosen.data(), scratch.data(), kKernelTreeBufferSize), 0);
    EXPECT_LT(fdt_add_subnode(scratch.data(), 0, "chosen"), 0);
    ASSERT_EQ(fdt_open_into(full_with_chosen.data(), scratch.data(), kKernelTreeBufferSize), 0);
    EXPECT_GE(fdt_subnode_offset(scratch.data(), 0, "chosen"), 0);

    struct {
        const char *what;
        std::function<void()> setup;
        const Bytes *tree;
        int32_t size_change;  // input size = the tree's bytes + this
        EFI_STATUS status;
        std::string console;
        bool slot_written;
        size_t live_pool;  // the final map, when ExitBootServices was reached
    } const cases[] = {
        {"first map fetch", [this] { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, nullptr,
         0, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n", false,
         0},
        {"first map read", [this] { fw.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR); }, nullptr, 0,
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n", false, 0},
        {"tree pages", [this] { fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }, nullptr, 0,
         EFI_LOAD_ERROR,
         exiting + "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n", false, 0},
        {"header not valid", nullptr, &bad_magic, 0, EFI_LOAD_ERROR,
         exiting + "EFI stub: ERROR: Device Tree header not valid!\r\n" + construct, true, 0},
        {"one byte short of the total size", nullptr, &good, -1, EFI_LOAD_ERROR,
         exiting + "EFI stub: ERROR: Truncated device tree! foo!\r\n" + construct, true, 0},
        {"larger than 2 MiB", nullptr, &too_big, 0, EFI_LOAD_ERROR, exiting + construct, true, 0},
        {"no room to add chosen", nullptr, &full_without_chosen, 0, EFI_LOAD_ERROR,
         exiting + construct, true, 0},
        {"no room for the properties", nullptr, &full_with_chosen, 0, EFI_LOAD_ERROR,
         exiting + construct, true, 0},
        {"final map fetch", [this] { fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); }, nullptr,
         0, EFI_LOAD_ERROR, exiting + exit_failed, true, 0},
        {"ExitBootServices refuses", [this] { fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR); },
         nullptr, 0, EFI_LOAD_ERROR, exiting + exit_failed, true, 1},
        {"map key stale twice", [this] { fw.fail("ExitBootServices", 0, EFI_INVALID_PARAMETER); },
         nullptr, 0, EFI_LOAD_ERROR, exiting + exit_failed, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        tree_slot = 0xdeadbeef;
        input in;
        if (c.tree != nullptr) {
            in.tree = place(*c.tree);
            in.tree_size = uint32_t(int64_t(c.tree->size()) + c.size_change);
        }
        if (c.setup)
            c.setup();

        EXPECT_EQ(build(in), c.status);
        EXPECT_EQ(fw.console_text(), c.console);
        EXPECT_EQ(tree_slot != 0xdeadbeef, c.slot_written);
        // The tree's pages and the first map's buffer are released; the final map's buffer
        // stays once ExitBootServices has been called.
        EXPECT_EQ(fw.live_page_count(), 0u);
        EXPECT_EQ(live_pool_blocks(), c.live_pool);
        if (c.live_pool == 1) {
            EXPECT_TRUE(pool_block_live(last_map_buffer()));
        }
        if (c.slot_written) {
            EXPECT_EQ(fw.calls_of("FreePages").at(0).args, (std::vector<uint64_t>{tree_slot, 512}));
        }
        EXPECT_EQ(fw.count("SetVirtualAddressMap"), 0u);
        EXPECT_FALSE(fw.boot_services_exited());
        EXPECT_TRUE(fw.misuse().empty());
    }
}

TEST_F(KernelTreeTest, TreeWhoseStructureIsBrokenIsRefusedBeforeTheCopy)
{
    const Bytes good = kovra::test::compile_dts(kGivenTree);
    const uint32_t structure = fdt_off_dt_struct(good.data());
    Bytes open_root = good;  // the root's FDT_END_NODE, last before FDT_END, becomes a NOP
    fdt32_st(&open_root[structure + fdt_size_dt_struct(good.data()) - 8], FDT_NOP);
    Bytes stray_name = good;  // the root's first property names a string past the block
    const int property = fdt_first_property_offset(good.data(), 0);
    ASSERT_GT(property, 0);
    fdt32_st(&stray_name[structure + property + 8], 0x100000);

    for (const Bytes *broken : {&open_root, &stray_name}) {
        reset_firmware();
        tree_slot = 0xdeadbeef;
        ASSERT_EQ(fdt_check_header(broken->data()), 0);
        EXPECT_EQ(build({nullptr, 0, 0, place(*broken), uint32_t(broken->size())}), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_text(), "EFI stub: Exiting boot services...\r\n"
                                     "EFI stub: ERROR: Device Tree structure not valid!\r\n"
                                     "EFI stub: ERROR: Unable to construct new device tree.\r\n");
        EXPECT_EQ(fw.calls_of("FreePages").at(0).args, (std::vector<uint64_t>{tree_slot, 512}));
        EXPECT_EQ(fw.live_page_count(), 0u);
        EXPECT_EQ(live_pool_blocks(), 0u);
        EXPECT_FALSE(fw.boot_services_exited());
    }
}

TEST_F(KernelTreeTest, SuccessLeavesTheTreeAndBothMapsAllocated)
{
    ASSERT_EQ(build({}), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    ASSERT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(fw.calls_of("AllocatePages")[0].args,
              (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 512, 0xffffffff}));
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, tree_slot);
    EXPECT_EQ(fw.live_pages()[0].pages, 512u);
    const uint32_t runtime_map = uint32_t(fw.calls_of("GetMemoryMap").front().args[1]);
    EXPECT_NE(runtime_map, last_map_buffer());
    EXPECT_TRUE(pool_block_live(runtime_map));
    EXPECT_TRUE(pool_block_live(last_map_buffer()));
    EXPECT_EQ(live_pool_blocks(), 2u);
    EXPECT_EQ(fw.calls_after_last("GetMemoryMap"),
              (names{"ExitBootServices", "SetVirtualAddressMap"}));
    EXPECT_TRUE(fw.misuse().empty());
}

TEST_F(KernelTreeTest, RuntimeRegionsGetTheirVirtualAddresses)
{
    enum class outcome { assigned, physical, zero };
    struct {
        const char *what;
        uint32_t stride;
        std::function<void()> setup;
        bool installed;
        outcome virtual_starts;
    } const cases[] = {
        {"installed", 40, nullptr, true, outcome::assigned},
        {"installed, 48-byte descriptors", 48, nullptr, true, outcome::assigned},
        {"novamap", 48, [] { novamap_flag = 1; }, false, outcome::physical},
        {"SetVirtualAddressMap fails", 48,
         [this] { fw.fail("SetVirtualAddressMap", 1, EFI_UNSUPPORTED); }, true, outcome::zero},
        {"runtime map outgrew its buffer", 40,
         [this] {
             fw.on_call("AllocatePages", 1, [this] {
                 for (int i = 0; i < 40; i++)
                     add_runtime(kRuntimeArea + 0x1000000 + uint64_t(i) * 0x20000, 1);
             });
         },
         false, outcome::zero},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        fw.descriptor_size = c.stride;
        add_runtime(kRuntimeArea, 512);
        fw.add_region({EfiReservedMemoryType, kRuntimeArea + 0x200000, 16, 0, 0x1234000});
        add_runtime(kRuntimeArea + 0x213000, 16, EfiRuntimeServicesCode);
        if (c.setup)
            c.setup();

        ASSERT_EQ(build({}), EFI_SUCCESS);
        const auto firmware_map = fw.memory_map();
        const auto map = final_map();
        ASSERT_EQ(map.size(), firmware_map.size());
        std::vector<uint64_t> runtime_virtual;
        Bytes runtime_bytes;
        const auto *raw = static_cast<const uint8_t *>(pointer_to(last_map_buffer()));
        for (size_t i = 0; i < map.size(); i++) {
            if (!(map[i].Attribute & EFI_MEMORY_RUNTIME)) {
                EXPECT_EQ(memcmp(&map[i], &firmware_map[i], sizeof map[i]), 0) << i;
                continue;
            }
            runtime_virtual.push_back(map[i].VirtualStart);
            runtime_bytes.insert(runtime_bytes.end(), raw + i * c.stride, raw + (i + 1) * c.stride);
            if (c.virtual_starts == outcome::physical) {
                EXPECT_EQ(map[i].VirtualStart, map[i].PhysicalStart);
            } else if (c.virtual_starts == outcome::zero) {
                EXPECT_EQ(map[i].VirtualStart, 0u);
            }
        }
        if (c.virtual_starts == outcome::assigned) {
            EXPECT_EQ(runtime_virtual, (std::vector<uint64_t>{0x20000000, 0x20203000}));
        }

        const auto &call = fw.virtual_map_call();
        EXPECT_EQ(call.has_value(), c.installed && c.virtual_starts == outcome::assigned);
        EXPECT_EQ(fw.count("SetVirtualAddressMap"), c.installed ? 1u : 0u);
        if (call) {
            EXPECT_EQ(call->map_size, 2 * c.stride);
            EXPECT_EQ(call->descriptor_size, c.stride);
            EXPECT_EQ(call->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
            EXPECT_EQ(call->map, runtime_bytes);  // the final map's runtime entries, whole
        }
        names after = {"ExitBootServices"};
        if (c.installed)
            after.push_back("SetVirtualAddressMap");
        EXPECT_EQ(fw.calls_after_last("GetMemoryMap"), after);
        EXPECT_TRUE(fw.misuse().empty());
    }
}

TEST_F(KernelTreeTest, StaleKeyRecordsTheRereadMap)
{
    fw.descriptor_size = 48;
    add_runtime(kRuntimeArea, 512);
    fw.on_call("ExitBootServices", 1, [&] { add_runtime(kRuntimeArea + 0x400000, 16); });
    ASSERT_EQ(build({}), EFI_SUCCESS);

    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    const auto reads = fw.calls_of("GetMemoryMap");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.back().args[1], reads[reads.size() - 2].args[1]);  // same buffer
    // The callback ran again: the tree and the runtime map describe the re-read map.
    auto chosen = by_name(node_properties(kernel_tree(), "/chosen"));
    for (const auto &p : always_written())
        EXPECT_EQ(chosen[p.name], p.value) << p.name;
    const auto map = final_map();
    EXPECT_EQ(map.size(), fw.memory_map().size());
    EXPECT_EQ(map.back().VirtualStart, 0x20200000u);
    ASSERT_TRUE(fw.virtual_map_call());
    EXPECT_EQ(fw.virtual_map_call()->map_size, 2u * 48);
    const auto calls = fw.call_names();
    const size_t first_exit =
        std::find(calls.begin(), calls.end(), "ExitBootServices") - calls.begin();
    EXPECT_EQ(
        names(calls.begin() + first_exit, calls.end()),
        (names{"ExitBootServices", "GetMemoryMap", "ExitBootServices", "SetVirtualAddressMap"}));
    EXPECT_TRUE(fw.misuse().empty());
}

// The exit callback on its own: which placeholders it fills before the first one it cannot,
// and that it touches nothing but memory.
TEST_F(KernelTreeTest, ExitCallbackStopsAtTheFirstPlaceholderItCannotFill)
{
    const Bytes ones4(4, 0xff), ones8(8, 0xff);
    struct {
        const char *what;
        bool with_chosen;
        std::vector<property> placeholders;  // in the order they are set
        EFI_STATUS status;
        size_t filled;  // leading placeholders that get their final value
    } const cases[] = {
        {"all four",
         true,
         {{"kovra,uefi-mmap-start", ones8},
          {"kovra,uefi-mmap-size", ones4},
          {"kovra,uefi-mmap-desc-size", ones4},
          {"kovra,uefi-mmap-desc-ver", ones4}},
         EFI_SUCCESS,
         4},
        {"no chosen", false, {}, EFI_LOAD_ERROR, 0},
        {"size placeholder of the wrong length",
         true,
         {{"kovra,uefi-mmap-start", ones8},
          {"kovra,uefi-mmap-size", ones8},
          {"kovra,uefi-mmap-desc-size", ones4},
          {"kovra,uefi-mmap-desc-ver", ones4}},
         EFI_LOAD_ERROR,
         1},
        {"version placeholder missing",
         true,
         {{"kovra,uefi-mmap-start", ones8},
          {"kovra,uefi-mmap-size", ones4},
          {"kovra,uefi-mmap-desc-size", ones4}},
         EFI_LOAD_ERROR,
         3},
        {"start placeholder of the wrong length",
         true,
         {{"kovra,uefi-mmap-start", ones4},
          {"kovra,uefi-mmap-size", ones4},
          {"kovra,uefi-mmap-desc-size", ones4},
          {"kovra,uefi-mmap-desc-ver", ones4}},
         EFI_LOAD_ERROR,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        Bytes buffer(0x1000);
        ASSERT_EQ(oracle::create_empty_tree(buffer.data(), int(buffer.size())), 0);
        if (c.with_chosen) {
            int chosen = oracle::add_subnode(buffer.data(), 0, "chosen");
            ASSERT_GE(chosen, 0);
            for (const auto &p : c.placeholders)
                ASSERT_EQ(oracle::setprop(buffer.data(), chosen, p.name.c_str(), p.value.data(),
                                          int(p.value.size())),
                          0);
        }
        void *tree = fw.place(buffer);

        EFI_MEMORY_DESCRIPTOR runtime = {EfiRuntimeServicesData, 0, kRuntimeArea, 0, 16,
                                         EFI_MEMORY_RUNTIME};
        uint32_t map = address_of(fw.place(&runtime, sizeof runtime));
        uint32_t map_size = sizeof runtime, descriptor_size = sizeof runtime, version = 7;
        uint32_t key = 0, buffer_size = sizeof runtime;
        const memory_map_request request = {&map,     &map_size, &descriptor_size,
                                            &version, &key,      &buffer_size};
        void *runtime_map = fw.place(Bytes(sizeof runtime, 0));
        uint32_t count = 0xdead;
        exit_callback_context context = {runtime_map, &count, tree, uint32_t(sizeof runtime)};
        fw.clear_calls();

        EXPECT_EQ(record_final_memory_map(&request, &context), c.status);
        EXPECT_TRUE(fw.calls().empty());
        // The runtime map is built before the tree is looked at.
        EXPECT_EQ(count, 1u);
        EFI_MEMORY_DESCRIPTOR copy;
        memcpy(&copy, runtime_map, sizeof copy);
        EXPECT_EQ(copy.VirtualStart, 0x20000000u);

        const std::vector<Bytes> final_values = {be64(map), be32(map_size), be32(descriptor_size),
                                                 be32(version)};
        std::vector<property> expected = c.placeholders;
        for (size_t i = 0; i < c.filled; i++)
            expected[i].value = final_values[i];
        std::reverse(expected.begin(), expected.end());  // libfdt puts a new property first
        EXPECT_EQ(node_properties(tree, "/chosen"), expected);
    }
}

TEST_F(KernelTreeTest, FirmwareDeviceTreeTable)
{
    const Bytes good = kovra::test::compile_dts(kGivenTree);
    Bytes bad = good;
    bad[3] ^= 1;
    struct {
        const char *what;
        const Bytes *table;
        bool found;
        std::string console;
    } const cases[] = {
        {"no table", nullptr, false, ""},
        {"bad magic", &bad, false,
         "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"},
        {"valid", &good, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_firmware();
        void *placed = c.table ? fw.place(*c.table) : nullptr;
        if (placed)
            fw.install_table(EFI_DTB_TABLE_GUID, placed);
        uint32_t size = 0xdead;
        const void *tree = find_firmware_device_tree(&size);
        EXPECT_EQ(tree, c.found ? placed : nullptr);
        EXPECT_EQ(size, c.found ? uint32_t(good.size()) : 0xdeadu);
        EXPECT_EQ(fw.console_text(), c.console);
    }
}

}  // namespace
