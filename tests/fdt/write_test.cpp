// The write side against libfdt: the same sequence of edits on the same input must leave
// byte-identical buffers after every step (free space included), with the same results, and
// dtc must accept the packed tree.
#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kovra::test::Blob;
namespace oracle = kovra::oracle;

// Runs the same edits through this library and libfdt on two equally filled buffers and compares
// results and whole buffers after each step. The main test opens each input into a large buffer,
// and edit_like_the_stub then deletes reservations, adds nodes, sets properties, packs the tree
// and patches values in place. That order matters, because later steps rely on nodes, names and
// lengths left by earlier ones. The remaining tests cover an empty tree, opening a tree onto
// itself, a nearly full buffer and trees that cannot be edited directly.
const std::string kTrees = KOVRA_FDT_TREES;
constexpr int kBufferSize = 0x200000;  // what the UEFI stub gives the kernel's tree

// The same tree with its strings block placed before its structure block.
Blob with_strings_first(const Blob &in)
{
    Blob out(in.size());
    const uint32_t rsv = fdt_off_mem_rsvmap(in.data()), st = fdt_off_dt_struct(in.data());
    const uint32_t st_size = fdt_size_dt_struct(in.data());
    const uint32_t str = fdt_off_dt_strings(in.data()), str_size = fdt_size_dt_strings(in.data());
    std::memcpy(out.data(), in.data(), st);  // header and reservation map
    (void)rsv;
    std::memcpy(out.data() + st, in.data() + str, str_size);
    // The structure block has to start on a multiple of four: with st = 72 and 45 bytes of
    // strings, 117 is rounded up to 120.
    const uint32_t new_struct = (st + str_size + 3) & ~3u;
    std::memcpy(out.data() + new_struct, in.data() + st, st_size);
    // Only the offsets of the two blocks change; their sizes in the header still hold.
    fdt_header_set(out.data(), FDT_HDR_OFF_DT_STRINGS, st);
    fdt_header_set(out.data(), FDT_HDR_OFF_DT_STRUCT, new_struct);
    out.resize(new_struct + st_size);
    fdt_header_set(out.data(), FDT_HDR_TOTALSIZE, (uint32_t)out.size());
    return out;
}

// Two buffers, one edited by this library and one by libfdt, compared after each step.
class Pair {
public:
    // Both sides start with the same nonzero fill, so a byte that only one library writes shows
    // up, even a zero in the free space.
    explicit Pair(size_t size) : ours_(size, 0xa5), ref_(size, 0xa5) {}
    uint8_t *ours() { return ours_.data(); }
    uint8_t *ref() { return ref_.data(); }

    // Both edits have already run when this is entered, as they are its arguments. A step where
    // both fail must still give the same error and the same bytes.
    void step(const std::string &what, int ours_result, int ref_result)
    {
        EXPECT_EQ(ours_result, ref_result) << what;
        if (std::memcmp(ours_.data(), ref_.data(), ours_.size()) == 0)
            return;
        const auto diff = std::mismatch(ours_.begin(), ours_.end(), ref_.begin());
        EXPECT_TRUE(diff.first == ours_.end())
            << what << ": buffers differ from byte " << (diff.first - ours_.begin());
    }
    // Cuts the buffer to the tree's own total size. After open_into that is the whole buffer, so
    // this is of use only once the tree is packed.
    Blob packed() const { return Blob(ours_.begin(), ours_.begin() + fdt_totalsize(ours_.data())); }

private:
    Blob ours_, ref_;
};

void set_u64(Pair &p, const std::string &node, const char *name, uint64_t v)
{
    // Property values are big-endian in the blob, whatever the host's byte order.
    uint8_t be[8];
    fdt64_st(be, v);
    // The node is looked up anew for each edit, because earlier ones may have moved it. If it is
    // missing, both libraries get a negative offset and must refuse it alike.
    p.step(std::string("setprop ") + name,
           fdt_setprop(p.ours(), fdt_path_offset(p.ours(), node.c_str()), name, be, 8),
           oracle::setprop(p.ref(), oracle::path_offset(p.ref(), node.c_str()), name, be, 8));
}

void set_bytes(Pair &p, const char *name, const void *v, int len)
{
    p.step(std::string("setprop ") + name,
           fdt_setprop(p.ours(), fdt_subnode_offset(p.ours(), 0, "chosen"), name, v, len),
           oracle::setprop(p.ref(), oracle::subnode_offset(p.ref(), 0, "chosen"), name, v, len));
}

