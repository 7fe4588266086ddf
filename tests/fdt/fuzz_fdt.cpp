// Arbitrary blobs through the read side and through fdt_open_into plus the edits, compared
// with libfdt wherever libfdt accepts the blob. Our library must never read or write outside
// the blob (the sanitizers watch) and must stop on every input.
#include "fdt/fdt.h"
#include "tests/fdt/oracle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace oracle = kovra::oracle;

void expect(bool ok, const char *what, long ours, long ref)
{
    if (ok)
        return;
    std::fprintf(stderr, "mismatch in %s: ours %ld, libfdt %ld\n", what, ours, ref);
    std::abort();
}
#define SAME(what, a, b)                                                                           \
    do {                                                                                           \
        const long a_ = (long)(a), b_ = (long)(b);                                                 \
        expect(a_ == b_, what, a_, b_);                                                            \
    } while (0)

void same_property(const void *t, int node, const char *name)
{
    int ol = 0, rl = 0;
    const void *o = fdt_getprop(t, node, name, &ol);
    const void *r = oracle::getprop(t, node, name, &rl);
    SAME("getprop pointer", (const char *)o - (const char *)t, (const char *)r - (const char *)t);
    SAME("getprop length", ol, rl);
}

void compare_read_side(const uint8_t *t)
{
    SAME("num_mem_rsv", fdt_num_mem_rsv(t), oracle::num_mem_rsv(t));
    std::vector<std::string> names;
    int od = 0, rd = 0;
    int o = fdt_next_node(t, -1, &od), r = oracle::next_node(t, -1, &rd);
    for (int steps = 0;; ++steps) {
        SAME("next_node", o, r);
        SAME("depth", od, rd);
        if (r < 0)
            break;
        int ol, rl;
        const char *on = fdt_get_name(t, r, &ol);
        const char *rn = oracle::get_name(t, r, &rl);
        SAME("get_name", on - (const char *)t, rn - (const char *)t);
        SAME("get_name length", ol, rl);
        if (rd >= 1 && rd < 64 && rn) {
            names.resize((size_t)rd);
            names.back() = rn;
            std::string path;
            for (size_t i = 1; i < names.size(); ++i)
                path += "/" + names[i];
            path = path.empty() ? "/" : path;
            SAME("path_offset", fdt_path_offset(t, path.c_str()),
                 oracle::path_offset(t, path.c_str()));
            SAME("subnode_offset", fdt_subnode_offset(t, r, "chosen"),
                 oracle::subnode_offset(t, r, "chosen"));
        }
        int op = fdt_first_property_offset(t, r), rp = oracle::first_property_offset(t, r);
        for (;;) {
            SAME("property offset", op, rp);
            if (rp < 0)
                break;
            if (const char *name = oracle::property_name(t, rp))
                same_property(t, r, name);
            op = fdt_next_property_offset(t, op);
            rp = oracle::next_property_offset(t, rp);
        }
        same_property(t, r, "reg");
        o = fdt_next_node(t, o, &od);
        r = oracle::next_node(t, r, &rd);
    }
    for (const char *path : {"/", "/chosen", "/memory", "/a/b", "//"})
        SAME(path, fdt_path_offset(t, path), oracle::path_offset(t, path));
}

// Both buffers must match after each step.
struct Pair {
    std::vector<uint8_t> ours, ref;
    void step(const char *what, int a, int b)
    {
        SAME(what, a, b);
        expect(ours == ref, what, 0, 1);
    }
};

