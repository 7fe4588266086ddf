// Container rules one at a time: a stream from liblzma is taken apart, one field is changed,
// and every CRC, the backward size and the index are rebuilt around the change, so that the
// decoder can only refuse it for the rule under test. liblzma must refuse the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "xz_harness.h"

namespace xz_test {
namespace {

uint32_t crc(const bytes &b, size_t from = 0, size_t n = SIZE_MAX)
{
    return lzma_crc32(b.data() + from, n == SIZE_MAX ? b.size() - from : n, 0);
}
void le32(bytes *b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b->push_back((uint8_t)(v >> (8 * i)));
}
void vli(bytes *b, uint64_t v)
{
    for (; v >= 0x80; v >>= 7)
        b->push_back((uint8_t)(v | 0x80));
    b->push_back((uint8_t)v);
}
uint64_t get_vli(const bytes &b, size_t *pos)
{
    uint64_t v = 0;
    for (int i = 0;; ++i) {
        const uint8_t byte = b.at((*pos)++);
        v |= (uint64_t)(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return v;
    }
}

// One stream, in fields. Rebuilding recomputes every CRC and the index from the blocks;
// the *_delta and override fields break exactly one thing.
struct parts {
    uint8_t flags[2];
    uint8_t footer_flags[2];
    struct block {
        bytes header;   // size byte through padding, no CRC
        bytes data;     // the compressed data
        bytes padding;  // block padding
        bytes check;
        uint64_t uncompressed;
    };
    std::vector<block> blocks;
    int64_t count_delta = 0, unpadded_delta = 0, uncompressed_delta = 0;  // on the first record
    uint64_t unpadded_xor = 0, uncompressed_xor = 0;                      // likewise
    uint8_t index_padding_byte = 0;
    bool index_padding_extra = false;  // four more padding bytes
    int64_t backward_delta = 0;
};

parts split(const bytes &s)
{
    parts p;
    p.flags[0] = p.footer_flags[0] = s[6];
    p.flags[1] = p.footer_flags[1] = s[7];
    const size_t check_size = s[7] == 1 ? 4 : 0;
    const size_t footer = s.size() - 12;
    const uint32_t backward = (uint32_t)s[footer + 4] | s[footer + 5] << 8 | s[footer + 6] << 16 |
                              (uint32_t)s[footer + 7] << 24;
    size_t ipos = footer - (backward + 1) * 4 + 1;
    const uint64_t count = get_vli(s, &ipos);
    size_t pos = 12;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t unpadded = get_vli(s, &ipos);
        parts::block b;
        b.uncompressed = get_vli(s, &ipos);
        const size_t header = (s[pos] + 1) * 4;
        const size_t data = unpadded - header - check_size;
        auto at = [&](size_t from, size_t n) {
            return bytes(s.begin() + from, s.begin() + from + n);
        };
        b.header = at(pos, header - 4);
        b.data = at(pos + header, data);
        b.padding = at(pos + header + data, (4 - unpadded % 4) % 4);
        b.check = at(pos + header + data + b.padding.size(), check_size);
        pos += header + data + b.padding.size() + check_size;
        p.blocks.push_back(b);
    }
    return p;
}

bytes join(const parts &p)
{
    bytes s = {0xfd, '7', 'z', 'X', 'Z', 0x00, p.flags[0], p.flags[1]};
    le32(&s, crc(s, 6, 2));
    bytes records;
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        const parts::block &b = p.blocks[i];
        const size_t header_at = s.size();
        s.insert(s.end(), b.header.begin(), b.header.end());
        le32(&s, crc(s, header_at));
        s.insert(s.end(), b.data.begin(), b.data.end());
        s.insert(s.end(), b.padding.begin(), b.padding.end());
        s.insert(s.end(), b.check.begin(), b.check.end());
        const int64_t d = i == 0 ? 1 : 0;
        vli(&records,
            (b.header.size() + 4 + b.data.size() + b.check.size() + d * p.unpadded_delta) ^
                (d ? p.unpadded_xor : 0));
        vli(&records, (b.uncompressed + d * p.uncompressed_delta) ^ (d ? p.uncompressed_xor : 0));
    }
    const size_t index_at = s.size();
    s.push_back(0x00);
    vli(&s, p.blocks.size() + p.count_delta);
    s.insert(s.end(), records.begin(), records.end());
    bool first_pad = true;
    while ((s.size() - index_at) & 3) {
        s.push_back(first_pad ? p.index_padding_byte : 0);
        first_pad = false;
    }
    if (p.index_padding_extra)
        s.insert(s.end(), 4, 0);
    le32(&s, crc(s, index_at));
    bytes footer;
    le32(&footer, (uint32_t)((s.size() - index_at) / 4 - 1 + p.backward_delta));
    footer.push_back(p.footer_flags[0]);
    footer.push_back(p.footer_flags[1]);
    le32(&s, crc(footer));
    s.insert(s.end(), footer.begin(), footer.end());
    s.push_back('Y');
    s.push_back('Z');
    return s;
}

// The block header with its sizes and filter flags as given, padded to `size` bytes (0:
// the smallest); `pad` is the value of the first padding byte.
bytes block_header(const bytes &fields, uint8_t flags, size_t size = 0, uint8_t pad = 0)
{
    bytes h = {0, flags};
    h.insert(h.end(), fields.begin(), fields.end());
    const size_t first_pad = h.size();
    if (size == 0)
        size = (h.size() + 4 + 3) / 4 * 4;
    h.resize(size - 4, 0);
    if (first_pad < h.size())
        h[first_pad] = pad;
    h[0] = (uint8_t)(size / 4 - 1);
    return h;
}

bytes lzma2_filter(uint8_t dict = 0x16) { return {0x21, 0x01, dict}; }

struct edit_case {
    const char *name;
    std::function<void(parts &)> edit;
    xz_ret expected;  // XZ_STREAM_END: valid, liblzma must agree
};

class XzContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sizes chosen so that the compressed data needs block padding.
        for (size_t n = 3000;; ++n) {
            plain = text_like(n, 21);
            stream = encode(plain, settings{.preset = 1});
            base = split(stream);
            if (!base.blocks[0].padding.empty())
                break;
        }
        ASSERT_EQ(join(base), stream);  // the editor reproduces liblzma's stream
    }
    void run(const std::vector<edit_case> &cases)
    {
        for (const edit_case &c : cases) {
            parts p = base;
            c.edit(p);
            const bytes s = join(p);
            bytes reference;
            const bool liblzma_ok = liblzma_decode(s, plain.size() + 64, &reference);
            result r = decode(s, plain.size() + 64);
            EXPECT_EQ(r.ret, c.expected) << c.name;
            EXPECT_EQ(liblzma_ok, c.expected == XZ_STREAM_END) << c.name << " (liblzma)";
            if (r.ret == XZ_STREAM_END) {
                EXPECT_EQ(r.out_pos, plain.size()) << c.name;
                EXPECT_EQ(r.in_pos, s.size()) << c.name;
            }
        }
    }
    bytes plain, stream;
    parts base;
};

