// Writes the fuzzer's seed streams (small, valid, covering the layouts the decoder knows)
// into the directory given; run by the build, nothing is committed. Small dictionaries
// keep the liblzma side of each fuzz run cheap.
#include <stdio.h>

#include <string>

#include "xz_harness.h"

using namespace xz_test;

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    int n = 0;
    auto put = [&](const bytes &b) {
        std::string path = dir + "/seed-" + std::to_string(n++) + ".xz";
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size())
            return false;
        return fclose(f) == 0;
    };
    const bytes text = text_like(700, 1), code = arm_code(2048), mix = mixed(3000, 2);
    bool ok =
        put(encode(bytes(), settings{.dict_size = 1 << 16})) &&
        put(encode(text, settings{.preset = 0, .dict_size = 1 << 16})) &&
        put(encode(code, settings{.dict_size = 1 << 16, .arm = true})) &&
        put(encode(mix, settings{.preset = 1,
                                 .dict_size = 1 << 16,
                                 .check = LZMA_CHECK_NONE,
                                 .block_size = 1000})) &&
        put(encode(random_bytes(300, 3), settings{.dict_size = 1 << 16})) &&
        put(encode(text, settings{.dict_size = 1 << 16, .lc = 1, .lp = 3, .pb = 4, .arm = true}));
    const std::vector<chunk> chunks = {{chunk::lzma, 0xe0, 108, text_like(512, 4)},
                                       {chunk::stored, 0, 0, random_bytes(64, 5)},
                                       {chunk::lzma, 0xc0, 0, text_like(256, 6)},
                                       {chunk::stored_dict_reset, 0, 0, random_bytes(32, 7)},
                                       {chunk::lzma, 0xe0, 73, code}};
    bytes plain;
    for (const chunk &c : chunks)
        plain.insert(plain.end(), c.data.begin(), c.data.end());
    container_options o;
    o.dict_byte = 0x08;  // 64 KiB: keeps liblzma's dictionary, and so each run, small
    ok = ok && put(wrap_lzma2(lzma2_from_chunks(chunks), plain, o));
    return ok ? 0 : 1;
}
