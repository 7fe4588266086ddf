// Differential tests: streams from liblzma and the xz command, decoded by our decoder into an
// exact-size output buffer, must give liblzma's bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "xz_harness.h"

namespace xz_test {
namespace {

struct matrix_case {
    std::string input_name;
    std::function<bytes()> input;
    settings s;
};

// The LZMA2 control bytes of a one-filter-chain stream's blocks, found by walking chunks.
void collect_controls(const bytes &stream, std::set<uint8_t> *seen)
{
    size_t pos = 12;
    while (pos < stream.size() && stream[pos] != 0) {
        size_t header = (stream[pos] + 1u) * 4;
        pos += header;
        for (;;) {
            uint8_t c = stream[pos];
            if (c == 0) {
                ++pos;
                break;
            }
            seen->insert(c >= 0x80 ? (uint8_t)(c & 0xe0) : c);
            if (c >= 0x80) {
                size_t packed = ((size_t)stream[pos + 3] << 8 | stream[pos + 4]) + 1;
                pos += (c >= 0xc0 ? 6 : 5) + packed;
            } else {
                pos += 3 + (((size_t)stream[pos + 1] << 8 | stream[pos + 2]) + 1);
            }
        }
        // Block padding and check: skip to the next block header or the index.
        pos = 12 + ((pos - 12 + 3) & ~(size_t)3) + (stream[7] == 1 ? 4 : 0);
    }
}

void expect_decodes(const bytes &data, const bytes &stream)
{
    bytes reference;
    ASSERT_TRUE(liblzma_decode(stream, data.size(), &reference));
    ASSERT_EQ(reference, data);
    // As the boot image hands it over: the stream, then the 4-byte size word.
    bytes input = stream;
    for (int i = 0; i < 4; ++i)
        input.push_back((uint8_t)(data.size() >> (8 * i)));
    result r = decode(input, data.size());
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    ASSERT_EQ(r.out_pos, data.size());
    EXPECT_TRUE(r.out == data) << "output differs";
}

std::vector<matrix_case> cases()
{
    std::vector<matrix_case> v;
    auto add = [&](const std::string &name, std::function<bytes()> in, settings s) {
        v.push_back({name, in, s});
    };
    auto mix = [] { return mixed(300 << 10, 7); };
    for (uint32_t p = 0; p <= 9; ++p)
        for (bool arm : {false, true})
            add("mixed300k", mix, settings{.preset = p, .arm = arm});
    add("mixed300k", mix, settings{.preset = 9, .extreme = true});
    add("mixed300k", mix, settings{.preset = 9, .extreme = true, .arm = true});

    struct input {
        const char *name;
        std::function<bytes()> make;
    };
    const input inputs[] = {
        {"empty", [] { return bytes(); }},
        {"one_byte", [] { return bytes{0x42}; }},
        {"random1k", [] { return random_bytes(1024, 1); }},
        {"runs64k", [] { return runs(64 << 10, 2); }},
        {"text1m", [] { return text_like(1 << 20, 3); }},
        {"arm256k", [] { return arm_code(256 << 10); }},
        {"odd_size_arm", [] { return arm_code((100 << 10) + 3); }},
    };
    const settings variants[] = {
        settings{},
        settings{.arm = true, .check = LZMA_CHECK_NONE},
        settings{.preset = 6, .dict_size = 4096, .arm = true},
        settings{.preset = 2, .dict_size = 1 << 16},
        settings{.preset = 6, .lc = 0, .lp = 0, .pb = 0},
        settings{.preset = 6, .lc = 4, .lp = 0, .pb = 4, .arm = true},
        settings{.preset = 6, .lc = 0, .lp = 4, .pb = 2},
        settings{.preset = 1, .lc = 1, .lp = 3, .pb = 1},
        settings{.preset = 3, .lc = 2, .lp = 2, .pb = 3, .check = LZMA_CHECK_NONE},
        settings{.preset = 6, .arm = true, .block_size = 16 << 10},
        settings{.preset = 0, .check = LZMA_CHECK_NONE, .block_size = 5000},
    };
    for (const input &in : inputs)
        for (const settings &s : variants)
            add(in.name, in.make, s);
    return v;
}

void PrintTo(const matrix_case &c, std::ostream *os) { *os << c.input_name << " " << c.s.name(); }

class XzMatrix : public ::testing::TestWithParam<matrix_case> {};

TEST_P(XzMatrix, DecodesLikeLiblzma)
{
    const matrix_case &c = GetParam();
    bytes data = c.input();
    bytes stream = encode(data, c.s);
    expect_decodes(data, stream);
}

INSTANTIATE_TEST_SUITE_P(Inputs, XzMatrix, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<matrix_case> &i) {
                             return i.param.input_name + "_" + i.param.s.name();
                         });

// The big case: a kernel-sized image with the payload's own dictionary (32 MiB, property
// byte 0x1a), so that matches reach back many megabytes.
TEST(XzDecode, ThirtyTwoMegabytes)
{
    bytes data = arm_code(20 << 20);
    bytes tail = mixed(12 << 20, 11);
    data.insert(data.end(), tail.begin(), tail.end());
    bytes stream = encode(data, settings{.preset = 1, .dict_size = 32u << 20, .arm = true});
    const uint8_t lzma2_filter[] = {0x21, 0x01, 0x1a};  // the payload's dictionary property
    ASSERT_NE(std::search(stream.begin() + 12, stream.begin() + 12 + (stream[12] + 1) * 4,
                          lzma2_filter, lzma2_filter + 3),
              stream.begin() + 12 + (stream[12] + 1) * 4);
    expect_decodes(data, stream);
}

// Chunk kinds liblzma's encoder does not write on its own (state reset with new properties
// but no dictionary reset, several property changes, a stored chunk resetting the
// dictionary mid-block), assembled by hand and checked against liblzma too.
TEST(XzDecode, EveryChunkKind)
{
    const bytes a = text_like(4096, 1), b = random_bytes(2048, 2), c = text_like(4096, 3),
                d = mixed(3008, 4), e = random_bytes(512, 5), f = text_like(1024, 6),
                g = arm_code(8192);
    const std::vector<chunk> chunks = {
        {chunk::lzma, 0xe0, 108, a},  // lc0 lp2 pb2
        {chunk::stored, 0, 0, b},
        {chunk::lzma, 0xa0, 0, c},
        {chunk::lzma, 0xc0, 0, d},  // lc0 lp0 pb0
        {chunk::stored_dict_reset, 0, 0, e},
        {chunk::lzma, 0xc0, 216, f},  // lc0 lp4 pb4
        {chunk::lzma, 0xe0, 73, g},   // lc1 lp3 pb1
    };
    bytes plain;
    for (const chunk &ch : chunks)
        plain.insert(plain.end(), ch.data.begin(), ch.data.end());
    for (bool sizes : {true, false}) {
        container_options o;
        o.write_sizes = sizes;
        expect_decodes(plain, wrap_lzma2(lzma2_from_chunks(chunks), plain, o));
    }
}

// Every kind of chunk liblzma's encoder writes: stored first (incompressible start, 0x01),
// stored later (0x02), LZMA after stored (0xa0), LZMA continuing (0x80), the first (0xe0).
TEST(XzDecode, EncoderChunkKinds)
{
    bytes data;
    for (const bytes &part : {random_bytes(70000, 1), text_like(1 << 20, 2),
                              random_bytes(200000, 3), text_like(3 << 20, 4)})
        data.insert(data.end(), part.begin(), part.end());
    bytes stream = encode(data, settings{.preset = 1, .arm = true});
    std::set<uint8_t> seen;
    collect_controls(stream, &seen);
    std::string kinds;
    for (uint8_t c : seen)
        kinds += std::to_string(c) + " ";
    for (uint8_t c : {0x01, 0x02, 0x80, 0xa0})
        EXPECT_TRUE(seen.count(c)) << "control " << (int)c << " of " << kinds;
    expect_decodes(data, stream);
}

TEST(XzDecode, ArmStartOffset)
{
    bytes data = arm_code(64 << 10);
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_options_bcj bcj = {0x1000};
    lzma_filter filters[] = {
        {LZMA_FILTER_ARM, &bcj}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes stream(data.size() + 4096);
    size_t n = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(),
                                        data.size(), stream.data(), &n, stream.size()),
              LZMA_OK);
    stream.resize(n);
    expect_decodes(data, stream);
}

