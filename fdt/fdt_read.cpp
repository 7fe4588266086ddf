// Read side of the device-tree library: header check, token walk, node and property lookup,
// memory-reservation count. Every access is checked against the header's bounds, and every
// walk moves forward by at least one token, so a damaged tree ends in an error.
#include "fdt/fdt_structure.h"

namespace kovra::fdt_detail {

// Has no bound of its own, so the caller must know that a NUL is there; for node names read_tag
// has already found it.
size_t string_length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

bool bytes_equal(const void *a, const void *b, size_t n)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

// The sum is taken in 64 bits, so a huge offset or size cannot wrap back into range. A size of 0
// checks just where the block starts.
static bool block_inside(uint32_t header_size, uint32_t total, uint32_t offset, uint64_t size)
{
    return offset >= header_size && offset + size <= total;
}

int check_header(const void *fdt)
{
    if (reinterpret_cast<uintptr_t>(fdt) & 7)
        return -FDT_ERR_ALIGNMENT;
    if (fdt_magic(fdt) != FDT_MAGIC)
        return -FDT_ERR_BADMAGIC;
    // The magic vouches for the total size beside it; the rest of the header is read only
    // once the total size says it is there.
    const uint32_t total = fdt_totalsize(fdt);
    // The lower limit makes the version fields below readable. The upper one lets an offset inside
    // the blob fit an int, whose negative values are kept for errors.
    if (total < kHeaderSizeV16 || total > kIntMax)
        return -FDT_ERR_TRUNCATED;
    const uint32_t version = fdt_version(fdt);
    const uint32_t last_comp = fdt_last_comp_version(fdt);
    // A tree newer than this library still passes if its last compatible version is one the
    // library supports.
    if (version < FDT_FIRST_SUPPORTED_VERSION || last_comp > FDT_LAST_SUPPORTED_VERSION ||
        version < last_comp)
        return -FDT_ERR_BADVERSION;
    // Version 17 adds the structure size to the end of the header. A version 17 tree of 36 bytes
    // is therefore refused here, before that field is read.
    const uint32_t header_size = version >= 17 ? FDT_V17_SIZE : kHeaderSizeV16;
    if (total < header_size)
        return -FDT_ERR_TRUNCATED;
    // The map has no recorded size, so just its start is checked; count_mem_rsv checks each entry
    // against the total size as it goes.
    if (!block_inside(header_size, total, fdt_off_mem_rsvmap(fdt), 0))
        return -FDT_ERR_TRUNCATED;
    const uint64_t struct_size = version >= 17 ? fdt_size_dt_struct(fdt) : 0;
    if (!block_inside(header_size, total, fdt_off_dt_struct(fdt), struct_size))
        return -FDT_ERR_TRUNCATED;
    if (!block_inside(header_size, total, fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt)))
        return -FDT_ERR_TRUNCATED;
    return 0;
}

// The sums are 64-bit, so an offset and length taken from 32-bit fields cannot wrap past these
// tests.
bool struct_range_ok(const void *fdt, uint64_t offset, uint64_t len)
{
    const uint64_t end = offset + len;
    if (fdt_off_dt_struct(fdt) + end > fdt_totalsize(fdt))
        return false;
    return fdt_version(fdt) < 17 || end <= fdt_size_dt_struct(fdt);
}