TEST_F(XzContainer, StreamFlagsAndFooter)
{
    run({
        {"unchanged", [](parts &) {}, XZ_STREAM_END},
        {"reserved_flag_byte", [](parts &p) { p.flags[0] = p.footer_flags[0] = 0x01; },
         XZ_OPTIONS_ERROR},
        {"reserved_flag_bits", [](parts &p) { p.flags[1] = p.footer_flags[1] |= 0x10; },
         XZ_OPTIONS_ERROR},
        {"footer_check_differs", [](parts &p) { p.footer_flags[1] = 0x00; }, XZ_DATA_ERROR},
        {"footer_reserved_differs", [](parts &p) { p.footer_flags[0] = 0x80; }, XZ_DATA_ERROR},
        {"backward_size_plus_one", [](parts &p) { p.backward_delta = 1; }, XZ_DATA_ERROR},
        {"backward_size_minus_one", [](parts &p) { p.backward_delta = -1; }, XZ_DATA_ERROR},
    });
}

TEST_F(XzContainer, BlockHeader)
{
    const bytes filters = lzma2_filter();
    run({
        {"no_sizes_smallest", [&](parts &p) { p.blocks[0].header = block_header(filters, 0x00); },
         XZ_STREAM_END},
        {"largest_header_size",
         [&](parts &p) { p.blocks[0].header = block_header(filters, 0x00, 1024); }, XZ_STREAM_END},
        {"reserved_flag_0x04", [&](parts &p) { p.blocks[0].header = block_header(filters, 0x04); },
         XZ_OPTIONS_ERROR},
        {"reserved_flag_0x20", [&](parts &p) { p.blocks[0].header = block_header(filters, 0x20); },
         XZ_OPTIONS_ERROR},
        {"non_zero_header_padding",
         [&](parts &p) { p.blocks[0].header = block_header(filters, 0x00, 12, 0x01); },
         XZ_OPTIONS_ERROR},
        {"non_zero_last_header_padding",
         [&](parts &p) {
             p.blocks[0].header = block_header(filters, 0x00, 16);
             p.blocks[0].header.back() = 0x80;
         },
         XZ_OPTIONS_ERROR},
        {"filter_flags_cut_by_header_size",
         [&](parts &p) {
             bytes f = {0x21, 0x01, 0x16};
             p.blocks[0].header = block_header(bytes(f.begin(), f.begin() + 2), 0x00);  // 8 bytes
         },
         XZ_DATA_ERROR},
        {"lzma2_property_size_2",
         [&](parts &p) {
             p.blocks[0].header = block_header({0x21, 0x02, 0x16, 0x00}, 0x00);
         },
         XZ_OPTIONS_ERROR},
        {"compressed_size_zero",
         [&](parts &p) {
             bytes f = {0x00};
             f.insert(f.end(), filters.begin(), filters.end());
             p.blocks[0].header = block_header(f, 0x40);
         },
         XZ_DATA_ERROR},
        {"non_zero_block_padding", [](parts &p) { p.blocks[0].padding.back() = 0x01; },
         XZ_DATA_ERROR},
    });
}

