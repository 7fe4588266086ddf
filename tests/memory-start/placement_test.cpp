// The placement checks of the boot-loader road, with trees compiled by dtc and mapped at a
// fixed address below 4 GiB, so that tree and kernel share one 32-bit address space as on
// the board.
#include "decompressor/image_placement.h"
#include "tests/decompressor/halt_capture.h"
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t MiB = 1u << 20;
// 128 MiB above the RAM start at 0x40000000, so the tree lies inside the RAM it describes.
constexpr uint32_t kTreeAt = 0x48000000;
constexpr uint32_t kKernel = 0x40008000;  // RAM at 1 GiB, as on QEMU's virt board
// 192 KiB, a multiple of 256, so an address that is this far below the tree needs no rounding.
constexpr uint32_t kCopyExtent = 0x30000;

// The kernel end for which the copy's first choice is `destination` (a multiple of 256).
constexpr uint32_t ending_below(uint32_t destination) { return destination - 0x900; }

// A tree of 256 MiB of RAM at 1 GiB (or `ram` bytes), padded to kTreeSize, at kTreeAt.
class Placement : public testing::Test {
protected:
    // Maps the tree's pages before each test and fills them, so a test may damage the tree without
    // touching the next one.
    void SetUp() override
    {
        // MAP_FIXED_NOREPLACE makes the call fail if something already lives at the address, where
        // plain MAP_FIXED would silently replace it.
        void *p =
            mmap(reinterpret_cast<void *>(uintptr_t{kTreeAt}), kTreeSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Covers both a failed call and a mapping placed elsewhere by a kernel that does not know
        // the flag.
        ASSERT_EQ(p, reinterpret_cast<void *>(uintptr_t{kTreeAt}));
        // Set only after the assertion, so TearDown unmaps nothing that this fixture did not map.
        tree = p;
        // RAM then ends at 0x50000000.
        load_tree(0x10000000);
    }
    // Overwrites the mapped tree in place, so a test can call it again for another RAM size. The
    // size goes into the source in decimal, which dtc accepts.
    void load_tree(uint32_t ram)
    {
        const kovra::test::Blob blob = kovra::test::compile_dts(
            "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>; "
            "memory@40000000 { device_type = \"memory\"; reg = <0x40000000 " +
                std::to_string(ram) + ">; }; };\n",
            "-S 0x2000");
        // The tests compute the tree's end as kTreeAt + kTreeSize, so the padded size has to match
        // exactly. It also keeps the copy below inside the mapping.
        ASSERT_EQ(blob.size(), kTreeSize);
        std::memcpy(tree, blob.data(), blob.size());
    }
    // Runs even when SetUp failed, in which case tree is still null.
    void TearDown() override
    {
        if (tree)
            munmap(tree, kTreeSize);
    }

    // Two 4 KiB pages; must stay equal to the -S value given to dtc.
    static constexpr uint32_t kTreeSize = 0x2000;
    void *tree = nullptr;
};

// Runs `body`; the halt's message, or "" when it returned.
template <typename Body>
std::string halt_message(Body &&body)
{
    // The body runs once, inside the capture, and its message is then cut out of the captured
    // output.
    if (!halt_capture::ends_in_halt(body))
        return "";
    const std::string &out = halt_capture::output();
    const std::string head = "\n\n", tail = "\n\n -- System halted";
    // Expectations and not assertions, since a gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(out.substr(0, 2), head);
    EXPECT_GE(out.size(), head.size() + tail.size());
    // The frame takes 2 + 19 characters, so 49 captured characters leave the 28 of "Kernel image
    // size is corrupt".
    return out.substr(2, out.size() - head.size() - tail.size());
}

const std::string kSizeCorrupt = "Kernel image size is corrupt";
const std::string kCoversTree = "Kernel image would overwrite the device tree";
const std::string kNoRoom = "Not enough memory to move the boot image";

// The rows show a page directory in the 0x4000 bytes below the kernel: for a kernel at 0x48006000
// it starts at 0x48002000, just where the tree ends. The wrapping rows need a wide sum: 0x40008000
// + 0xfffff000 is 0x40007000 in 32 bits, and 0xf0008000 + 0x0fff9000 is 0x1000, both of which look
// harmless.
TEST_F(Placement, KernelExtentAgainstRamAndTree)
{
    // The message member is a reference. For the rows with "" it binds to a temporary string,
    // which the braced initialisation keeps alive as long as the array.
    struct Case {
        const char *what;
        uint32_t kernel, size;
        bool with_tree;
        const std::string &message;  // empty: accepted
    } const cases[] = {
        {"below the tree", kKernel, kTreeAt - kKernel, true, ""},
        {"one byte into the tree", kKernel, kTreeAt - kKernel + 1, true, kCoversTree},
        {"tree in the page directory", kTreeAt + 0x4000, 0x1000, true, kCoversTree},
        {"directory ends at the tree", kTreeAt + kTreeSize + 0x4000, 0x1000, true, ""},
        {"ends at the end of RAM", kTreeAt + kTreeSize + 0x4000, 0x50000000 - 0x48006000, true, ""},
        {"one byte past RAM", kTreeAt + kTreeSize + 0x4000, 0x50000000 - 0x48006000 + 1, true,
         kSizeCorrupt},
        {"wraps past 4 GiB", kKernel, 0xfffff000, true, kSizeCorrupt},
        {"no tree: the window is the reach", kKernel, 0x50000000 - kKernel, false, ""},
        {"no tree, one byte past the window", kKernel, 0x50000000 - kKernel + 1, false,
         kSizeCorrupt},
        {"no tree, wraps", 0xf0008000, 0x0fff9000, false, kSizeCorrupt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const void *t = c.with_tree ? tree : nullptr;
        EXPECT_EQ(halt_message([&] { check_kernel_placement(c.kernel, c.size, t); }), c.message);
    }
}

// The returned address is the upper bound for a moved copy, the kind of value place_moved_copy
// takes as its limit.
TEST_F(Placement, CopyLimitIsRamAndWindow)
{
    EXPECT_EQ(check_kernel_placement(0x44008000, MiB, tree), 0x50000000u) << "RAM ends first";
    EXPECT_EQ(check_kernel_placement(kKernel, MiB, nullptr), 0x50000000u) << "the window";
    // RAM reaching past the window: the window bounds a copy, RAM the kernel.
    load_tree(0x40000000);
    // RAM now ends at 0x80000000, yet the limit for the copy stays where it was without a tree.
    EXPECT_EQ(check_kernel_placement(kKernel, MiB, tree), 0x50000000u);
    // This kernel ends at 0x68010000, beyond the copy limit of the line above but still inside
    // RAM, so it is accepted.
    EXPECT_EQ(halt_message([&] { check_kernel_placement(0x48010000, 0x20000000, tree); }), "");
    static_cast<uint8_t *>(tree)[0] ^= 0xff;  // not a tree: no RAM end known
    // 256 MiB above this kernel lies past 4 GiB, so the limit is the highest 32-bit address and
    // not a wrapped small one.
    EXPECT_EQ(check_kernel_placement(0xf0008000, MiB, tree), 0xffffffffu) << "window clipped";
}

// The first choice is the kernel end plus 0x900, rounded down to 256. If the copy would overlap
// the tree there, it goes to the tree's end.
TEST_F(Placement, CopyGoesAboveTheTree)
{
    const uint32_t limit = 0x50000000;
    EXPECT_EQ(place_moved_copy(ending_below(0x41000000), kCopyExtent, tree, limit), 0x41000000u);
    EXPECT_EQ(place_moved_copy(0x410000ff - 0x900, kCopyExtent, tree, limit), 0x41000000u)
        << "rounded down to 256 bytes";
    // The copy fills 0x47fd0000 up to 0x48000000. Touching the tree is not overlapping it.
    EXPECT_EQ(place_moved_copy(ending_below(kTreeAt - kCopyExtent), kCopyExtent, tree, limit),
              kTreeAt - kCopyExtent)
        << "ends where the tree starts";
    // 256 bytes higher the copy would end at 0x48000100, inside the tree, so it moves to
    // 0x48002000.
    EXPECT_EQ(
        place_moved_copy(ending_below(kTreeAt - kCopyExtent + 0x100), kCopyExtent, tree, limit),
        kTreeAt + kTreeSize);
    // Here the first choice itself, 0x48001000, lies in the tree.
    EXPECT_EQ(place_moved_copy(ending_below(kTreeAt + 0x1000), kCopyExtent, tree, limit),
              kTreeAt + kTreeSize);
    // The first choice is already the first byte after the tree and stays.
    EXPECT_EQ(place_moved_copy(ending_below(kTreeAt + kTreeSize), kCopyExtent, tree, limit),
              kTreeAt + kTreeSize);
    // A header that is not a tree's moves nothing.
    static_cast<uint8_t *>(tree)[0] ^= 0xff;
    EXPECT_EQ(place_moved_copy(ending_below(kTreeAt), kCopyExtent, tree, limit), kTreeAt);
}

TEST_F(Placement, CopyBeyondTheLimitHalts)
{
    // Exactly the end of a copy moved above the tree, 0x48032000, so one byte less must halt.
    const uint32_t limit = kTreeAt + kTreeSize + kCopyExtent;
    EXPECT_EQ(
        halt_message([&] { place_moved_copy(ending_below(kTreeAt), kCopyExtent, tree, limit); }),
        "");
    EXPECT_EQ(halt_message(
                  [&] { place_moved_copy(ending_below(kTreeAt), kCopyExtent, tree, limit - 1); }),
              kNoRoom)
        << "moved above the tree it no longer fits";
    // 0xfffff800 + 0x900 would wrap to 0x100.
    EXPECT_EQ(halt_message([&] { place_moved_copy(0xfffff800, kCopyExtent, nullptr, 0xffffffff); }),
              kNoRoom)
        << "the gap above the kernel wraps";
    // The first choice 0xff000900 is still valid, but adding the extent gives 0x100000900, which
    // wraps to 0x900.
    EXPECT_EQ(halt_message([&] { place_moved_copy(0xff000000, 0x01000000, nullptr, 0xffffffff); }),
              kNoRoom)
        << "the copy wraps";
}

}  // namespace
