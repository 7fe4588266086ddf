// Write side of the device-tree library: copying a tree into a larger buffer, the empty tree,
// adding nodes and properties, deleting reservations and packing. An edit opens a gap or
// closes one inside the used part of the blob (reservation map, structure, strings, in this
// order) and moves everything behind it; the free space is the tail up to the total size.
#include "fdt/fdt_structure.h"

namespace kovra::fdt_detail {

// An empty tree keeps its reservation map at 48, the header rounded up to whole entries,
// as libfdt lays it out.
static constexpr uint32_t kEmptyRsvAt = 48;
static constexpr uint32_t kEmptyTreeSize = kEmptyRsvAt + FDT_RESERVE_ENTRY_SIZE + 4 * FDT_TAGSIZE;

static uint64_t data_end(const void *fdt)
{
    return (uint64_t)fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt);
}

static bool blocks_misordered(const void *fdt, uint64_t rsv_size, uint64_t struct_size)
{
    return fdt_off_mem_rsvmap(fdt) < FDT_V17_SIZE ||
           fdt_off_dt_struct(fdt) < fdt_off_mem_rsvmap(fdt) + rsv_size ||
           fdt_off_dt_strings(fdt) < fdt_off_dt_struct(fdt) + struct_size ||
           fdt_totalsize(fdt) < data_end(fdt);
}

// What every edit needs: a checked version-17 tree whose blocks lie in order.
static int check_writable(void *fdt)
{
    const int err = check_header(fdt);
    if (err)
        return err;
    if (fdt_version(fdt) < 17)
        return -FDT_ERR_BADVERSION;
    if (blocks_misordered(fdt, FDT_RESERVE_ENTRY_SIZE, fdt_size_dt_struct(fdt)))
        return -FDT_ERR_BADLAYOUT;
    if (fdt_version(fdt) > 17)
        fdt_header_set(fdt, FDT_HDR_VERSION, 17);
    return 0;
}

// Replaces `oldlen` bytes at blob offset `at` by `newlen` bytes, moving the rest of the used
// part; the new bytes keep whatever the move left there.
static int splice(void *fdt, uint64_t at, uint64_t oldlen, uint64_t newlen)
{
    const uint64_t end = data_end(fdt);
    if (at + oldlen > end)
        return -FDT_ERR_BADOFFSET;
    if (end - oldlen + newlen > fdt_totalsize(fdt))
        return -FDT_ERR_NOSPACE;
    uint8_t *p = bytes(fdt) + at;
    memmove(p + newlen, p + oldlen, (size_t)(end - at - oldlen));
    return 0;
}

static void add_to_field(void *fdt, fdt_header_field f, int64_t delta)
{
    fdt_header_set(fdt, f, (uint32_t)(fdt_header_get(fdt, f) + delta));
}

static int splice_struct(void *fdt, int offset, uint64_t oldlen, uint64_t newlen)
{
    const int err =
        splice(fdt, (uint64_t)fdt_off_dt_struct(fdt) + (uint32_t)offset, oldlen, newlen);
    if (err)
        return err;
    const int64_t delta = (int64_t)newlen - (int64_t)oldlen;
    add_to_field(fdt, FDT_HDR_SIZE_DT_STRUCT, delta);
    add_to_field(fdt, FDT_HDR_OFF_DT_STRINGS, delta);
    return 0;
}

// The offset of `name` in the strings block: an existing copy (also as the tail of a longer
// name), or a new one appended. *added tells which.
static int find_or_add_string(void *fdt, const char *name, int namelen, bool *added)
{
    uint8_t *table = bytes(fdt) + fdt_off_dt_strings(fdt);
    const int64_t size = fdt_size_dt_strings(fdt);
    *added = false;
    for (int64_t at = 0; at + namelen + 1 <= size; ++at)
        if (bytes_equal(table + at, name, (size_t)namelen) && table[at + namelen] == '\0')
            return (int)at;
    const int err = splice(fdt, data_end(fdt), 0, (uint64_t)namelen + 1);
    if (err)
        return err;
    memcpy(table + size, name, (size_t)namelen);
    table[size + namelen] = '\0';
    add_to_field(fdt, FDT_HDR_SIZE_DT_STRINGS, namelen + 1);
    *added = true;
    return (int)size;
}

