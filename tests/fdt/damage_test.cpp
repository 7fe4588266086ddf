// Deliberately damaged trees: each fails with a defined error, never reads outside the blob
// (the sanitizers watch), and gives libfdt's result wherever libfdt is safe on it. The rows
// marked "differs" are where this library refuses what libfdt mishandles.
#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using kovra::test::Blob;
namespace oracle = kovra::oracle;

const std::string kTrees = KOVRA_FDT_TREES;

// Offset in the blob of the length word of a property, found on the undamaged tree.
uint32_t length_word(const Blob &b, const char *path, const char *name)
{
    int len;
    const void *value = fdt_getprop(b.data(), fdt_path_offset(b.data(), path), name, &len);
    return (uint32_t)((const uint8_t *)value - b.data()) - 8;
}

struct Damage {
    const char *what;
    std::function<void(Blob &)> damage;
    // The call made on the damaged tree with either library's functions.
    std::function<int(const void *, bool ours)> call;
    int expected;
    bool same_as_libfdt;
};

int getprop_result(const void *t, int node, const char *name, bool ours)
{
    int len = 0;
    const void *v = ours ? fdt_getprop(t, node, name, &len) : oracle::getprop(t, node, name, &len);
    (void)v;
    return len;  // the length, or the error when there is no value
}

int walk_to_end(const void *t, bool ours, bool with_depth)
{
    int depth = 0;
    int *d = with_depth ? &depth : nullptr;
    int o = ours ? fdt_next_node(t, -1, d) : oracle::next_node(t, -1, d);
    while (o >= 0)
        o = ours ? fdt_next_node(t, o, d) : oracle::next_node(t, o, d);
    return o;
}

void set_word(Blob &b, uint32_t at, uint32_t v) { fdt32_st(b.data() + at, v); }

const Damage kCases[] = {
    {"property running past the structure block",
     [](Blob &b) { set_word(b, length_word(b, "/a/b/c", "long-value"), 0x10000); },
     [](const void *t, bool ours) {
         return getprop_result(
             t, ours ? fdt_path_offset(t, "/a/b/c") : oracle::path_offset(t, "/a/b/c"),
             "long-value", ours);
     },
     -FDT_ERR_BADSTRUCTURE, true},
    {"unknown token", [](Blob &b) { set_word(b, length_word(b, "/chosen", "bootargs") - 4, 0x7); },
     [](const void *t, bool ours) { return walk_to_end(t, ours, true); }, -FDT_ERR_BADSTRUCTURE,
     true},
    {"structure block cut inside a node, walk with depth",
     [](Blob &b) { set_word(b, FDT_HDR_SIZE_DT_STRUCT, fdt_size_dt_struct(b.data()) - 12); },
     [](const void *t, bool ours) { return walk_to_end(t, ours, true); }, -FDT_ERR_TRUNCATED, true},
    {"structure block cut inside a node, walk without depth",
     [](Blob &b) { set_word(b, FDT_HDR_SIZE_DT_STRUCT, fdt_size_dt_struct(b.data()) - 12); },
     [](const void *t, bool ours) { return walk_to_end(t, ours, false); }, -FDT_ERR_NOTFOUND, true},
    {"name offset outside the strings block",
     [](Blob &b) { set_word(b, length_word(b, "/chosen", "bootargs") + 4, 0x10000); },
     [](const void *t, bool ours) {
         return getprop_result(
             t, ours ? fdt_path_offset(t, "/chosen") : oracle::path_offset(t, "/chosen"),
             "bootargs", ours);
     },
     -FDT_ERR_NOTFOUND, true},
    {"bad magic", [](Blob &b) { b[0] = 0; },
     [](const void *t, bool ours) { return ours ? fdt_check_header(t) : oracle::check_header(t); },
     -FDT_ERR_BADMAGIC, true},
    {"last compatible version above 17",
     [](Blob &b) { set_word(b, FDT_HDR_LAST_COMP_VERSION, 18); },
     [](const void *t, bool ours) { return ours ? fdt_check_header(t) : oracle::check_header(t); },
     -FDT_ERR_BADVERSION, true},
    {"differs: strings block beyond the total size, and a lookup that needs no string",
     [](Blob &b) { set_word(b, FDT_HDR_SIZE_DT_STRINGS, fdt_totalsize(b.data())); },
     [](const void *t, bool) { return fdt_path_offset(t, "/chosen"); }, -FDT_ERR_TRUNCATED, false},
    {"reservation map without an end",
     [](Blob &b) {
         for (uint32_t at = fdt_off_mem_rsvmap(b.data()); at + 8 <= b.size(); at += 8)
             set_word(b, at, 0x01010101), set_word(b, at + 4, 0x01010101);
     },
     [](const void *t, bool ours) { return ours ? fdt_num_mem_rsv(t) : oracle::num_mem_rsv(t); },
     -FDT_ERR_TRUNCATED, true},
    {"differs: property length near 4 GiB",
     [](Blob &b) { set_word(b, length_word(b, "/chosen", "bootargs"), 0xfffffffd); },
     [](const void *t, bool) {
         return getprop_result(t, fdt_path_offset(t, "/chosen"), "bootargs", true);
     },
     -FDT_ERR_BADSTRUCTURE, false},
    {"differs: version 3",
     [](Blob &b) {
         set_word(b, FDT_HDR_VERSION, 3);
         set_word(b, FDT_HDR_LAST_COMP_VERSION, 2);
     },
     [](const void *t, bool) { return fdt_path_offset(t, "/chosen"); }, -FDT_ERR_BADVERSION, false},
};