// Failure is FDT_END with a negative *nextoffset, while a real end token leaves it positive.
// Callers that meet FDT_END must look at *nextoffset to tell the two apart. The error is preset:
// truncated until the tag has been read, bad structure after that.
uint32_t read_tag(const void *fdt, int offset, int *nextoffset)
{
    *nextoffset = -FDT_ERR_TRUNCATED;
    if (offset < 0 || !struct_range_ok(fdt, (uint32_t)offset, FDT_TAGSIZE))
        return FDT_END;
    const uint32_t tag = fdt32_ld(struct_at(fdt, (uint32_t)offset));
    *nextoffset = -FDT_ERR_BADSTRUCTURE;
    uint64_t end = (uint32_t)offset + FDT_TAGSIZE;
    switch (tag) {
    case FDT_BEGIN_NODE:
        // The name runs to its NUL, which must lie inside the block.
        for (;;) {
            if (!struct_range_ok(fdt, end, 1))
                return FDT_END;
            if (*struct_at(fdt, end++) == '\0')
                break;
        }
        break;
    case FDT_PROP:
        if (!struct_range_ok(fdt, end, 4))
            return FDT_END;
        // The length comes from the tree, hence the 64-bit sum: 0xffffffff would wrap in 32 bits
        // and move the walk backwards. For a property at 16 with 5 value bytes, end is 16 + 12 + 5
        // = 33 and the next token is at 36.
        end = (uint32_t)offset + kPropHeaderSize + (uint64_t)fdt32_ld(struct_at(fdt, end));
        break;
    case FDT_END_NODE:
    case FDT_NOP:
    case FDT_END:
        break;
    default:
        return FDT_END;
    }
    // Covers the whole token, including a property's name offset and value, which were not checked
    // above. The padding is left out, so the next offset may lie past the block; reading a token
    // there then fails.
    if (!struct_range_ok(fdt, (uint32_t)offset, end - (uint32_t)offset))
        return FDT_END;
    const uint64_t next = align4(end);
    if (next > kIntMax)
        return FDT_END;
    *nextoffset = (int)next;
    return tag;
}

// When read_tag fails it returns FDT_END, which differs from both tokens asked for here, so
// failures of all kinds become BADOFFSET and a match always has a valid next offset.
static int check_token_offset(const void *fdt, int offset, uint32_t want)
{
    int next;
    if (offset < 0 || (offset & 3) != 0 || read_tag(fdt, offset, &next) != want)
        return -FDT_ERR_BADOFFSET;
    return next;
}

int check_node_offset(const void *fdt, int offset)
{
    return check_token_offset(fdt, offset, FDT_BEGIN_NODE);
}

int check_prop_offset(const void *fdt, int offset)
{
    return check_token_offset(fdt, offset, FDT_PROP);
}

// Starting from a node, the walk begins behind its BEGIN_NODE, so with *depth at 0 its children
// are reported at 1 and grandchildren at 2. *depth is changed in place and is meant to be carried
// from call to call.
int next_node(const void *fdt, int offset, int *depth)
{
    int next = 0;  // any negative offset starts at the root
    if (offset >= 0) {
        next = check_node_offset(fdt, offset);
        if (next < 0)
            return next;
    }
    uint32_t tag;
    do {
        offset = next;
        tag = read_tag(fdt, offset, &next);
        switch (tag) {
        case FDT_BEGIN_NODE:
            if (depth)
                ++*depth;
            break;
        case FDT_END_NODE:
            // The starting level has been closed. The value returned is the offset after that
            // END_NODE, not a node, so callers must test for a negative depth before using it.
            if (depth && --*depth < 0)
                return next;
            break;
        case FDT_END:
            // A clean end of the block, or running out of it while walking every depth,
            // is the end of the walk; damage is reported.
            if (next >= 0 || (next == -FDT_ERR_TRUNCATED && !depth))
                return -FDT_ERR_NOTFOUND;
            return next;
        default:
            break;
        }
    } while (tag != FDT_BEGIN_NODE);
    return offset;
}

// The first PROP token at or after `offset`, skipping NOPs.
static int scan_properties(const void *fdt, int offset)
{
    for (;;) {
        int next;
        const uint32_t tag = read_tag(fdt, offset, &next);
        if (tag == FDT_PROP)
            return offset;
        // A node's properties must be followed by a child or by END_NODE, so even a well-formed
        // FDT_END is damage here.
        if (tag == FDT_END)
            return next < 0 ? next : -FDT_ERR_BADSTRUCTURE;
        // Properties come before child nodes, so the first BEGIN_NODE or END_NODE ends the list.
        if (tag != FDT_NOP)
            return -FDT_ERR_NOTFOUND;
        offset = next;
    }
}

int first_property(const void *fdt, int nodeoffset)
{
    const int next = check_node_offset(fdt, nodeoffset);
    return next < 0 ? next : scan_properties(fdt, next);
}

int next_property(const void *fdt, int offset)
{
    const int next = check_prop_offset(fdt, offset);
    return next < 0 ? next : scan_properties(fdt, next);
}