// A new property of `len` bytes as the node's first; *prop receives its token offset.
static int add_property(void *fdt, int nodeoffset, const char *name, int namelen, int len,
                        int *prop)
{
    const int at = check_node_offset(fdt, nodeoffset);
    if (at < 0)
        return at;
    bool added;
    const int nameoff = find_or_add_string(fdt, name, namelen, &added);
    if (nameoff < 0)
        return nameoff;
    const int err = splice_struct(fdt, at, 0, kPropHeaderSize + align4((uint32_t)len));
    if (err) {
        if (added)
            add_to_field(fdt, FDT_HDR_SIZE_DT_STRINGS, -(namelen + 1));
        return err;
    }
    uint8_t *p = bytes(fdt) + fdt_off_dt_struct(fdt) + at;
    fdt32_st(p, FDT_PROP);
    fdt32_st(p + 4, (uint32_t)len);
    fdt32_st(p + 8, (uint32_t)nameoff);
    *prop = at;
    return 0;
}

static int resize_property(void *fdt, int nodeoffset, const char *name, int namelen, int len,
                           int *prop)
{
    int oldlen;
    const int at = find_property(fdt, nodeoffset, name, namelen, &oldlen);
    if (at < 0)
        return at;
    const int err = splice_struct(fdt, at + (int)kPropHeaderSize, align4((uint32_t)oldlen),
                                  align4((uint32_t)len));
    if (err)
        return err;
    fdt32_st(bytes(fdt) + fdt_off_dt_struct(fdt) + at + 4, (uint32_t)len);
    *prop = at;
    return 0;
}

// Moves the three blocks of `from` to `to`, back to back after the header, and records them
// in `to`'s header. The moves go in block order, so `to` may be `from`.
static void pack_blocks(const void *from, void *to, uint64_t rsv_size, uint64_t struct_size)
{
    const uint32_t strings_size = fdt_size_dt_strings(from);
    const uint64_t rsv_at = FDT_V17_SIZE;
    const uint64_t struct_at = rsv_at + rsv_size;
    const uint64_t strings_at = struct_at + struct_size;
    memmove(bytes(to) + rsv_at, bytes(from) + fdt_off_mem_rsvmap(from), (size_t)rsv_size);
    fdt_header_set(to, FDT_HDR_OFF_MEM_RSVMAP, (uint32_t)rsv_at);
    memmove(bytes(to) + struct_at, bytes(from) + fdt_off_dt_struct(from), (size_t)struct_size);
    fdt_header_set(to, FDT_HDR_OFF_DT_STRUCT, (uint32_t)struct_at);
    fdt_header_set(to, FDT_HDR_SIZE_DT_STRUCT, (uint32_t)struct_size);
    memmove(bytes(to) + strings_at, bytes(from) + fdt_off_dt_strings(from), strings_size);
    fdt_header_set(to, FDT_HDR_OFF_DT_STRINGS, (uint32_t)strings_at);
    fdt_header_set(to, FDT_HDR_SIZE_DT_STRINGS, strings_size);
}

// Bytes of the reservation map including its terminator, or an error.
static int64_t rsv_map_size(const void *fdt)
{
    const int n = count_mem_rsv(fdt);
    return n < 0 ? n : ((int64_t)n + 1) * FDT_RESERVE_ENTRY_SIZE;
}

}  // namespace kovra::fdt_detail

using namespace kovra::fdt_detail;

