// The read side against libfdt over a corpus of real trees: every node walk, name, path,
// subnode and property lookup must give the same offsets, lengths and values.
#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kovra::test::Blob;

// Builds a corpus of trees with dtc, QEMU and a generator, then puts the same questions to this
// library and to libfdt. Both get the same pointer, so results can be compared as raw offsets and
// addresses. The corpus is built once for the suite and shared by its tests, which only read it.
// The main test goes through compare_walk, which steps over the nodes, rebuilds each path and
// feeds it to the lookup helpers; the byte-order test stands apart and works on fixed bytes.
struct Sample {
    std::string name;
    Blob blob;
};

const std::string kTrees = KOVRA_FDT_TREES;

std::vector<Sample> corpus()
{
    std::vector<Sample> c;
    const std::string basic = kTrees + "/basic.dts";
    // Must stay the first entry: the alias test takes sample 0 and asks for paths of this tree.
    c.push_back({"basic", kovra::test::compile_dts_file(basic)});
    c.push_back({"basic-v16", kovra::test::compile_dts_file(basic, "-V 16")});
    c.push_back({"basic-padded", kovra::test::compile_dts_file(basic, "-p 256 -R 2")});
    for (unsigned mib : {128u, 1024u, 3072u})
        c.push_back({"qemu-virt-" + std::to_string(mib), kovra::test::qemu_virt_tree(mib)});
    for (uint32_t seed : {1u, 2u, 3u})
        c.push_back({"generated-" + std::to_string(seed),
                     kovra::test::compile_dts(kovra::test::generated_tree_source(400, seed))});
    return c;
}

// Drops everything from an '@' up to the next '/', so "/soc/uart@9010000/x" becomes "/soc/uart/x".
// Lookups with such a path have to match nodes by their base name.
std::string strip_unit_addresses(const std::string &path)
{
    std::string out;
    bool skipping = false;
    for (char ch : path) {
        if (ch == '/')
            skipping = false;
        else if (ch == '@')
            skipping = true;
        if (!skipping)
            out += ch;
    }
    return out;
}

void expect_same_path(const void *t, const std::string &path)
{
    EXPECT_EQ(fdt_path_offset(t, path.c_str()), kovra::oracle::path_offset(t, path.c_str()))
        << "path " << path;
}

void expect_same_property(const void *t, int node, const char *name)
{
    // Both lengths start from the same odd value, so a library that leaves the length unwritten
    // when the other sets it shows up as a mismatch.
    int ours_len = 0x5a5a, ref_len = 0x5a5a;
    const void *ours = fdt_getprop(t, node, name, &ours_len);
    const void *ref = kovra::oracle::getprop(t, node, name, &ref_len);
    // Compares addresses, not contents: both must point at the same bytes of the one tree, or both
    // return null.
    EXPECT_EQ(ours, ref) << "property " << name << " of node " << node;
    EXPECT_EQ(ours_len, ref_len) << "property " << name << " of node " << node;
}

// Walks the whole tree with both libraries in step; returns the number of nodes.
int compare_walk(const void *t)
{
    // The depth is read and updated by every next_node call, so each library keeps its own counter
    // across the whole walk.
    int ours_depth = 0, ref_depth = 0;
    int ours = fdt_next_node(t, -1, &ours_depth);
    int ref = kovra::oracle::next_node(t, -1, &ref_depth);
    std::vector<std::string> names;
    std::vector<int> offsets;
    int nodes = 0;
    for (;;) {
        EXPECT_EQ(ours, ref);
        EXPECT_EQ(ours_depth, ref_depth);
        // The EXPECT macros do not stop the loop, and ASSERT cannot be used in a function that
        // returns a value. Without this break a mismatch would let the two walks drift apart; a
        // negative offset is the normal end.
        if (ours != ref || ref < 0)
            break;
        ++nodes;
        int ours_len, ref_len;
        const char *name = fdt_get_name(t, ref, &ours_len);
        EXPECT_EQ(name, kovra::oracle::get_name(t, ref, &ref_len));
        EXPECT_EQ(ours_len, ref_len);
        // The root has depth 1, so entry depth - 1 belongs to the current node. At /soc/uart the
        // names are "", "soc", "uart"; going back up to depth 2 cuts the list to two entries and
        // then overwrites the last.
        names.resize((size_t)ref_depth);
        offsets.resize((size_t)ref_depth);
        names.back() = name ? name : "";
        offsets.back() = ref;

        std::string path;
        // Starts at 1 to leave out the root's empty name; for the root itself the path stays empty
        // and becomes "/" below.
        for (size_t i = 1; i < names.size(); ++i)
            path += "/" + names[i];
        if (path.empty())
            path = "/";
        // The full path must lead back to this very node. The variants after it may hit an earlier
        // sibling or nothing, so they are only compared with libfdt.
        EXPECT_EQ(fdt_path_offset(t, path.c_str()), ref) << path;
        expect_same_path(t, path);
        expect_same_path(t, strip_unit_addresses(path));
        expect_same_path(t, path + "/");
        expect_same_path(t, "/" + path);
        expect_same_path(t, path + "/no-such-node");
        if (names.size() > 1) {
            const int parent = offsets[names.size() - 2];
            EXPECT_EQ(fdt_subnode_offset(t, parent, name), ref);
            const std::string bare = strip_unit_addresses("/" + names.back()).substr(1);
            // Without its unit address a name can fit several siblings; what counts is that both
            // libraries pick the same one.
            EXPECT_EQ(fdt_subnode_offset(t, parent, bare.c_str()),
                      kovra::oracle::subnode_offset(t, parent, bare.c_str()));
        }

        int ours_prop = fdt_first_property_offset(t, ref);
        int ref_prop = kovra::oracle::first_property_offset(t, ref);
        for (;;) {
            EXPECT_EQ(ours_prop, ref_prop);
            if (ours_prop != ref_prop || ref_prop < 0)
                break;
            expect_same_property(t, ref, kovra::oracle::property_name(t, ref_prop));
            ours_prop = fdt_next_property_offset(t, ours_prop);
            ref_prop = kovra::oracle::next_property_offset(t, ref_prop);
        }
        expect_same_property(t, ref, "no-such-property");
        expect_same_property(t, ref, "");

        ours = fdt_next_node(t, ours, &ours_depth);
        ref = kovra::oracle::next_node(t, ref, &ref_depth);
    }
    // The walk without a depth counter visits the same nodes.
    for (int a = fdt_next_node(t, -1, nullptr), b = kovra::oracle::next_node(t, -1, nullptr);;
         a = fdt_next_node(t, a, nullptr), b = kovra::oracle::next_node(t, b, nullptr)) {
        EXPECT_EQ(a, b);
        if (a != b || a < 0)
            break;
    }
    return nodes;
}

