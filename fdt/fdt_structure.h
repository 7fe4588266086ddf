// Inside the device-tree library: header validation, bounded access to the structure and
// strings blocks, and the token reader that every walk is built on. Callers check the header
// first; these helpers then rely on the bounds it vouched for.
#pragma once

#include "fdt/fdt.h"

#if defined(KOVRA_TARGET)
#pragma GCC visibility push(hidden)
#endif

namespace kovra::fdt_detail {

inline constexpr uint32_t kHeaderSizeV16 = 36;
inline constexpr uint32_t kPropHeaderSize = 12;  // token, value length, name offset
inline constexpr uint32_t kIntMax = 0x7fffffff;

inline uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

inline const uint8_t *bytes(const void *fdt) { return static_cast<const uint8_t *>(fdt); }
inline uint8_t *bytes(void *fdt) { return static_cast<uint8_t *>(fdt); }
inline const uint8_t *struct_at(const void *fdt, uint64_t offset)
{
    return bytes(fdt) + fdt_off_dt_struct(fdt) + offset;
}

// 0, or the negative error that fdt_check_header reports.
int check_header(const void *fdt);
// True when [offset, offset + len) of the structure block lies inside the blob and inside
// the block's size (version 17 records it; version 16 is bounded by the total size only).
bool struct_range_ok(const void *fdt, uint64_t offset, uint64_t len);
// fdt_next_tag for a tree whose header has been checked.
uint32_t read_tag(const void *fdt, int offset, int *nextoffset);
// The offset after the BEGIN_NODE token at `offset` (name included), or -FDT_ERR_BADOFFSET.
int check_node_offset(const void *fdt, int offset);
int check_prop_offset(const void *fdt, int offset);
int next_node(const void *fdt, int offset, int *depth);
int first_property(const void *fdt, int nodeoffset);
int next_property(const void *fdt, int offset);
// The PROP token of the named property of a node, *lenp its value length; or an error.
int find_property(const void *fdt, int nodeoffset, const char *name, int namelen, int *lenp);
int subnode_offset(const void *fdt, int parentoffset, const char *name, int namelen);
int count_mem_rsv(const void *fdt);
// The name at `nameoff` of the strings block, *len its length; null when the offset lies
// outside the block or the name has no NUL inside it.
const char *string_at(const void *fdt, uint32_t nameoff, uint64_t *len);

size_t string_length(const char *s);
bool bytes_equal(const void *a, const void *b, size_t n);

}  // namespace kovra::fdt_detail

#if defined(KOVRA_TARGET)
#pragma GCC visibility pop
#endif