extern "C" {

int fdt_open_into(const void *fdt, void *buf, int bufsize)
{
    const int err = check_header(fdt);
    if (err)
        return err;
    if (bufsize < 0)
        return -FDT_ERR_NOSPACE;
    const int64_t rsv_size = rsv_map_size(fdt);
    if (rsv_size < 0)
        return (int)rsv_size;
    uint64_t struct_size = fdt_size_dt_struct(fdt);
    if (fdt_version(fdt) < 17) {
        // Version 16 does not record the structure's size: it runs through FDT_END.
        int next = 0;
        while (read_tag(fdt, next, &next) != FDT_END) {
        }
        if (next < 0)
            return next;
        struct_size = (uint32_t)next;
    }
    const uint32_t total = fdt_totalsize(fdt);
    if (!blocks_misordered(fdt, (uint64_t)rsv_size, struct_size)) {
        if (total > (uint32_t)bufsize)
            return -FDT_ERR_NOSPACE;
        memmove(buf, fdt, total);
        fdt_header_set(buf, FDT_HDR_VERSION, 17);
        fdt_header_set(buf, FDT_HDR_SIZE_DT_STRUCT, (uint32_t)struct_size);
        fdt_header_set(buf, FDT_HDR_TOTALSIZE, (uint32_t)bufsize);
        return 0;
    }
    // Rebuild in block order: at the start of the buffer, or behind the old tree when
    // that would overwrite it before it is read.
    const uint64_t newsize =
        FDT_V17_SIZE + (uint64_t)rsv_size + struct_size + fdt_size_dt_strings(fdt);
    if (newsize > (uint32_t)bufsize)
        return -FDT_ERR_NOSPACE;
    const uintptr_t old_start = reinterpret_cast<uintptr_t>(fdt);
    const uintptr_t old_end = old_start + total;
    const uintptr_t buf_start = reinterpret_cast<uintptr_t>(buf);
    uint8_t *tmp = bytes(buf);
    if (buf_start + newsize > old_start && buf_start < old_end) {
        if (old_end + newsize > buf_start + (uint32_t)bufsize)
            return -FDT_ERR_NOSPACE;
        tmp = bytes(buf) + (old_end - buf_start);
    }
    const uint32_t boot_cpuid = fdt_boot_cpuid_phys(fdt);
    pack_blocks(fdt, tmp, (uint64_t)rsv_size, struct_size);
    memmove(buf, tmp, (size_t)newsize);
    fdt_header_set(buf, FDT_HDR_MAGIC, FDT_MAGIC);
    fdt_header_set(buf, FDT_HDR_TOTALSIZE, (uint32_t)bufsize);
    fdt_header_set(buf, FDT_HDR_VERSION, 17);
    fdt_header_set(buf, FDT_HDR_LAST_COMP_VERSION, FDT_LAST_COMPATIBLE_VERSION);
    fdt_header_set(buf, FDT_HDR_BOOT_CPUID_PHYS, boot_cpuid);
    return 0;
}

int fdt_create_empty_tree(void *buf, int bufsize)
{
    if (bufsize < (int)kEmptyTreeSize)
        return -FDT_ERR_NOSPACE;
    memset(buf, 0, (size_t)bufsize);
    constexpr uint32_t rsv_at = kEmptyRsvAt;
    constexpr uint32_t struct_at = rsv_at + FDT_RESERVE_ENTRY_SIZE;
    constexpr uint32_t struct_size = 4 * FDT_TAGSIZE;  // BEGIN_NODE, "" padded, END_NODE, END
    fdt_header_set(buf, FDT_HDR_MAGIC, FDT_MAGIC);
    fdt_header_set(buf, FDT_HDR_TOTALSIZE, (uint32_t)bufsize);
    fdt_header_set(buf, FDT_HDR_OFF_DT_STRUCT, struct_at);
    fdt_header_set(buf, FDT_HDR_OFF_DT_STRINGS, struct_at + struct_size);
    fdt_header_set(buf, FDT_HDR_OFF_MEM_RSVMAP, rsv_at);
    fdt_header_set(buf, FDT_HDR_VERSION, 17);
    fdt_header_set(buf, FDT_HDR_LAST_COMP_VERSION, FDT_LAST_COMPATIBLE_VERSION);
    fdt_header_set(buf, FDT_HDR_SIZE_DT_STRUCT, struct_size);
    uint8_t *s = bytes(buf) + struct_at;
    fdt32_st(s, FDT_BEGIN_NODE);
    fdt32_st(s + 8, FDT_END_NODE);
    fdt32_st(s + 12, FDT_END);
    return 0;
}

int fdt_add_subnode(void *fdt, int parentoffset, const char *name)
{
    const int namelen = (int)string_length(name);
    const int err = check_writable(fdt);
    if (err)
        return err;
    int offset = subnode_offset(fdt, parentoffset, name, namelen);
    if (offset >= 0)
        return -FDT_ERR_EXISTS;
    if (offset != -FDT_ERR_NOTFOUND)
        return offset;
    // The new node goes after the parent's properties, before its first child.
    int next;
    if (read_tag(fdt, parentoffset, &next) != FDT_BEGIN_NODE)
        return -FDT_ERR_INTERNAL;
    uint32_t tag;
    do {
        offset = next;
        tag = read_tag(fdt, offset, &next);
    } while (tag == FDT_PROP || tag == FDT_NOP);
    const uint64_t name_space = align4((uint64_t)namelen + 1);
    const uint64_t node_size = FDT_TAGSIZE + name_space + FDT_TAGSIZE;
    const int splice_err = splice_struct(fdt, offset, 0, node_size);
    if (splice_err)
        return splice_err;
    uint8_t *p = bytes(fdt) + fdt_off_dt_struct(fdt) + offset;
    fdt32_st(p, FDT_BEGIN_NODE);
    memset(p + FDT_TAGSIZE, 0, (size_t)name_space);
    memcpy(p + FDT_TAGSIZE, name, (size_t)namelen);
    fdt32_st(p + FDT_TAGSIZE + name_space, FDT_END_NODE);
    return offset;
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len)
{
    if (len < 0)
        return -FDT_ERR_BADVALUE;
    int err = check_writable(fdt);
    if (err)
        return err;
    const int namelen = (int)string_length(name);
    int prop = 0;
    err = resize_property(fdt, nodeoffset, name, namelen, len, &prop);
    if (err == -FDT_ERR_NOTFOUND)
        err = add_property(fdt, nodeoffset, name, namelen, len, &prop);
    if (err)
        return err;
    if (len)
        memmove(bytes(fdt) + fdt_off_dt_struct(fdt) + prop + kPropHeaderSize, val, (size_t)len);
    return 0;
}

int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len)
{
    const int err = check_header(fdt);
    if (err)
        return err;
    int proplen;
    const int prop = find_property(fdt, nodeoffset, name, (int)string_length(name), &proplen);
    if (prop < 0)
        return prop;
    if (proplen != len)
        return -FDT_ERR_NOSPACE;
    memmove(bytes(fdt) + fdt_off_dt_struct(fdt) + prop + kPropHeaderSize, val, (size_t)len);
    return 0;
}

