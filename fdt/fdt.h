// Flattened device trees (Devicetree Specification, chapter 5) with libfdt's interface:
// the same function names, argument order, results and negative FDT_ERR_* codes. The
// decompressor reads trees with it before its global offset table is fixed up, so nothing
// here uses a global or static variable, and every access is byte-wise and bounded by the
// blob's header. See fdt_env.h for the link names in host builds.
//
// Where results differ from libfdt 1.6.1 (all on trees or arguments libfdt mishandles):
// - every call checks the whole header first and fails with its error; versions below 16 are
//   -FDT_ERR_BADVERSION, a total size below 36 is -FDT_ERR_TRUNCATED before the version is
//   read, and a blob that is not 8-byte aligned is -FDT_ERR_ALIGNMENT for every call;
// - a property length that overflows 32-bit offset arithmetic is -FDT_ERR_BADSTRUCTURE;
// - an alias must hold a NUL-terminated absolute path, else -FDT_ERR_BADPATH (no chains);
// - a reservation map without its terminator inside the blob makes fdt_open_into and
//   fdt_pack fail with -FDT_ERR_TRUNCATED; one that runs into the structure block makes
//   fdt_pack fail with -FDT_ERR_BADLAYOUT;
// - fdt_open_into over the tree's own memory keeps the tree's boot CPU;
// - a negative length (fdt_setprop: -FDT_ERR_BADVALUE), index (fdt_del_mem_rsv:
//   -FDT_ERR_NOTFOUND) or buffer size (fdt_open_into: -FDT_ERR_NOSPACE) is refused;
// - fdt_check_full refuses a structure block without a root node, or with a property outside
//   every node, as -FDT_ERR_BADSTRUCTURE; a property whose name lies outside the strings
//   block or lacks its NUL there is -FDT_ERR_BADSTRUCTURE too.
#pragma once

#include "fdt/fdt_env.h"

#if defined(KOVRA_TARGET)
#pragma GCC visibility push(hidden)
#endif

// Header, version and token constants (Devicetree Specification 5.2, 5.4.1).
inline constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
inline constexpr uint32_t FDT_BEGIN_NODE = 0x1;
inline constexpr uint32_t FDT_END_NODE = 0x2;
inline constexpr uint32_t FDT_PROP = 0x3;
inline constexpr uint32_t FDT_NOP = 0x4;
inline constexpr uint32_t FDT_END = 0x9;
inline constexpr uint32_t FDT_TAGSIZE = 4;
inline constexpr uint32_t FDT_V17_SIZE = 40;  // header size of a version-17 tree
inline constexpr uint32_t FDT_RESERVE_ENTRY_SIZE = 16;
// Versions this library reads: 16 and 17 (and later ones that stay compatible with 17).
inline constexpr uint32_t FDT_FIRST_SUPPORTED_VERSION = 0x10;
inline constexpr uint32_t FDT_LAST_COMPATIBLE_VERSION = 0x10;
inline constexpr uint32_t FDT_LAST_SUPPORTED_VERSION = 0x11;

// Results: 0 or a non-negative offset on success, else one of these, negated.
#define FDT_ERR_NOTFOUND     1   // no such node or property
#define FDT_ERR_EXISTS       2   // the node to add already exists
#define FDT_ERR_NOSPACE      3   // the blob's buffer (total size) cannot hold the change
#define FDT_ERR_BADOFFSET    4   // offset outside the structure block or not at a suitable token
#define FDT_ERR_BADPATH      5   // path not absolute, or an alias that does not resolve
#define FDT_ERR_BADPHANDLE   6   // (not produced here)
#define FDT_ERR_BADSTATE     7   // (not produced here: no sequential-write trees)
#define FDT_ERR_TRUNCATED    8   // a block or entry runs past its bounds or is unterminated
#define FDT_ERR_BADMAGIC     9   // not a device tree: no magic
#define FDT_ERR_BADVERSION   10  // version outside 16..17, or not 17 for an edit
#define FDT_ERR_BADSTRUCTURE 11  // damaged structure block (unknown token, overrun, nesting)
#define FDT_ERR_BADLAYOUT    12  // blocks not in the order an edit needs; use fdt_open_into
#define FDT_ERR_INTERNAL     13  // an inconsistency this library cannot reach
#define FDT_ERR_BADNCELLS    14  // (not produced here)
#define FDT_ERR_BADVALUE     15  // a negative length or count passed in
#define FDT_ERR_ALIGNMENT    19  // the blob does not start at an 8-byte aligned address

// Big-endian loads and stores at any alignment.
static inline uint32_t fdt32_ld(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
static inline uint64_t fdt64_ld(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint64_t)fdt32_ld(b) << 32 | fdt32_ld(b + 4);
}
static inline void fdt32_st(void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}
static inline void fdt64_st(void *p, uint64_t v)
{
    fdt32_st(p, (uint32_t)(v >> 32));
    fdt32_st(static_cast<uint8_t *>(p) + 4, (uint32_t)v);
}