const char *string_at(const void *fdt, uint32_t nameoff, uint64_t *len)
{
    const uint64_t total = fdt_totalsize(fdt);
    const uint64_t start = (uint64_t)fdt_off_dt_strings(fdt) + nameoff;
    if (start >= total)
        return nullptr;
    uint64_t limit = total - start;
    if (fdt_version(fdt) >= 17) {
        const uint32_t size = fdt_size_dt_strings(fdt);
        // Must come before the subtraction below, which is unsigned and would wrap. With a size of
        // 20 and an offset of 15, the name and its NUL have 5 bytes.
        if (nameoff >= size)
            return nullptr;
        if (size - nameoff < limit)
            limit = size - nameoff;
    }
    const char *name = reinterpret_cast<const char *>(bytes(fdt) + start);
    uint64_t n = 0;
    while (n < limit && name[n] != '\0')
        ++n;
    if (n == limit)
        return nullptr;
    *len = n;
    return name;
}

// Compares a name in the strings block with s[0, len); a name that string_at refuses
// matches nothing.
static bool string_equals(const void *fdt, uint32_t nameoff, const char *s, int len)
{
    uint64_t n = 0;
    const char *name = string_at(fdt, nameoff, &n);
    // A negative len turns into a huge unsigned number and equals no name length, so bytes_equal
    // is not reached with it.
    return name != nullptr && n == (uint64_t)len && bytes_equal(name, s, (size_t)len);
}

// The first property with the name wins. When the loop runs out, offset holds the negative result
// of the scan: NOTFOUND at the end of the list, or the damage met on the way. *lenp is written on
// a match alone.
int find_property(const void *fdt, int nodeoffset, const char *name, int namelen, int *lenp)
{
    int offset;
    for (offset = first_property(fdt, nodeoffset); offset >= 0;
         offset = next_property(fdt, offset)) {
        const uint8_t *prop = struct_at(fdt, (uint32_t)offset);
        if (string_equals(fdt, fdt32_ld(prop + 8), name, namelen)) {
            *lenp = (int)fdt32_ld(prop + 4);
            return offset;
        }
    }
    return offset;
}

// A node name matches `name` exactly, or as "name@unit" when `name` has no unit address.
static bool node_name_matches(const void *fdt, int offset, const char *name, int namelen)
{
    const char *node = reinterpret_cast<const char *>(struct_at(fdt, (uint32_t)offset + 4));
    const size_t node_len = string_length(node);  // read_tag found its NUL in bounds
    const size_t n = (size_t)namelen;
    if (namelen < 0 || node_len < n || !bytes_equal(node, name, n))
        return false;
    if (node[n] == '\0')
        return true;
    if (node[n] != '@')
        return false;
    // A name that carries its own '@' must match in full. So "memory" finds "memory@40000000",
    // while "mem" has already failed above because the next character is 'o'.
    for (size_t i = 0; i < n; ++i)
        if (name[i] == '@')
            return false;
    return true;
}

// The first pass sees the parent itself at depth 0 and skips it; deeper descendants are walked
// over but not compared. A negative parentoffset comes straight back as the error, which lets
// lookups be chained.
int subnode_offset(const void *fdt, int parentoffset, const char *name, int namelen)
{
    int depth = 0;
    int offset = parentoffset;
    for (; offset >= 0 && depth >= 0; offset = next_node(fdt, offset, &depth))
        if (depth == 1 && node_name_matches(fdt, offset, name, namelen))
            return offset;
    return depth < 0 ? -FDT_ERR_NOTFOUND : offset;
}

// The first entry whose size is 0 ends the map, whatever its address, and is not counted.
int count_mem_rsv(const void *fdt)
{
    const uint64_t total = fdt_totalsize(fdt);
    const uint64_t start = fdt_off_mem_rsvmap(fdt);
    for (int n = 0;; ++n) {
        const uint64_t entry = start + (uint64_t)n * FDT_RESERVE_ENTRY_SIZE;
        if (entry + FDT_RESERVE_ENTRY_SIZE > total)
            return -FDT_ERR_TRUNCATED;
        if (fdt64_ld(bytes(fdt) + entry + 8) == 0)
            return n;
    }
}

}  // namespace kovra::fdt_detail

using namespace kovra::fdt_detail;