// The payload as the image build makes it, with the xz command.
TEST(XzDecode, XzCommandPayload)
{
    bytes data = arm_code((3 << 20) + 2);
    char path[] = "/tmp/kovra-xz-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    std::string cmd =
        std::string("xz --format=xz --check=crc32 --arm --lzma2=preset=6,dict=32MiB -c ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    bytes stream;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0)
        stream.insert(stream.end(), buf, buf + got);
    ASSERT_EQ(pclose(p), 0);
    unlink(path);
    ASSERT_GT(stream.size(), 32u);
    expect_decodes(data, stream);
}

// The input length counts the 4-byte size word after the stream; the decoder must not read
// it. Here those 4 bytes lie in an inaccessible page, so any read of them faults.
TEST(XzDecode, ReadsNothingAfterTheFooter)
{
    const bytes data = mixed(50000, 12);
    const bytes stream = encode(data, settings{.arm = true});
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t span = (stream.size() + page - 1) / page * page;
    uint8_t *map = (uint8_t *)mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
    uint8_t *in = map + span - stream.size();
    memcpy(in, stream.data(), stream.size());
    bytes out(data.size());
    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(d, nullptr);
    xz_buf b = {in, 0, stream.size() + 4, out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(d, &b), XZ_STREAM_END);
    xz_dec_end(d);
    EXPECT_EQ(b.in_pos, stream.size());
    EXPECT_EQ(out, data);
    munmap(map, span + page);
}

// Room beyond the stream's output stays untouched, also when the decoder is told the
// output has no limit, as the boot image does (out_size all ones: the end would wrap).
TEST(XzDecode, WritesNothingPastTheOutput)
{
    bytes data = mixed(200 << 10, 9);
    bytes stream = encode(data, settings{.arm = true, .block_size = 50000});
    for (size_t claimed : {(size_t)0, SIZE_MAX}) {
        result r = decode(stream, data.size() + 4096, claimed);
        ASSERT_EQ(r.ret, XZ_STREAM_END);
        ASSERT_EQ(r.out_pos, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), r.out.begin()));
        for (size_t i = data.size(); i < r.out.size(); ++i)
            ASSERT_EQ(r.out[i], 0xa5) << i;
    }
}

}  // namespace
}  // namespace xz_test