TEST(FdtDamage, DamagedTreesFailCleanly)
{
    const Blob good = kovra::test::compile_dts_file(kTrees + "/basic.dts");
    ASSERT_FALSE(good.empty());
    for (const Damage &c : kCases) {
        SCOPED_TRACE(c.what);
        Blob b = good;
        c.damage(b);
        EXPECT_EQ(c.call(b.data(), true), c.expected);
        if (c.same_as_libfdt) {
            EXPECT_EQ(c.call(b.data(), false), c.expected);
        }
    }
}

// Trees libfdt cannot be given safely: it recurses on an alias that names another alias, reads
// past an unterminated one, and packs a reservation map that overlaps the structure past the
// end of the blob.
TEST(FdtDamage, HostileTreesLibfdtMishandles)
{
    const Blob aliases =
        kovra::test::compile_dts("/dts-v1/;\n/ { aliases { self = \"self\"; loop = \"loop/x\"; "
                                 "open = [2f 61]; a = \"/a\"; }; a { }; };\n");
    for (const char *path : {"self", "loop", "loop/x", "open"})
        EXPECT_EQ(fdt_path_offset(aliases.data(), path), -FDT_ERR_BADPATH) << path;
    EXPECT_GT(fdt_path_offset(aliases.data(), "a"), 0);

    Blob overlap = kovra::test::compile_dts_file(kTrees + "/basic.dts");
    const size_t used = fdt_totalsize(overlap.data());
    // The structure block now starts inside the reservation map (which has four entries).
    set_word(overlap, FDT_HDR_OFF_DT_STRUCT, fdt_off_mem_rsvmap(overlap.data()) + 16);
    set_word(overlap, FDT_HDR_SIZE_DT_STRUCT, 16);
    ASSERT_EQ(fdt_check_header(overlap.data()), 0);
    const Blob before = overlap;
    EXPECT_EQ(fdt_pack(overlap.data()), -FDT_ERR_BADLAYOUT);
    EXPECT_EQ(overlap, before);
    EXPECT_EQ(overlap.size(), used);

    // A tree at an address that is not 8-byte aligned is refused by every call.
    const Blob good = kovra::test::compile_dts_file(kTrees + "/basic.dts");
    Blob shifted(good.size() + 1);
    std::memcpy(shifted.data() + 1, good.data(), good.size());
    const void *t = shifted.data() + 1;
    EXPECT_EQ(fdt_check_header(t), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_next_node(t, -1, nullptr), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(getprop_result(t, 0, "model", true), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_num_mem_rsv(t), -FDT_ERR_ALIGNMENT);
}

}  // namespace