TEST_F(XzContainer, Index)
{
    run({
        {"count_plus_one", [](parts &p) { p.count_delta = 1; }, XZ_DATA_ERROR},
        {"count_minus_one", [](parts &p) { p.count_delta = -1; }, XZ_DATA_ERROR},
        {"unpadded_plus_one", [](parts &p) { p.unpadded_delta = 1; }, XZ_DATA_ERROR},
        {"unpadded_minus_four", [](parts &p) { p.unpadded_delta = -4; }, XZ_DATA_ERROR},
        {"uncompressed_plus_one", [](parts &p) { p.uncompressed_delta = 1; }, XZ_DATA_ERROR},
        {"uncompressed_minus_one", [](parts &p) { p.uncompressed_delta = -1; }, XZ_DATA_ERROR},
        {"non_zero_index_padding", [](parts &p) { p.index_padding_byte = 0x01; }, XZ_DATA_ERROR},
        {"four_extra_padding_bytes", [](parts &p) { p.index_padding_extra = true; }, XZ_DATA_ERROR},
    });
}

// A stored chunk resetting the dictionary, then an LZMA chunk whose matches reach into it.
bytes stored_then_lzma(const bytes &first, const bytes &second, uint8_t control)
{
    bytes lz = {0x01, (uint8_t)((first.size() - 1) >> 8), (uint8_t)(first.size() - 1)};
    lz.insert(lz.end(), first.begin(), first.end());
    const bytes payload = lzma_chunk_payload(second, 0, &first);  // props 0: no context
    const size_t u = second.size() - 1, p = payload.size() - 1;
    lz.insert(lz.end(), {(uint8_t)control, (uint8_t)(u >> 8), (uint8_t)u, (uint8_t)(p >> 8),
                         (uint8_t)p, 0x00});
    lz.insert(lz.end(), payload.begin(), payload.end());
    lz.push_back(0x00);
    bytes plain = first;
    plain.insert(plain.end(), second.begin(), second.end());
    return wrap_lzma2(lz, plain, container_options{});
}

