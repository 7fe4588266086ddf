// Decode speed of our XZ decoder against liblzma on the same payload-format stream: single
// call, output buffer as dictionary, alternating runs in one process, medians.
//
// usage: xz_bench WORK_DIR [TARGET_LIBRARY.a]   (unique.bin[.xz] from make_payload.py)
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "xz/xz.h"
#include "xz/xz_env.h"

namespace {

constexpr int kRuns = 11;  // of each decoder, alternating
// Reads a compressed file and its plain original, decodes it with both decoders in turn, and exits
// with status 1 if a file cannot be opened, a decode fails or the output differs from the
// original. The allocation hooks below serve our decoder and keep these counters. main resets the
// peak and block count between its two inputs, so the heap line describes the second input only.
size_t heap_live, heap_peak, heap_blocks;

std::vector<uint8_t> read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        exit(1);
    }
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double run_ours(const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    double t0 = now();
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b = {in.data(), 0, in.size(), out.data(), 0, out.size()};
    xz_ret r = xz_dec_run(d, &b);
    xz_dec_end(d);
    double t = now() - t0;
    if (r != XZ_STREAM_END || b.out_pos != out.size()) {
        fprintf(stderr, "our decoder failed: %d\n", (int)r);
        exit(1);
    }
    return t;
}

double run_liblzma(const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    double t0 = now();
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                           out.data(), &out_pos, out.size());
    double t = now() - t0;
    if (r != LZMA_OK || out_pos != out.size()) {
        fprintf(stderr, "liblzma failed: %d\n", (int)r);
        exit(1);
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_code_size(const char *library)
{
    std::string cmd = std::string("arm-none-eabi-size -t ") + library;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return;
    char line[512];
    std::string last;
    while (fgets(line, sizeof(line), p))
        last = line;
    pclose(p);
    unsigned text = 0, data = 0, bss = 0;
    if (sscanf(last.c_str(), "%u %u %u", &text, &data, &bss) == 3)
        printf("target code size (kovra_xz): text %u, data %u, bss %u bytes\n", text, data, bss);
}

}  // namespace

extern "C" void *xz_env_allocate(size_t size)
{
    heap_live += size;
    heap_blocks += 1;
    heap_peak = std::max(heap_peak, heap_live);
    size_t *p = (size_t *)malloc(size + sizeof(size_t));
    *p = size;
    return p + 1;
}

extern "C" void xz_env_release(void *block)
{
    if (block == nullptr)
        return;
    size_t *p = (size_t *)block - 1;
    heap_live -= *p;
    free(p);
}

namespace {

struct rates {
    double ours, liblzma;
};

rates measure(const std::string &dir, const std::string &name)
{
    const std::vector<uint8_t> in = read_file((dir + "/" + name + ".bin.xz").c_str());
    const std::vector<uint8_t> expected = read_file((dir + "/" + name + ".bin").c_str());
    std::vector<uint8_t> out(expected.size());
    std::vector<uint8_t> ref(expected.size());
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        ours.push_back(run_ours(in, out));
        theirs.push_back(run_liblzma(in, ref));
    }
    if (out != expected || ref != expected) {
        fprintf(stderr, "decoded output differs from the original\n");
        exit(1);
    }
    const double mb = (double)expected.size() / 1e6;
    rates r = {mb / median(ours), mb / median(theirs)};
    printf("%s: %zu bytes compressed, %zu decoded, %d runs each: ours %.1f MB/s, liblzma %.1f "
           "MB/s\n",
           name.c_str(), in.size(), expected.size(), kRuns, r.ours, r.liblzma);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORK_DIR [TARGET_LIBRARY.a]\n", argv[0]);
        return 2;
    }
    rates r = measure(argv[1], "unique");
    printf("decoder heap: %zu bytes in %zu blocks\n", heap_peak, heap_blocks / kRuns);
    if (argc > 2)
        print_code_size(argv[2]);
    printf("xz decode: ours %.1f MB/s, liblzma %.1f MB/s, ratio %.2f\n", r.ours, r.liblzma,
           r.ours / r.liblzma);
    return 0;
}