// The edits the UEFI stub makes, and a few more that move existing data around.
void edit_like_the_stub(Pair &p)
{
    const int n = fdt_num_mem_rsv(p.ours());
    ASSERT_EQ(n, oracle::num_mem_rsv(p.ref()));
    // Goes from the last entry down: deleting one moves the later entries forward, so the lower
    // indexes stay valid.
    for (int i = n - 1; i >= 0; --i)
        p.step("del_mem_rsv " + std::to_string(i), fdt_del_mem_rsv(p.ours(), i),
               oracle::del_mem_rsv(p.ref(), i));
    // The map is empty now, so even index 0 must be refused.
    p.step("del_mem_rsv of none", fdt_del_mem_rsv(p.ours(), 0), oracle::del_mem_rsv(p.ref(), 0));

    if (fdt_subnode_offset(p.ours(), 0, "chosen") < 0)
        p.step("add chosen", fdt_add_subnode(p.ours(), 0, "chosen"),
               oracle::add_subnode(p.ref(), 0, "chosen"));
    // The node exists by now in every input, so this tries a duplicate name.
    p.step("add chosen again", fdt_add_subnode(p.ours(), 0, "chosen"),
           oracle::add_subnode(p.ref(), 0, "chosen"));
    p.step("add child of chosen",
           fdt_add_subnode(p.ours(), fdt_path_offset(p.ours(), "/chosen"), "child@1"),
           oracle::add_subnode(p.ref(), oracle::path_offset(p.ref(), "/chosen"), "child@1"));
    // Offset 4 lies in the root's padded empty name, just after its start token, so it is not a
    // node.
    p.step("add with bad parent", fdt_add_subnode(p.ours(), 4, "x"),
           oracle::add_subnode(p.ref(), 4, "x"));

    const char cmdline[] = "console=ttyAMA0,115200 earlycon rootwait root=/dev/vda2 quiet";
    set_bytes(p, "bootargs", cmdline, sizeof cmdline);
    // The two addresses lie on either side of 4 GiB, so both halves of the 64-bit value get used.
    set_u64(p, "/chosen", "kovra,initrd-start", 0xfffff000);
    set_u64(p, "/chosen", "kovra,initrd-end", 0x100001000ull);
    // The old value took 62 bytes, padded to 64; the new one takes 6, padded to 8. Everything
    // behind it in the structure block moves down by 56 bytes.
    set_bytes(p, "bootargs", "short", 6);  // shrinks in place
    set_bytes(p, "args", "x", 2);          // name shares "bootargs"'s tail
    // A property without a value is just its 12-byte header.
    set_bytes(p, "empty", "", 0);
    set_u64(p, "/chosen/child@1", "kovra,initrd-start", 1);  // existing name, other node
    set_u64(p, "/chosen", "kovra,uefi-system-table", 0x9f6d2018);
    // Placeholders of the final length: the in-place edits after packing can replace values but
    // not resize them.
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    set_bytes(p, "kovra,uefi-mmap-start", ones, 8);
    set_bytes(p, "kovra,uefi-mmap-size", ones, 4);
    set_bytes(p, "kovra,uefi-mmap-desc-size", ones, 4);
    set_bytes(p, "kovra,uefi-mmap-desc-ver", ones, 4);
    // Offset 8 is the first token after the root's name; whatever stands there, both libraries
    // must treat it alike.
    p.step("setprop bad node", fdt_setprop(p.ours(), 8, "x", "", 1),
           oracle::setprop(p.ref(), 8, "x", "", 1));

    // Gives up the free space, so from here on the total size covers just the tree.
    p.step("pack", fdt_pack(p.ours()), oracle::pack(p.ref()));

    // The memory-map callback: in place only, so the packed tree keeps its size.
    const int ours_chosen = fdt_path_offset(p.ours(), "/chosen");
    // Looked up once for all the steps below, which is enough because in-place edits move nothing.
    const int ref_chosen = oracle::path_offset(p.ref(), "/chosen");
    ASSERT_GE(ours_chosen, 0);
    uint8_t map[8];
    fdt64_st(map, 0x9e000000);
    p.step("inplace start",
           fdt_setprop_inplace(p.ours(), ours_chosen, "kovra,uefi-mmap-start", map, 8),
           oracle::setprop_inplace(p.ref(), ref_chosen, "kovra,uefi-mmap-start", map, 8));
    // Takes the first four bytes of the big-endian value, which are zero, so the placeholder ones
    // turn into zeros.
    p.step("inplace size",
           fdt_setprop_inplace(p.ours(), ours_chosen, "kovra,uefi-mmap-size", map, 4),
           oracle::setprop_inplace(p.ref(), ref_chosen, "kovra,uefi-mmap-size", map, 4));
    // Eight bytes for a four-byte property, and below four bytes for an eight-byte one: an
    // in-place edit needs the exact length, so both are refused.
    p.step("inplace wrong length",
           fdt_setprop_inplace(p.ours(), ours_chosen, "kovra,uefi-mmap-size", map, 8),
           oracle::setprop_inplace(p.ref(), ref_chosen, "kovra,uefi-mmap-size", map, 8));
    p.step("inplace shorter",
           fdt_setprop_inplace(p.ours(), ours_chosen, "kovra,uefi-mmap-start", map, 4),
           oracle::setprop_inplace(p.ref(), ref_chosen, "kovra,uefi-mmap-start", map, 4));
    p.step("inplace missing", fdt_setprop_inplace(p.ours(), ours_chosen, "no-such", map, 4),
           oracle::setprop_inplace(p.ref(), ref_chosen, "no-such", map, 4));

    EXPECT_TRUE(kovra::test::dtc_accepts(p.packed()));
}