namespace {

// Offset in the blob of the structure token at `offset` of the structure block.
uint32_t token_at(const Blob &b, int offset) { return fdt_off_dt_struct(b.data()) + offset; }

// Structure offset of the last token before FDT_END: the root's FDT_END_NODE.
int root_end(const Blob &b)
{
    int offset = 0, next = 0, last = 0;
    while (fdt_next_tag(b.data(), offset, &next) != FDT_END) {
        last = offset;
        offset = next;
    }
    return last;
}

struct FullCheck {
    const char *what;
    std::function<void(Blob &)> damage;
    int ours, libfdt;
    size_t short_by = 0;  // bytes the buffer given to the check falls short of the blob
};

// The structure walk of fdt_check_full, on trees whose header is sound. A node named
// "abcdef" leaves room to turn it into an end of the root and a second, empty root.
const FullCheck kFullChecks[] = {
    {"intact", [](Blob &) {}, 0, 0},
    {"buffer shorter than the total size", [](Blob &) {}, -FDT_ERR_TRUNCATED, -FDT_ERR_TRUNCATED,
     1},
    {"unknown token", [](Blob &b) { set_word(b, token_at(b, root_end(b)), 0x7); },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
    {"root left open", [](Blob &b) { set_word(b, token_at(b, root_end(b)), FDT_NOP); },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
    {"root with a name", [](Blob &b) { b[token_at(b, 0) + 4] = 'x'; }, -FDT_ERR_BADSTRUCTURE,
     -FDT_ERR_BADSTRUCTURE},
    {"second root",
     [](Blob &b) {
         const uint32_t at = token_at(b, fdt_subnode_offset(b.data(), 0, "abcdef"));
         set_word(b, at, FDT_END_NODE);  // ends the root, then an empty-named node opens
         set_word(b, at + 4, FDT_BEGIN_NODE);
         set_word(b, at + 8, 0);
     },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
    {"end of a node that is not open",
     [](Blob &b) {
         const uint32_t at = token_at(b, fdt_subnode_offset(b.data(), 0, "abcdef"));
         set_word(b, at, FDT_END_NODE);
         set_word(b, at + 4, FDT_NOP);
         set_word(b, at + 8, FDT_NOP);
     },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
    {"property name outside the strings block",
     [](Blob &b) { set_word(b, length_word(b, "/chosen", "bootargs") + 4, 0x10000); },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADOFFSET},
    {"property name without its NUL in the strings block",
     [](Blob &b) { set_word(b, FDT_HDR_SIZE_DT_STRINGS, fdt_size_dt_strings(b.data()) - 1); },
     -FDT_ERR_BADSTRUCTURE, -FDT_ERR_TRUNCATED},
    {"structure block cut inside the root",
     [](Blob &b) { set_word(b, FDT_HDR_SIZE_DT_STRUCT, fdt_size_dt_struct(b.data()) - 12); },
     -FDT_ERR_TRUNCATED, -FDT_ERR_TRUNCATED},
    {"reservation map without an end",
     [](Blob &b) {
         for (uint32_t at = fdt_off_mem_rsvmap(b.data()); at + 8 <= b.size(); at += 8)
             set_word(b, at, 0x01010101), set_word(b, at + 4, 0x01010101);
     },
     -FDT_ERR_TRUNCATED, -FDT_ERR_TRUNCATED},
    {"bad magic", [](Blob &b) { b[0] = 0; }, -FDT_ERR_BADMAGIC, -FDT_ERR_BADMAGIC},
    // libfdt takes a structure block of FDT_END alone for a sound tree; without a root there
    // is nothing to build on.
    {"differs: no root at all", [](Blob &b) { set_word(b, token_at(b, 0), FDT_END); },
     -FDT_ERR_BADSTRUCTURE, 0},
};

TEST(FdtFullCheck, WalksTheWholeStructureAsLibfdtDoes)
{
    const Blob good = kovra::test::compile_dts(
        "/dts-v1/;\n/memreserve/ 0x40000000 0x1000;\n"
        "/ { model = \"m\"; chosen { bootargs = \"a\"; }; abcdef { zz = <1>; }; };\n");
    ASSERT_FALSE(good.empty());
    for (const FullCheck &c : kFullChecks) {
        SCOPED_TRACE(c.what);
        Blob b = good;
        c.damage(b);
        const size_t size = fdt_totalsize(b.data()) - c.short_by;
        EXPECT_EQ(fdt_check_full(b.data(), size), c.ours);
        EXPECT_EQ(oracle::check_full(b.data(), size), c.libfdt);
    }
}

TEST(FdtFullCheck, SoundTreesPass)
{
    const Blob trees[] = {
        kovra::test::compile_dts_file(kTrees + "/basic.dts"),
        kovra::test::compile_dts_file(kTrees + "/basic.dts", "-V 16"),
        kovra::test::compile_dts_file(kTrees + "/basic.dts", "-p 64 -R 1"),
        kovra::test::qemu_virt_tree(512),
        kovra::test::compile_dts(kovra::test::generated_tree_source(300, 7)),
    };
    for (const Blob &t : trees) {
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(fdt_check_full(t.data(), t.size()), 0);
        EXPECT_EQ(oracle::check_full(t.data(), t.size()), 0);
    }
    // Nothing is read before the buffer says the magic and total size are there.
    EXPECT_EQ(fdt_check_full(trees[0].data(), 7), -FDT_ERR_TRUNCATED);
}

}  // namespace