class FdtRead : public testing::Test {
protected:
    // Runs once for the suite, since making the corpus starts dtc and QEMU many times.
    static void SetUpTestSuite() { samples_ = new std::vector<Sample>(corpus()); }
    static void TearDownTestSuite() { delete samples_; }
    static std::vector<Sample> *samples_;
};
std::vector<Sample> *FdtRead::samples_;

TEST_F(FdtRead, WalksAndLookupsMatchLibfdt)
{
    for (const Sample &s : *samples_) {
        SCOPED_TRACE(s.name);
        // Stops the test before a null or empty buffer reaches the header checks, as when dtc
        // failed to build the sample.
        ASSERT_FALSE(s.blob.empty());
        const void *t = s.blob.data();
        EXPECT_EQ(fdt_check_header(t), 0);
        EXPECT_EQ(kovra::oracle::check_header(t), 0);
        EXPECT_EQ(fdt_num_mem_rsv(t), kovra::oracle::num_mem_rsv(t));
        // Guards against two walks that agree only because both ended after a few nodes.
        EXPECT_GT(compare_walk(t), 5);
    }
}

TEST_F(FdtRead, AliasesAndUnusualPathsMatchLibfdt)
{
    const Blob &t = (*samples_)[0].blob;
    // Paths without a leading slash start at an alias. The others try doubled and trailing
    // slashes, missing or empty unit addresses, and a property name used as if it were a node.
    for (const char *path : {"serial0", "console", "deep", "root", "deep/", "serial0/x", "nope",
                             "nope/a", "/", "//", "/soc//uart", "/soc/uart@9010000", "/soc/uart@",
                             "/memory", "/a/b/c/", "/a/b/c/d", "/chosen/bootargs"})
        expect_same_path(t.data(), path);
    EXPECT_EQ(fdt_path_offset(t.data(), "deep"), fdt_path_offset(t.data(), "/a/b/c"));
    // Rules out that the two lookups above were equal only because both failed with the same
    // error.
    EXPECT_GT(fdt_path_offset(t.data(), "deep"), 0);
}

TEST_F(FdtRead, BadOffsetsGiveLibfdtErrors)
{
    for (const Sample &s : *samples_) {
        SCOPED_TRACE(s.name);
        const void *t = s.blob.data();
        // Covers a negative offset, unaligned ones, aligned ones near the start that need not be
        // node starts, and two far beyond the structure block, the last close to the largest int.
        for (int offset : {-2, 1, 2, 3, 4, 8, 12, 1 << 20, 0x7ffffffc}) {
            int od = 0, rd = 0;
            EXPECT_EQ(fdt_next_node(t, offset, &od), kovra::oracle::next_node(t, offset, &rd))
                << offset;
            // The depth must agree too, even when the call fails.
            EXPECT_EQ(od, rd);
            EXPECT_EQ(fdt_first_property_offset(t, offset),
                      kovra::oracle::first_property_offset(t, offset))
                << offset;
            EXPECT_EQ(fdt_subnode_offset(t, offset, "chosen"),
                      kovra::oracle::subnode_offset(t, offset, "chosen"))
                << offset;
            expect_same_property(t, offset, "reg");
        }
    }
}

TEST(FdtByteOrder, LoadsStoresAndConversions)
{
    const uint8_t be[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Reads from an odd address on purpose: the four bytes from index 1 are 23 45 67 89.
    EXPECT_EQ(fdt32_ld(be + 1), 0x23456789u);
    EXPECT_EQ(fdt64_ld(be), 0x0123456789abcdefull);
    uint32_t word;
    __builtin_memcpy(&word, be, 4);
    EXPECT_EQ(fdt32_to_cpu(word), 0x01234567u);
    EXPECT_EQ(cpu_to_fdt32(fdt32_to_cpu(word)), word);
    uint64_t dword;
    __builtin_memcpy(&dword, be, 8);
    EXPECT_EQ(fdt64_to_cpu(dword), 0x0123456789abcdefull);
    // One byte longer than the value, so that the store below can go to an unaligned address.
    uint8_t out[9] = {};
    fdt64_st(out + 1, 0x0123456789abcdefull);
    EXPECT_EQ(0, __builtin_memcmp(out + 1, be, 8));
}

}  // namespace