// Each input makes open_into or the edits take another path: an older header version, spare room
// and extra reservation entries, blocks in the other order, or no chosen node to begin with.
std::vector<std::pair<std::string, Blob>> inputs()
{
    const std::string basic = kTrees + "/basic.dts";
    const Blob plain = kovra::test::compile_dts_file(basic);
    return {
        {"basic", plain},
        {"basic-v16", kovra::test::compile_dts_file(basic, "-V 16")},
        {"basic-padded", kovra::test::compile_dts_file(basic, "-p 256 -R 2")},
        {"strings-first", with_strings_first(plain)},
        {"no-chosen",
         kovra::test::compile_dts("/dts-v1/;\n/memreserve/ 0 0x1000;\n/ { a { }; };\n")},
        {"qemu-virt", kovra::test::qemu_virt_tree(512)},
        {"generated", kovra::test::compile_dts(kovra::test::generated_tree_source(300, 7))},
    };
}

TEST(FdtWrite, OpenEditPackMatchesLibfdt)
{
    for (const auto &[name, input] : inputs()) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(input.empty());
        Pair p(kBufferSize);
        p.step("open_into", fdt_open_into(input.data(), p.ours(), kBufferSize),
               oracle::open_into(input.data(), p.ref(), kBufferSize));
        // The header now claims the whole buffer, and that is where the later edits find their
        // free space.
        EXPECT_EQ(fdt_totalsize(p.ours()), (uint32_t)kBufferSize);
        edit_like_the_stub(p);
    }
}

TEST(FdtWrite, EmptyTreeMatchesLibfdt)
{
    Pair p(kBufferSize);
    p.step("create_empty_tree", fdt_create_empty_tree(p.ours(), kBufferSize),
           oracle::create_empty_tree(p.ref(), kBufferSize));
    // The number 2 as one big-endian cell.
    const uint8_t two[4] = {0, 0, 0, 2};
    for (const char *cells : {"#address-cells", "#size-cells"})
        p.step(cells, fdt_setprop(p.ours(), fdt_path_offset(p.ours(), "/"), cells, two, 4),
               oracle::setprop(p.ref(), oracle::path_offset(p.ref(), "/"), cells, two, 4));
    // This tree has no reservations, so the deletion loop does nothing and only the refused
    // deletion is tried.
    edit_like_the_stub(p);
}

