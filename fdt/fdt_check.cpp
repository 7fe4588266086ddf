// The full check of a tree that comes from outside (a file, the firmware): one forward walk
// over every token, so that later reads and edits, which trust the structure's nesting and
// names, meet no surprise. Linear in the tree's size; no recursion.
#include "fdt/fdt_structure.h"

using namespace kovra::fdt_detail;

namespace {

// The bytes the check reads before the header vouches for anything: magic and total size.
constexpr size_t kMagicAndTotalSize = 8;

bool property_name_ok(const void *fdt, int offset)
{
    uint64_t len = 0;
    return string_at(fdt, fdt32_ld(struct_at(fdt, (uint32_t)offset + 8)), &len) != nullptr;
}

int check_structure(const void *fdt)
{
    uint32_t depth = 0;
    bool root_closed = false;
    int next = 0;
    for (;;) {
        const int offset = next;
        const uint32_t tag = read_tag(fdt, offset, &next);
        if (next < 0)
            return next;
        switch (tag) {
        case FDT_NOP:
            break;
        case FDT_BEGIN_NODE:
            if (root_closed)
                return -FDT_ERR_BADSTRUCTURE;  // a second root
            if (depth == 0 && *struct_at(fdt, (uint32_t)offset + FDT_TAGSIZE) != '\0')
                return -FDT_ERR_BADSTRUCTURE;  // the root has no name
            ++depth;
            break;
        case FDT_END_NODE:
            if (depth == 0)
                return -FDT_ERR_BADSTRUCTURE;
            if (--depth == 0)
                root_closed = true;
            break;
        case FDT_PROP:
            if (depth == 0 || !property_name_ok(fdt, offset))
                return -FDT_ERR_BADSTRUCTURE;
            break;
        case FDT_END:
            return root_closed ? 0 : -FDT_ERR_BADSTRUCTURE;
        default:
            return -FDT_ERR_INTERNAL;  // read_tag reports unknown tokens itself
        }
    }
}

}  // namespace

extern "C" int fdt_check_full(const void *fdt, size_t bufsize)
{
    if (bufsize < kMagicAndTotalSize)
        return -FDT_ERR_TRUNCATED;
    // The rest of the header is read only inside the caller's buffer.
    if (fdt_magic(fdt) == FDT_MAGIC && fdt_totalsize(fdt) > bufsize)
        return -FDT_ERR_TRUNCATED;
    int err = check_header(fdt);
    if (err)
        return err;
    err = count_mem_rsv(fdt);
    if (err < 0)
        return err;
    return check_structure(fdt);
}