// Header fields (Devicetree Specification 5.2), by byte offset.
enum fdt_header_field : uint32_t {
    FDT_HDR_MAGIC = 0,
    FDT_HDR_TOTALSIZE = 4,
    FDT_HDR_OFF_DT_STRUCT = 8,
    FDT_HDR_OFF_DT_STRINGS = 12,
    FDT_HDR_OFF_MEM_RSVMAP = 16,
    FDT_HDR_VERSION = 20,
    FDT_HDR_LAST_COMP_VERSION = 24,
    FDT_HDR_BOOT_CPUID_PHYS = 28,
    FDT_HDR_SIZE_DT_STRINGS = 32,
    FDT_HDR_SIZE_DT_STRUCT = 36,
};
static inline uint32_t fdt_header_get(const void *fdt, fdt_header_field f)
{
    return fdt32_ld(static_cast<const uint8_t *>(fdt) + f);
}
static inline void fdt_header_set(void *fdt, fdt_header_field f, uint32_t v)
{
    fdt32_st(static_cast<uint8_t *>(fdt) + f, v);
}
static inline uint32_t fdt_magic(const void *fdt) { return fdt_header_get(fdt, FDT_HDR_MAGIC); }
static inline uint32_t fdt_totalsize(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_TOTALSIZE);
}
static inline uint32_t fdt_off_dt_struct(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_OFF_DT_STRUCT);
}
static inline uint32_t fdt_off_dt_strings(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_OFF_DT_STRINGS);
}
static inline uint32_t fdt_off_mem_rsvmap(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_OFF_MEM_RSVMAP);
}
static inline uint32_t fdt_version(const void *fdt) { return fdt_header_get(fdt, FDT_HDR_VERSION); }
static inline uint32_t fdt_last_comp_version(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_LAST_COMP_VERSION);
}
static inline uint32_t fdt_boot_cpuid_phys(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_BOOT_CPUID_PHYS);
}
static inline uint32_t fdt_size_dt_strings(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_SIZE_DT_STRINGS);
}
static inline uint32_t fdt_size_dt_struct(const void *fdt)
{
    return fdt_header_get(fdt, FDT_HDR_SIZE_DT_STRUCT);
}

extern "C" {

// Read side. Every call first checks the header as fdt_check_header does.

// 0 when the header describes a tree of version 16 or 17 whose blocks lie inside its total
// size; else -FDT_ERR_ALIGNMENT, -BADMAGIC, -BADVERSION or -TRUNCATED.
int fdt_check_header(const void *fdt);
// 0 when the whole tree is sound, not only its header: the blob's total size fits `bufsize`,
// the reservation map ends inside the blob, and the structure block holds exactly one root
// node (with an empty name) in which every node is closed, every property's name lies in the
// strings block with its NUL, and nothing but NOPs follows the root before FDT_END. Else the
// header's error, -FDT_ERR_TRUNCATED or -FDT_ERR_BADSTRUCTURE.
int fdt_check_full(const void *fdt, size_t bufsize);
// The token at structure offset `offset`; *nextoffset receives the offset of the next one,
// or -FDT_ERR_TRUNCATED / -BADSTRUCTURE with FDT_END returned when the token is damaged.
uint32_t fdt_next_tag(const void *fdt, int offset, int *nextoffset);
// The next node in document order after the node at `offset` (-1: the root). `depth`, when
// given, is adjusted by the levels moved; the walk stops (returns the offset past the end)
// when it falls below 0. At the end of the tree: -FDT_ERR_NOTFOUND.
int fdt_next_node(const void *fdt, int offset, int *depth);
int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);
// The node's name with its unit address; *lenp its length, or the error when null.
const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp);
// A child of `parentoffset` by name; a name without "@unit" also matches "name@unit".
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
// A node by absolute path, or by a path whose first component is an alias of "/aliases".
int fdt_path_offset(const void *fdt, const char *path);
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen);
// The value of a property inside the blob (possibly unaligned); *lenp its length in bytes,
// or, when null is returned, the error.
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
// Entries of the memory-reservation block before its terminator (size 0).
int fdt_num_mem_rsv(const void *fdt);

// Write side. Edits need a version-17 tree with its blocks in the order reservation map,
// structure, strings; fdt_open_into and fdt_create_empty_tree make one.

// Copies `fdt` into `buf` as a version-17 tree of total size `bufsize`, the free space at its
// end. `buf` may overlap the original.
int fdt_open_into(const void *fdt, void *buf, int bufsize);
// An empty root and no reservations in `buf`, total size `bufsize` (the buffer is cleared).
int fdt_create_empty_tree(void *buf, int bufsize);
// Adds a child, placed before the parent's existing children; returns its offset.
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);
// Creates or replaces a property; a new one becomes the node's first property.
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
// Overwrites the value of an existing property of exactly `len` bytes (else -NOSPACE); never
// moves anything.
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
// Removes reservation n; the later ones move down.
int fdt_del_mem_rsv(void *fdt, int n);
// Closes the gaps between the blocks and sets the total size to the bytes in use.
int fdt_pack(void *fdt);

}  // extern "C"

static inline void *fdt_getprop_w(void *fdt, int nodeoffset, const char *name, int *lenp)
{
    return const_cast<void *>(fdt_getprop(fdt, nodeoffset, name, lenp));
}

#if defined(KOVRA_TARGET)
#pragma GCC visibility pop
#endif