TEST(FdtWrite, OpenIntoItselfAndTooSmallBuffersMatchLibfdt)
{
    // Boot CPU 5 gives the header a nonzero value that can be told apart if it gets lost. With the
    // strings first, the blocks must be reordered, which cannot be done by a simple move within
    // the buffer.
    const Blob input =
        with_strings_first(kovra::test::compile_dts_file(kTrees + "/basic.dts", "-b 5"));
    const int size = (int)input.size();
    // One byte less than the tree, a little spare room, and enough room to build a second copy
    // behind the old one.
    for (int bufsize : {size - 1, size + 100, 4 * size}) {
        SCOPED_TRACE(bufsize);
        // The buffers are full length whatever size is passed, so writes beyond bufsize are
        // compared as well.
        Pair p(4 * input.size());
        std::memcpy(p.ours(), input.data(), input.size());
        std::memcpy(p.ref(), input.data(), input.size());
        const int ours = fdt_open_into(p.ours(), p.ours(), bufsize);
        const int ref = oracle::open_into(p.ref(), p.ref(), bufsize);
        // When the rebuilt tree is moved over the old one, libfdt takes the boot CPU from
        // the overwritten header; this library keeps the tree's own.
        EXPECT_EQ(fdt_boot_cpuid_phys(p.ours()), fdt_boot_cpuid_phys(input.data()));
        // Has to come before the step, which compares every byte, the header included.
        fdt_header_set(p.ref(), FDT_HDR_BOOT_CPUID_PHYS, fdt_boot_cpuid_phys(p.ours()));
        p.step("open_into itself", ours, ref);
    }
    for (int bufsize : {-1, 0, 48, 79, 80}) {
        Pair p(128);
        // Only the results are compared here, not what a failed call leaves in the buffer.
        EXPECT_EQ(fdt_create_empty_tree(p.ours(), bufsize),
                  oracle::create_empty_tree(p.ref(), bufsize))
            << bufsize;
    }
}

TEST(FdtWrite, FullBufferFailsWithoutDamageLikeLibfdt)
{
    const Blob input = kovra::test::compile_dts_file(kTrees + "/basic.dts");
    // Leaves 24 bytes beyond the input, too few for the first edits below.
    const int bufsize = (int)input.size() + 24;
    Pair p((size_t)bufsize);
    p.step("open_into", fdt_open_into(input.data(), p.ours(), bufsize),
           oracle::open_into(input.data(), p.ref(), bufsize));
    const std::string big(64, 'v');
    // The 65-byte value needs 68 bytes padded plus a 12-byte header. A name added to the strings
    // block before the failure must be taken out again, or the buffers differ.
    set_bytes(p, "a-new-name", big.c_str(), (int)big.size() + 1);  // string fits, property not
    set_bytes(p, "bootargs", big.c_str(), (int)big.size() + 1);
    // The name takes 40 bytes with its terminator, and the node's two tokens 8 more: 48 bytes,
    // twice the spare room.
    p.step("add node", fdt_add_subnode(p.ours(), 0, "a-node-name-too-long-for-the-space-left"),
           oracle::add_subnode(p.ref(), 0, "a-node-name-too-long-for-the-space-left"));
    // The 20 structure bytes are a 12-byte header and the 8-byte value. Space kept by one of the
    // failed edits would be missing here.
    set_bytes(p, "x", "12345678", 8);  // fits exactly: 1 + 2 string bytes, 20 struct bytes
    // The last three checks name the exact error this library must give and do not ask libfdt.
    EXPECT_EQ(fdt_open_into(input.data(), p.ours(), (int)input.size() - 1), -FDT_ERR_NOSPACE);
    EXPECT_EQ(fdt_setprop(p.ours(), 0, "x", "", -1), -FDT_ERR_BADVALUE);
    EXPECT_EQ(fdt_del_mem_rsv(p.ours(), -1), -FDT_ERR_NOTFOUND);
}

TEST(FdtWrite, EditsRefuseOldVersionsAndMisorderedBlocks)
{
    const std::string basic = kTrees + "/basic.dts";
    // The edits are called on these trees directly. In the other tests open_into comes first and
    // brings them to the current version and block order.
    Blob v16 = kovra::test::compile_dts_file(basic, "-V 16");
    Blob misordered = with_strings_first(kovra::test::compile_dts_file(basic));
    for (Blob *b : {&v16, &misordered}) {
        // Taken before the first edit, so that each library works on its own copy of the same
        // bytes.
        Blob copy = *b;
        EXPECT_EQ(fdt_setprop(b->data(), 0, "x", "", 1),
                  oracle::setprop(copy.data(), 0, "x", "", 1));
        EXPECT_EQ(fdt_pack(b->data()), oracle::pack(copy.data()));
        EXPECT_EQ(fdt_add_subnode(b->data(), 0, "n"), oracle::add_subnode(copy.data(), 0, "n"));
        EXPECT_EQ(fdt_del_mem_rsv(b->data(), 0), oracle::del_mem_rsv(copy.data(), 0));
        // Equal results alone would also pass if both libraries accepted the tree; this shows that
        // it was refused.
        EXPECT_LT(fdt_pack(b->data()), 0);
        EXPECT_EQ(*b, copy);
    }
}

}  // namespace
