// A kernel larger than the 32 MiB region: the whole road with the mock firmware, in RAM just
// large enough for it and in RAM too small. No byte of the kernel (image and bss) may be free
// in the map it is handed, and nothing the stub places may lie inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fdt/fdt.h"
#include "tests/uefi-stub/road/entry_fixture.h"
#include "tests/uefi-stub/road/exit_fixture.h"
#include "uefi-stub/memory/kernel_image.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr kernel_image_extent kLargeKernel = {0x3000000, 0x100000};  // 48 MiB and 1 MiB of bss
constexpr uint32_t kInitrdBytes = 0x3000;

// Only this much conventional memory, from the arena's start.
void limit_ram(mock::Firmware &fw, uint64_t bytes)
{
    fw.clear_memory_map();
    fw.add_region({EfiConventionalMemory, fw.arena_base(), bytes / 4096});
}

void offer_tree_and_initrd(EntryTest &t)
{
    t.set_options(u"dtb=board.dtb");
    t.add_boot_file(u"board.dtb", tree_with_node("from-file"));
    t.add_initrd(kInitrdBytes);
}

uint64_t chosen_number(const void *tree, const char *name)
{
    int len = 0;
    const auto *value = static_cast<const uint8_t *>(
        fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len));
    EXPECT_NE(value, nullptr) << name;
    if (value == nullptr)
        return 0;
    return len == 8 ? fdt64_ld(value) : fdt32_ld(value);
}

bool overlaps(uint64_t a, uint64_t a_bytes, uint64_t b, uint64_t b_bytes)
{
    return a < b + b_bytes && b < a + a_bytes;
}

TEST_F(EntryTest, LargeKernelGetsARegionThatHoldsItAndNothingIsPlacedInside)
{
    // 56 MiB: the kernel's 49 MiB and the 2 MiB of alignment slack fit, with a little room
    // left at the top for the tree, the maps and the RAM disk.
    limit_ram(fw(), 56u << 20);
    host_kernel_image = kLargeKernel;
    offer_tree_and_initrd(*this);
    ASSERT_EQ(run(), std::nullopt) << fw().console_text();
    ASSERT_TRUE(handoff.has_value());
    const uint64_t kernel = handoff->kernel_address;
    const uint64_t kernel_bytes = uint64_t{kLargeKernel.size} + kLargeKernel.bss;

    const void *t = tree();
    const uint64_t map = chosen_number(t, "kovra,uefi-mmap-start");
    const uint64_t map_size = chosen_number(t, "kovra,uefi-mmap-size");
    const uint64_t initrd = chosen_number(t, "kovra,initrd-start");
    EXPECT_FALSE(overlaps(handoff->device_tree, 0x200000, kernel, kernel_bytes));
    EXPECT_FALSE(overlaps(map, map_size, kernel, kernel_bytes));
    EXPECT_FALSE(overlaps(initrd, kInitrdBytes, kernel, kernel_bytes));

    // The map the kernel reads: every kernel byte lies in loader data, none in free memory.
    uint64_t covered = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d :
         read_map(pointer_to(map), static_cast<uint32_t>(map_size),
                  static_cast<uint32_t>(chosen_number(t, "kovra,uefi-mmap-desc-size")))) {
        const uint64_t bytes = d.NumberOfPages * 4096;
        if (!overlaps(d.PhysicalStart, bytes, kernel, kernel_bytes))
            continue;
        EXPECT_EQ(d.Type, uint32_t{EfiLoaderData}) << std::hex << d.PhysicalStart;
        const uint64_t from = std::max(d.PhysicalStart, kernel);
        const uint64_t to = std::min(d.PhysicalStart + bytes, kernel + kernel_bytes);
        covered += to - from;
    }
    EXPECT_EQ(covered, kernel_bytes);
}

TEST_F(EntryTest, LargeKernelWithoutRoomIsRefusedBeforeBootServicesAreLeft)
{
    // 50 MiB: the old 34 MiB search fits, so did the tree, inside the kernel's extent.
    limit_ram(fw(), 50u << 20);
    host_kernel_image = kLargeKernel;
    offer_tree_and_initrd(*this);
    EXPECT_EQ(run(), std::optional<EFI_STATUS>(EFI_NOT_FOUND));
    EXPECT_FALSE(handoff.has_value());
    EXPECT_FALSE(fw().boot_services_exited());
    EXPECT_EQ(fw().console_text(),
              kEntering + kBooting +
                  "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
                  "EFI stub: ERROR: Failed to relocate kernel\r\n");
    EXPECT_EQ(fw().live_page_count(), 0u);
    EXPECT_TRUE(fw().misuse().empty());
}

}  // namespace