int fdt_del_mem_rsv(void *fdt, int n)
{
    int err = check_writable(fdt);
    if (err)
        return err;
    if (n < 0 || n >= count_mem_rsv(fdt))
        return -FDT_ERR_NOTFOUND;
    err = splice(fdt, fdt_off_mem_rsvmap(fdt) + (uint64_t)n * FDT_RESERVE_ENTRY_SIZE,
                 FDT_RESERVE_ENTRY_SIZE, 0);
    if (err)
        return err;
    add_to_field(fdt, FDT_HDR_OFF_DT_STRUCT, -(int64_t)FDT_RESERVE_ENTRY_SIZE);
    add_to_field(fdt, FDT_HDR_OFF_DT_STRINGS, -(int64_t)FDT_RESERVE_ENTRY_SIZE);
    return 0;
}

int fdt_pack(void *fdt)
{
    const int err = check_writable(fdt);
    if (err)
        return err;
    const int64_t rsv_size = rsv_map_size(fdt);
    if (rsv_size < 0)
        return (int)rsv_size;
    // A reservation map that runs into the structure block would be packed past the end of
    // the blob.
    if (blocks_misordered(fdt, (uint64_t)rsv_size, fdt_size_dt_struct(fdt)))
        return -FDT_ERR_BADLAYOUT;
    pack_blocks(fdt, fdt, (uint64_t)rsv_size, fdt_size_dt_struct(fdt));
    fdt_header_set(fdt, FDT_HDR_TOTALSIZE, (uint32_t)data_end(fdt));
    return 0;
}

}  // extern "C"
