// Everything the device-tree library takes from the program it is built into: fixed-width
// types, byte order, the block-copy routines and the link names of its functions.
//
// Link-name seam: callers always write fdt_* and include "fdt/fdt.h". In the boot image the
// functions link under those names. In host builds (KOVRA_HOST) the macros below give them
// the names kovra_fdt_*, so a test binary can hold this library and Debian's libfdt side by
// side; the libfdt oracle is then used from its own translation unit, which includes
// <libfdt.h> and never this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/string_routines.h"  // memcpy, memmove, memset

#if defined(KOVRA_HOST)
#define fdt_check_header           kovra_fdt_check_header
#define fdt_check_full             kovra_fdt_check_full
#define fdt_next_tag               kovra_fdt_next_tag
#define fdt_next_node              kovra_fdt_next_node
#define fdt_first_property_offset  kovra_fdt_first_property_offset
#define fdt_next_property_offset   kovra_fdt_next_property_offset
#define fdt_get_name               kovra_fdt_get_name
#define fdt_subnode_offset         kovra_fdt_subnode_offset
#define fdt_subnode_offset_namelen kovra_fdt_subnode_offset_namelen
#define fdt_path_offset            kovra_fdt_path_offset
#define fdt_path_offset_namelen    kovra_fdt_path_offset_namelen
#define fdt_getprop                kovra_fdt_getprop
#define fdt_getprop_namelen        kovra_fdt_getprop_namelen
#define fdt_num_mem_rsv            kovra_fdt_num_mem_rsv
#define fdt_open_into              kovra_fdt_open_into
#define fdt_create_empty_tree      kovra_fdt_create_empty_tree
#define fdt_add_subnode            kovra_fdt_add_subnode
#define fdt_setprop                kovra_fdt_setprop
#define fdt_setprop_inplace        kovra_fdt_setprop_inplace
#define fdt_del_mem_rsv            kovra_fdt_del_mem_rsv
#define fdt_pack                   kovra_fdt_pack
#endif

// Byte order of the values a tree holds: big-endian, whatever the processor.
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

static inline constexpr uint32_t fdt32_to_cpu(fdt32_t x)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return x;
#else
    return __builtin_bswap32(x);
#endif
}
static inline constexpr fdt32_t cpu_to_fdt32(uint32_t x) { return fdt32_to_cpu(x); }

static inline constexpr uint64_t fdt64_to_cpu(fdt64_t x)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return x;
#else
    return __builtin_bswap64(x);
#endif
}
static inline constexpr fdt64_t cpu_to_fdt64(uint64_t x) { return fdt64_to_cpu(x); }
