// Runs dtc and QEMU for the tree fixtures, in a private temporary directory.
#include "tests/fdt/tree_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kovra::test {
namespace {

// Makes device trees by running dtc and qemu-system-arm through the shell and reading back the
// files they write. Each public function that starts a tool makes its own temporary directory,
// loads the result into memory and then removes the directory, so returned blobs depend on no
// file. Failures are reported to the running test by the functions that build trees, while
// dtc_accepts just returns its verdict. The source generator touches no files and depends only on
// its arguments.
std::string temp_dir()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kovra-fdt-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir ? dir : "";
}

Blob read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty, which callers use as the sign of failure.
    std::ifstream in(path, std::ios::binary);
    return Blob(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), (std::streamsize)size);
}

int run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

Blob compile_dts_file(const std::string &path, const std::string &extra_args)
{
    const std::string dir = temp_dir();
    const std::string out = dir + "/tree.dtb";
    const int rc = run("dtc -q -I dts -O dtb " + extra_args + " -o " + out + " " + path);
    EXPECT_EQ(rc, 0) << "dtc rejected " << path;
    // The file has to be read before its directory is removed.
    Blob blob = rc == 0 ? read_file(out) : Blob{};
    run("rm -rf " + dir);
    return blob;
}

Blob compile_dts(const std::string &source, const std::string &extra_args)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/tree.dts";
    write_file(in, source.data(), source.size());
    Blob blob = compile_dts_file(in, extra_args);
    // The inner call has already failed the test but names only a temporary path, so the source
    // text is added here.
    if (blob.empty())
        ADD_FAILURE() << "source:\n" << source;
    run("rm -rf " + dir);
    return blob;
}

Blob qemu_virt_tree(unsigned memory_mib)
{
    const std::string dir = temp_dir();
    const std::string out = dir + "/virt.dtb";
    // With dumpdtb QEMU writes the tree and exits without running a guest. Success is judged by
    // the file; the status only goes into the message.
    const int rc = run("qemu-system-arm -M virt,dumpdtb=" + out + " -m " +
                       std::to_string(memory_mib) + " -display none -nodefaults");
    Blob blob = read_file(out);
    EXPECT_FALSE(blob.empty()) << "qemu-system-arm wrote no tree (status " << rc << ")";
    run("rm -rf " + dir);
    return blob;
}

bool dtc_accepts(const Blob &blob)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/tree.dtb";
    write_file(in, blob.data(), blob.size());
    const int rc = run("dtc -q -I dtb -O dts -o /dev/null " + in);
    run("rm -rf " + dir);
    return rc == 0;
}

std::string generated_tree_source(unsigned nodes, uint32_t seed)
{
    uint32_t state = seed;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // Drops the lowest bits, which repeat quickly in such a generator; the very lowest simply
        // alternates. With seed 1 the first state is 1103527590 and the result 4310654, which is
        // even, so node0 gets no unit address.
        return state >> 8;
    };
    static const char *const kNames[] = {
        "compatible", "reg", "status",        "interrupts",
        "clocks",     "x",   "linux,phandle", "a-very-long-property-name"};
    std::ostringstream s;
    s << "/dts-v1/;\n/memreserve/ 0x10000000 0x1000;\n/ {\n#address-cells = <1>;\n#size-cells = "
         "<1>;\n";
    unsigned depth = 1;
    for (unsigned n = 0; n < nodes; ++n) {
        s << "node" << n;
        if (next() % 2)
            s << "@" << std::hex << n << std::dec;
        s << " {\n";
        ++depth;
        // Properties are written right after the node opens, since dtc wants them before any child
        // node.
        const unsigned props = next() % 6;
        for (unsigned p = 0; p < props; ++p) {
            // The index keeps names distinct within a node: "reg" drawn twice gives, say, reg0 and
            // reg3.
            s << kNames[next() % 8] << p;
            switch (next() % 4) {
            case 0:
                s << ";\n";
                break;
            case 1:
                s << " = \"str" << next() % 1000 << "\";\n";
                break;
            case 2: {
                s << " = <";
                for (unsigned c = next() % 5; c; --c)
                    s << " 0x" << std::hex << next() << std::dec;
                s << ">;\n";
                break;
            }
            default: {
                s << " = [";
                // Gives 0 to 10 bytes, so many values have a length that is not a multiple of four
                // and need padding in the blob.
                for (unsigned b = next() % 11; b; --b)
                    s << " "
                      << "0123456789abcdef"[next() % 16] << "0123456789abcdef"[next() % 16];
                s << "];\n";
                break;
            }
            }
        }
        // Close some levels now and then, keep nesting bounded.
        for (unsigned close = next() % 3; close && depth > 1; --close, --depth)
            s << "};\n";
        // Each node adds one level, so closing one here is enough to keep the depth, root
        // included, at 6 or less.
        if (depth > 6) {
            s << "};\n";
            --depth;
        }
    }
    // Closes what is still open down to the root, whose own brace follows.
    for (; depth > 1; --depth)
        s << "};\n";
    s << "};\n";
    return s.str();
}

}  // namespace kovra::test