void compare_write_side(const uint8_t *t, int extra, uint8_t knob)
{
    const int bufsize = (int)fdt_totalsize(t) + extra;
    Pair p{std::vector<uint8_t>((size_t)bufsize + 64, 0x5a),
           std::vector<uint8_t>((size_t)bufsize + 64, 0x5a)};
    uint8_t *a = p.ours.data(), *b = p.ref.data();
    p.step("open_into", fdt_open_into(t, a, bufsize), oracle::open_into(t, b, bufsize));
    if (fdt_check_header(a) != 0)
        return;
    for (int n = fdt_num_mem_rsv(a) - 1; n >= 0; --n)
        p.step("del_mem_rsv", fdt_del_mem_rsv(a, n), oracle::del_mem_rsv(b, n));
    int oc = fdt_subnode_offset(a, 0, "chosen"), rc = oracle::subnode_offset(b, 0, "chosen");
    SAME("chosen", oc, rc);
    if (oc < 0) {
        oc = fdt_add_subnode(a, 0, "chosen");
        rc = oracle::add_subnode(b, 0, "chosen");
        p.step("add_subnode", oc, rc);
    }
    const int odd = (knob & 0x3f) * 4;
    p.step("add_subnode odd", fdt_add_subnode(a, odd, "n@1"), oracle::add_subnode(b, odd, "n@1"));
    const char value[] = "console=ttyS0 root=/dev/ram0 a-longer-command-line";
    const int len = (knob >> 6) * 13 % (int)sizeof value;
    p.step("setprop new", fdt_setprop(a, oc, "bootargs", value, len),
           oracle::setprop(b, rc, "bootargs", value, len));
    p.step("setprop again", fdt_setprop(a, oc, "bootargs", value, 5),
           oracle::setprop(b, rc, "bootargs", value, 5));
    p.step("setprop reg", fdt_setprop(a, odd, "reg", value, 8),
           oracle::setprop(b, odd, "reg", value, 8));
    p.step("setprop root", fdt_setprop(a, 0, "#size-cells", value, 4),
           oracle::setprop(b, 0, "#size-cells", value, 4));
    oc = fdt_path_offset(a, "/chosen");
    rc = oracle::path_offset(b, "/chosen");
    p.step("setprop_inplace", fdt_setprop_inplace(a, oc, "bootargs", "abcde", 5),
           oracle::setprop_inplace(b, rc, "bootargs", "abcde", 5));
    p.step("setprop_inplace odd", fdt_setprop_inplace(a, odd, "reg", "12345678", 8),
           oracle::setprop_inplace(b, odd, "reg", "12345678", 8));
    p.step("pack", fdt_pack(a), oracle::pack(b));
}

// libfdt adds a property's length to its offset in 32 bits: a length near 4 GiB wraps
// around and libfdt takes the property for a short one (length -1, say). This library calls
// such a structure damaged. Any aligned word of the structure block may be reached as a
// token, so a blob with such a length anywhere there is not compared.
bool libfdt_would_wrap(const uint8_t *t)
{
    const uint32_t total = fdt_totalsize(t);
    for (uint64_t at = fdt_off_dt_struct(t); at + 8 <= total; at += 4)
        if (fdt32_ld(t + at) == FDT_PROP && fdt32_ld(t + at + 4) >= 0x80000000u)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8 || size > 0x10000)
        return 0;
    // The blob is exactly the bytes given; a larger total size in its header is cut to them,
    // so that every access beyond the blob is a sanitizer fault.
    std::vector<uint8_t> blob(data, data + size);
    if (fdt_totalsize(blob.data()) > size)
        fdt_header_set(blob.data(), FDT_HDR_TOTALSIZE, (uint32_t)size);
    const uint8_t *t = blob.data();
    const int ours = fdt_check_header(t);
    if (ours == 0) {
        // Exercise our read side even where libfdt cannot be asked safely.
        for (int o = fdt_next_node(t, -1, nullptr); o >= 0; o = fdt_next_node(t, o, nullptr))
            (void)fdt_getprop(t, o, "reg", nullptr);
    }
    if (size < FDT_V17_SIZE)
        return 0;  // libfdt reads a whole header before looking at its sizes
    const int ref = oracle::check_header(t);
    if (ref != 0) {
        expect(ours != 0, "check_header accepts what libfdt refuses", ours, ref);
        return 0;
    }
    if (ours != 0) {
        // The one kind of tree libfdt reads and this library refuses: versions before 16.
        expect(ours == -FDT_ERR_BADVERSION && fdt_version(t) < 16, "check_header", ours, ref);
        return 0;
    }
    if (libfdt_would_wrap(t))
        return 0;
    compare_read_side(t);
    // libfdt carries on with a reservation map that runs off the blob; this library stops.
    if (fdt_num_mem_rsv(t) < 0) {
        std::vector<uint8_t> buf(size + 64);
        SAME("open_into without a map end", fdt_open_into(t, buf.data(), (int)buf.size()),
             -FDT_ERR_TRUNCATED);
        return 0;
    }
    compare_write_side(t, 256 + data[size - 1], data[size - 2]);
    compare_write_side(t, 0, data[size - 3]);
    return 0;
}
