// Debian's libfdt, the reference the device-tree tests compare with. Kept behind plain
// functions so that <libfdt.h> stays in its own translation unit, away from "fdt/fdt.h".
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra::oracle {

int check_header(const void *fdt);
int check_full(const void *fdt, size_t bufsize);
int next_node(const void *fdt, int offset, int *depth);
int first_property_offset(const void *fdt, int nodeoffset);
int next_property_offset(const void *fdt, int offset);
// The name of the property at `offset` (null on error).
const char *property_name(const void *fdt, int offset);
const char *get_name(const void *fdt, int nodeoffset, int *lenp);
int subnode_offset(const void *fdt, int parentoffset, const char *name);
int path_offset(const void *fdt, const char *path);
const void *getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
int num_mem_rsv(const void *fdt);

int open_into(const void *fdt, void *buf, int bufsize);
int create_empty_tree(void *buf, int bufsize);
int add_subnode(void *fdt, int parentoffset, const char *name);
int setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int del_mem_rsv(void *fdt, int n);
int pack(void *fdt);

}  // namespace kovra::oracle