// Matches may reach back to the last dictionary reset and no further.
TEST(XzLzma2, MatchBeforeTheDictionaryReset)
{
    const bytes first = text_like(4096, 31);
    const bytes second(first.begin(), first.begin() + 3000);  // all of it found in `first`
    bytes plain = first;
    plain.insert(plain.end(), second.begin(), second.end());
    for (uint8_t control : {0xc0, 0xe0}) {
        const bytes s = stored_then_lzma(first, second, control);
        bytes reference;
        const bool valid = control == 0xc0;
        EXPECT_EQ(liblzma_decode(s, plain.size(), &reference), valid) << (int)control;
        result r = decode(s, plain.size());
        EXPECT_EQ(r.ret, valid ? XZ_STREAM_END : XZ_DATA_ERROR) << (int)control;
        if (valid) {
            EXPECT_EQ(r.out, plain);
        }
    }
}

// A stored chunk that does not fit stops before it writes anything past out_size.
TEST(XzLzma2, StoredChunkPastTheOutput)
{
    const bytes a = text_like(3000, 32), b = text_like(2000, 33);
    bytes plain = a;
    plain.insert(plain.end(), b.begin(), b.end());
    container_options o;
    o.write_sizes = false;
    const bytes s = wrap_lzma2(
        lzma2_from_chunks({{chunk::lzma, 0xe0, 0, a}, {chunk::stored, 0, 0, b}}), plain, o);
    for (size_t out_size : {plain.size() - 1, a.size(), a.size() - 1}) {
        result r = decode(s, out_size);  // exact-size output: ASan sees any write past it
        EXPECT_EQ(r.ret, XZ_BUF_ERROR) << out_size;
    }
    EXPECT_EQ(decode(s, plain.size()).ret, XZ_STREAM_END);
}

// A change to both sizes of a record that leaves the CRC32 of the pair, as 16 little-endian
// bytes, as it was: CRC32 is linear, so 33 candidate bits always hold a dependent set.
void crc_neutral_change(uint64_t *unpadded_xor, uint64_t *uncompressed_xor)
{
    auto effect = [](uint64_t a, uint64_t b) {
        uint8_t r[16] = {}, z[16] = {};
        for (int i = 0; i < 8; ++i)
            r[i] = (uint8_t)(a >> (8 * i)), r[8 + i] = (uint8_t)(b >> (8 * i));
        return lzma_crc32(r, 16, 0) ^ lzma_crc32(z, 16, 0);
    };
    // Gaussian elimination over the candidates: bits 4..20 of each size.
    std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> rows;
    for (int k = 0; k < 34; ++k) {
        const uint64_t a = k < 17 ? 1ull << (4 + k) : 0, b = k < 17 ? 0 : 1ull << (4 + k - 17);
        uint32_t v = effect(a, b);
        std::pair<uint64_t, uint64_t> combo = {a, b};
        for (auto &row : rows)
            if ((v ^ row.first) < v)
                v ^= row.first, combo.first ^= row.second.first, combo.second ^= row.second.second;
        if (v == 0) {
            *unpadded_xor = combo.first;
            *uncompressed_xor = combo.second;
            return;
        }
        rows.push_back({v, combo});
        std::sort(rows.begin(), rows.end(), [](auto &x, auto &y) { return x.first > y.first; });
    }
    FAIL() << "no dependent set";
}

// Sizes in the index that differ from the block's but hash alike must still be refused.
TEST_F(XzContainer, IndexRecordWithTheSameCrc)
{
    uint64_t ux = 0, cx = 0;
    crc_neutral_change(&ux, &cx);
    ASSERT_TRUE(ux != 0 || cx != 0);
    run({{"crc_neutral_record", [&](parts &p) { p.unpadded_xor = ux, p.uncompressed_xor = cx; },
          XZ_DATA_ERROR}});
}

}  // namespace
}  // namespace xz_test
