// Runs the target build of the decoder on an ARM processor (QEMU virt, MMU off) the way the
// boot image calls it: one xz_dec_run, out_size all ones, heap from a bump allocator. Prints
// the result, the output length and the generic-timer ticks the call took. A payload that is
// a case file (cases.h) is decoded case by case instead, one line each.
#include <stddef.h>
#include <stdint.h>

#include "tests/xz/qemu/cases.h"
#include "xz/xz.h"

extern "C" {
extern const uint8_t payload[], payload_end[];
void semihost_write0(const char *text);

void *memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}
}

namespace {

uint64_t timer_ticks()
{
    uint32_t lo, hi;
    asm volatile("isb; mrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));  // CNTVCT
    return (uint64_t)hi << 32 | lo;
}

void print_hex(const char *label, uint64_t v)
{
    char line[64];
    int i = 0;
    while (*label)
        line[i++] = *label++;
    for (int k = 60; k >= 0; k -= 4)
        line[i++] = "0123456789abcdef"[(v >> k) & 15];
    line[i++] = '\n';
    line[i] = 0;
    semihost_write0(line);
}

const uint8_t *read_in_place(const uint8_t *stream, size_t) { return stream; }

}  // namespace

extern "C" int main()
{
    uint8_t *out = (uint8_t *)0x48000000;
    const size_t payload_size = (size_t)(payload_end - payload);
    if (is_case_file(payload, payload_size)) {
        // Up to the end of RAM (512 MiB from 0x40000000).
        const bool ok =
            run_cases(payload, payload_size, out, 0x18000000, read_in_place, semihost_write0);
        semihost_write0(ok ? "cases=done\n" : "cases=malformed\n");
        return 0;
    }
    const uint64_t start = timer_ticks();
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    if (d == nullptr) {
        semihost_write0("xz_dec_init failed\n");
        return 1;
    }
    xz_buf b = {payload, 0, payload_size, out, 0, 0xffffffffu};
    const xz_ret ret = xz_dec_run(d, &b);
    xz_dec_end(d);
    const uint64_t ticks = timer_ticks() - start;
    print_hex("result=", ret);
    print_hex("out_pos=", b.out_pos);
    print_hex("in_pos=", b.in_pos);
    print_hex("ticks=", ticks);
    print_hex("output_crc=", reference_crc32(out, b.out_pos));
    return 0;
}