extern "C" {

int fdt_check_header(const void *fdt) { return check_header(fdt); }

uint32_t fdt_next_tag(const void *fdt, int offset, int *nextoffset)
{
    const int err = check_header(fdt);
    if (err) {
        *nextoffset = err;
        return FDT_END;
    }
    return read_tag(fdt, offset, nextoffset);
}

int fdt_next_node(const void *fdt, int offset, int *depth)
{
    const int err = check_header(fdt);
    return err ? err : next_node(fdt, offset, depth);
}

int fdt_first_property_offset(const void *fdt, int nodeoffset)
{
    const int err = check_header(fdt);
    return err ? err : first_property(fdt, nodeoffset);
}

int fdt_next_property_offset(const void *fdt, int offset)
{
    const int err = check_header(fdt);
    return err ? err : next_property(fdt, offset);
}

const char *fdt_get_name(const void *fdt, int nodeoffset, int *lenp)
{
    int err = check_header(fdt);
    if (!err)
        err = check_node_offset(fdt, nodeoffset);
    // On success err holds the positive offset after the name, so the test is for negative, not
    // for nonzero.
    if (err < 0) {
        if (lenp)
            *lenp = err;
        return nullptr;
    }
    const char *name = reinterpret_cast<const char *>(struct_at(fdt, (uint32_t)nodeoffset + 4));
    if (lenp)
        *lenp = (int)string_length(name);
    return name;
}

int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen)
{
    const int err = check_header(fdt);
    return err ? err : subnode_offset(fdt, parentoffset, name, namelen);
}

int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name)
{
    return fdt_subnode_offset_namelen(fdt, parentoffset, name, (int)string_length(name));
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp)
{
    int len = 0;
    int offset = check_header(fdt);
    if (!offset)
        offset = find_property(fdt, nodeoffset, name, namelen, &len);
    if (offset < 0) {
        if (lenp)
            *lenp = offset;
        return nullptr;
    }
    if (lenp)
        *lenp = len;
    // Points into the tree itself, so an edit that moves the blob's contents makes it stale. An
    // empty property still gives a non-null pointer with length 0; null means an error.
    return struct_at(fdt, (uint32_t)offset + kPropHeaderSize);
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp)
{
    return fdt_getprop_namelen(fdt, nodeoffset, name, (int)string_length(name), lenp);
}

static const char *find_slash(const char *p, const char *end)
{
    while (p < end && *p != '/')
        ++p;
    return p;
}

// Each component is looked up among the children of the node found before it, starting from offset
// 0 as the root. Repeated and trailing slashes are skipped, so "/soc//uart/" finds the same node
// as "/soc/uart", and "/" gives 0.
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen)
{
    const int err = check_header(fdt);
    if (err)
        return err;
    const char *end = path + namelen;
    const char *p = path;
    int offset = 0;
    if (*path != '/') {
        // The first component names an alias: a property of "/aliases" holding an absolute
        // path. An alias that is not an absolute, terminated path is refused rather than
        // followed, so that aliases cannot chain into a loop.
        const char *q = find_slash(p, end);
        // This path starts with a slash, so the nested call does not enter the alias branch again.
        const int aliases = fdt_path_offset(fdt, "/aliases");
        if (aliases < 0)
            return -FDT_ERR_BADPATH;
        int len;
        const char *target =
            static_cast<const char *>(fdt_getprop_namelen(fdt, aliases, p, (int)(q - p), &len));
        // The length is tested first because the two reads after it need at least one byte. The
        // closing NUL keeps the length scan in fdt_path_offset inside the property's value.
        if (!target || len < 1 || target[0] != '/' || target[len - 1] != '\0')
            return -FDT_ERR_BADPATH;
        // An error here needs no test: subnode_offset hands a negative parent back, and with no
        // components left the final return does.
        offset = fdt_path_offset(fdt, target);
        p = q;
    }
    while (p < end) {
        while (*p == '/') {
            ++p;
            if (p == end)
                return offset;
        }
        const char *q = find_slash(p, end);
        offset = subnode_offset(fdt, offset, p, (int)(q - p));
        if (offset < 0)
            return offset;
        p = q;
    }
    return offset;
}

int fdt_path_offset(const void *fdt, const char *path)
{
    return fdt_path_offset_namelen(fdt, path, (int)string_length(path));
}

int fdt_num_mem_rsv(const void *fdt)
{
    const int err = check_header(fdt);
    return err ? err : count_mem_rsv(fdt);
}

}  // extern "C"
