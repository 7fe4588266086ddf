// The libfdt side of the comparisons: thin forwarding, nothing else.
#include "tests/fdt/oracle.h"

#include <libfdt.h>

namespace kovra::oracle {

// Passes each call straight to the libfdt function of the matching name and hands its result back,
// so offsets, negative error codes and pointers into the caller's tree reach the tests unaltered.
// The wrappers keep no state; property_name is the one that reshapes a result. The editing calls
// work directly on the caller's buffer, which must stay the same one from one step to the next.
int check_header(const void *fdt) { return fdt_check_header(fdt); }
int check_full(const void *fdt, size_t bufsize) { return fdt_check_full(fdt, bufsize); }
int next_node(const void *fdt, int offset, int *depth) { return fdt_next_node(fdt, offset, depth); }
int first_property_offset(const void *fdt, int node)
{
    return fdt_first_property_offset(fdt, node);
}
int next_property_offset(const void *fdt, int offset)
{
    return fdt_next_property_offset(fdt, offset);
}
const char *property_name(const void *fdt, int offset)
{
    const char *name = nullptr;
    // The returned value pointer serves only as the success flag here. The name points into the
    // tree's strings block, so it lasts only while the tree is neither freed nor edited.
    return fdt_getprop_by_offset(fdt, offset, &name, nullptr) ? name : nullptr;
}
const char *get_name(const void *fdt, int node, int *lenp) { return fdt_get_name(fdt, node, lenp); }
int subnode_offset(const void *fdt, int parent, const char *name)
{
    return fdt_subnode_offset(fdt, parent, name);
}
int path_offset(const void *fdt, const char *path) { return fdt_path_offset(fdt, path); }
const void *getprop(const void *fdt, int node, const char *name, int *lenp)
{
    return fdt_getprop(fdt, node, name, lenp);
}
int num_mem_rsv(const void *fdt) { return fdt_num_mem_rsv(fdt); }

int open_into(const void *fdt, void *buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int create_empty_tree(void *buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }
int add_subnode(void *fdt, int parent, const char *name)
{
    return fdt_add_subnode(fdt, parent, name);
}
int setprop(void *fdt, int node, const char *name, const void *val, int len)
{
    return fdt_setprop(fdt, node, name, val, len);
}
int setprop_inplace(void *fdt, int node, const char *name, const void *val, int len)
{
    return fdt_setprop_inplace(fdt, node, name, val, len);
}
int del_mem_rsv(void *fdt, int n) { return fdt_del_mem_rsv(fdt, n); }
int pack(void *fdt) { return fdt_pack(fdt); }

}  // namespace kovra::oracle
