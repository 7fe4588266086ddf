// The decoder over a file of cases (streams, many of them damaged or truncated, each with the
// out_size to give it), each decoded the way the boot image does it: one xz_dec_run in single
// call mode. One line per case: the result, both positions, a CRC32 over the whole output
// buffer and whether the bytes after out_size were left alone. Built for the target (run in
// QEMU, with its assembly) and for the host (portable C++ under the sanitizers, each stream in
// a block of exactly its size); the two must print the same lines.
#include "tests/xz/qemu/cases.h"

#include "xz/xz.h"
#include "xz/xz_env.h"

namespace {

uint8_t heap[65536] __attribute__((aligned(8)));
size_t heap_used;

constexpr uint8_t kMagic[8] = {'X', 'Z', 'C', 'A', 'S', 'E', 'S', '1'};
constexpr uint32_t kGuardFill = 0xa5a5a5a5u;

uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void append(char *&at, const char *text)
{
    while (*text)
        *at++ = *text++;
}

void append_hex(char *&at, const char *label, uint32_t v)
{
    append(at, label);
    for (int k = 28; k >= 0; k -= 4)
        *at++ = "0123456789abcdef"[(v >> k) & 15];
}

}  // namespace

extern "C" void *xz_env_allocate(size_t size)
{
    if (size > sizeof(heap) - heap_used)
        return nullptr;
    void *block = heap + heap_used;
    heap_used += (size + 3) & ~(size_t)3;
    return block;
}

extern "C" void xz_env_release(void *) {}

uint32_t reference_crc32(const uint8_t *p, size_t n)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        table[i] = c;
    }
    uint32_t crc = 0xffffffffu;
    while (n--)
        crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool is_case_file(const uint8_t *file, size_t size)
{
    if (size < sizeof(kMagic) + 4)
        return false;
    for (size_t i = 0; i < sizeof(kMagic); ++i)
        if (file[i] != kMagic[i])
            return false;
    return true;
}

bool run_cases(const uint8_t *file, size_t size, uint8_t *out, size_t out_capacity,
               const uint8_t *(*place_input)(const uint8_t *stream, size_t size),
               void (*print)(const char *line))
{
    const uint32_t count = get_le32(file + sizeof(kMagic));
    size_t at = sizeof(kMagic) + 4;
    for (uint32_t n = 0; n < count; ++n) {
        if (size - at < 8)
            return false;
        const uint32_t out_size = get_le32(file + at);
        const uint32_t in_size = get_le32(file + at + 4);
        at += 8;
        if (size - at < in_size || out_capacity - kCaseGuardBytes - 4 < out_size)
            return false;
        const uint8_t *in = place_input(file + at, in_size);
        at += (in_size + 3) & ~(size_t)3;

        uint32_t *fill = (uint32_t *)out;
        for (size_t i = 0; i < (out_size + kCaseGuardBytes) / 4 + 1; ++i)
            fill[i] = kGuardFill;
        heap_used = 0;
        xz_crc32_init();
        xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
        if (d == nullptr)
            return false;
        xz_buf b = {in, 0, in_size, out, 0, out_size};
        const xz_ret ret = xz_dec_run(d, &b);
        xz_dec_end(d);
        bool guard = true;
        for (size_t i = out_size; i < out_size + kCaseGuardBytes; ++i)
            guard = guard && out[i] == (uint8_t)kGuardFill;

        char line[128];
        char *p = line;
        append_hex(p, "case=", n);
        append_hex(p, " result=", ret);
        append_hex(p, " in_pos=", (uint32_t)b.in_pos);
        append_hex(p, " out_pos=", (uint32_t)b.out_pos);
        append_hex(p, " output_crc=", reference_crc32(out, out_size));
        append(p, guard ? " guard=ok\n" : " guard=OVERWRITTEN\n");
        *p = 0;
        print(line);
    }
    return at == size;
}
