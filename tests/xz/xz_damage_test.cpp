// Broken and unsupported streams: every single-byte change and every truncation of small
// streams, the result codes of what the decoder refuses, and output buffers that are too
// small. Exact-size heap buffers let ASan catch any access outside input or output.
#include <gtest/gtest.h>

#include "xz_harness.h"

namespace xz_test {
namespace {

bytes small_stream(int which, bytes *plain)
{
    switch (which) {
    case 0:
        *plain = mixed(800, 1);
        return encode(*plain, settings{.arm = true});
    case 1:
        *plain = arm_code(3000);
        return encode(*plain, settings{.preset = 1, .check = LZMA_CHECK_NONE});
    // 6000 bytes in blocks of 2048 make three blocks (2048, 2048, 1904), so the index has several
    // records.
    default:
        *plain = text_like(6000, 2);
        return encode(*plain, settings{.preset = 0, .block_size = 2048});
    }
}

bool check_covers_everything(const bytes &stream) { return stream[7] == 0x01; }

// A CRC32 stream has no byte that no check covers: every change must be refused. Without a
// check the LZMA data is unprotected; then both decoders, when they accept, must agree.
void expect_damage_handled(const bytes &stream, const bytes &plain, size_t i, uint8_t value)
{
    bytes damaged = stream;
    damaged[i] = value;
    result r = decode(damaged, plain.size());
    // Asked of the intact stream, since the damage may have hit byte 7 itself.
    if (check_covers_everything(stream)) {
        ASSERT_NE(r.ret, XZ_STREAM_END) << "byte " << i << " set to " << (int)value;
        return;
    }
    bytes reference;
    if (r.ret == XZ_STREAM_END && liblzma_decode(damaged, plain.size(), &reference)) {
        // Damaged data may end early, so the buffer is cut to the bytes produced before comparing.
        r.out.resize(r.out_pos);
        ASSERT_EQ(r.out, reference) << "byte " << i << " set to " << (int)value;
    }
}

TEST(XzDamage, EverySingleByteValue)
{
    bytes plain;
    bytes stream = small_stream(0, &plain);
    // v is an int so that the loop can pass 255 and end; the original value is skipped because it
    // would be no damage.
    for (size_t i = 0; i < stream.size(); ++i)
        for (int v = 0; v < 256; ++v)
            if (v != stream[i])
                expect_damage_handled(stream, plain, i, (uint8_t)v);
}

TEST(XzDamage, EveryByteFlippedInOtherLayouts)
{
    for (int which : {1, 2}) {
        bytes plain;
        bytes stream = small_stream(which, &plain);
        // XOR with a non-zero mask always changes the byte, so no value has to be skipped. The
        // masks flip the lowest bit, a middle bit, the top bit and all bits.
        for (size_t i = 0; i < stream.size(); ++i)
            for (uint8_t flip : {0x01, 0x10, 0x80, 0xff})
                expect_damage_handled(stream, plain, i, (uint8_t)(stream[i] ^ flip));
    }
}

TEST(XzDamage, EveryTruncation)
{
    for (int which : {0, 1, 2}) {
        bytes plain;
        bytes stream = small_stream(which, &plain);
        for (size_t n = 0; n < stream.size(); ++n) {
            result r = decode(bytes(stream.begin(), stream.begin() + (ptrdiff_t)n), plain.size());
            ASSERT_TRUE(r.ret == XZ_BUF_ERROR || r.ret == XZ_DATA_ERROR) << n << ": " << r.ret;
            // Single-call failures leave the positions where they were.
            ASSERT_EQ(r.in_pos, 0u);
            ASSERT_EQ(r.out_pos, 0u);
        }
    }
}

TEST(XzDamage, OutputOneByteShort)
{
    std::vector<bytes> streams;
    std::vector<bytes> plains;
    for (int which : {0, 1, 2}) {
        plains.emplace_back();
        streams.push_back(small_stream(which, &plains.back()));
    }
    plains.push_back(mixed(300 << 10, 4));
    streams.push_back(encode(plains.back(), settings{.arm = true}));
    for (size_t k = 0; k < streams.size(); ++k) {
        result r = decode(streams[k], plains[k].size() - 1);
        EXPECT_TRUE(r.ret == XZ_BUF_ERROR || r.ret == XZ_DATA_ERROR) << k << ": " << r.ret;
    }
}

bytes encode_with(lzma_filter *filters, lzma_check check, const bytes &data)
{
    bytes out(data.size() + 4096);
    size_t n = 0;
    // n is a write position: it starts at 0 and ends as the stream length. The filter array must
    // end with LZMA_VLI_UNKNOWN.
    if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(), &n,
                                  out.size()) != LZMA_OK)
        throw std::runtime_error("encode failed");
    out.resize(n);
    return out;
}

struct refused_case {
    const char *name;
    bytes stream;
    xz_ret expected;
};

// The expected codes fall into groups: XZ_OPTIONS_ERROR for features that are reserved or not
// supported, XZ_DATA_ERROR for broken contents, XZ_FORMAT_ERROR for a wrong magic and XZ_BUF_ERROR
// for input that ends too soon.
std::vector<refused_case> refused_cases()
{
    std::vector<refused_case> v;
    const bytes data = text_like(5000, 5);
    // The filter arrays hold a pointer to opt, so it has to outlive every encode_with call here.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_filter lzma2[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    v.push_back({"crc64", encode_with(lzma2, LZMA_CHECK_CRC64, data), XZ_OPTIONS_ERROR});
    v.push_back({"sha256", encode_with(lzma2, LZMA_CHECK_SHA256, data), XZ_OPTIONS_ERROR});
    lzma_filter x86[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    v.push_back({"x86", encode_with(x86, LZMA_CHECK_CRC32, data), XZ_OPTIONS_ERROR});
    lzma_filter thumb[] = {
        {LZMA_FILTER_ARMTHUMB, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    v.push_back({"thumb", encode_with(thumb, LZMA_CHECK_CRC32, data), XZ_OPTIONS_ERROR});
    lzma_options_delta delta = {};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 4;
    lzma_filter del[] = {
        {LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    v.push_back({"delta", encode_with(del, LZMA_CHECK_CRC32, data), XZ_OPTIONS_ERROR});
    lzma_filter arm_delta[] = {{LZMA_FILTER_ARM, nullptr},
                               {LZMA_FILTER_DELTA, &delta},
                               {LZMA_FILTER_LZMA2, &opt},
                               {LZMA_VLI_UNKNOWN, nullptr}};
    v.push_back(
        {"three_filters", encode_with(arm_delta, LZMA_CHECK_CRC32, data), XZ_OPTIONS_ERROR});

    bytes good = encode(data, settings{});
    bytes s = good;
    s[0] = 0xfe;
    v.push_back({"bad_magic", s, XZ_FORMAT_ERROR});
    v.push_back({"not_xz", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'},
                 XZ_FORMAT_ERROR});
    // These are the correct first three magic bytes, so the input counts as cut short, not as
    // another format.
    v.push_back({"short_bad_magic", bytes{0xfd, '7', 'z'}, XZ_BUF_ERROR});
    s = good;
    s[8] ^= 1;
    v.push_back({"stream_header_crc", s, XZ_DATA_ERROR});
    s = good;
    // The block header follows the 12-byte stream header. Its first byte b means a length of (b +
    // 1) * 4, and the last four bytes are its CRC32. With b = 2 it is 12 bytes long and the index
    // is 12 + 12 - 1 = 23.
    s[12 + (good[12] + 1) * 4 - 1] ^= 1;
    v.push_back({"block_header_crc", s, XZ_DATA_ERROR});

    // Hand-assembled containers around valid LZMA2 data.
    const std::vector<chunk> one = {{chunk::lzma, 0xe0, 93, data}};
    // The 93 encodes lc 3, lp 0, pb 2 as (2 * 5 + 0) * 9 + 3. Control 0xe0 resets dictionary and
    // state and brings new properties.
    const bytes lz = lzma2_from_chunks(one);
    auto with = [&](container_options o) { return wrap_lzma2(lz, data, o); };
    container_options o;
    o.check = 0x03;  // reserved check id
    v.push_back({"check_0x03", with(o), XZ_OPTIONS_ERROR});
    o = {};
    o.arm = true;
    o.arm_props = {2, 0, 0, 0};
    v.push_back({"arm_start_unaligned", with(o), XZ_OPTIONS_ERROR});
    o.arm_props = {1};
    v.push_back({"arm_props_size_1", with(o), XZ_OPTIONS_ERROR});
    o = {};
    // Dictionary size codes run from 0 to 40, so 41 is the first out of range; 0x40 below sets a
    // reserved bit over size code 0.
    o.dict_byte = 41;
    v.push_back({"dict_41", with(o), XZ_OPTIONS_ERROR});
    o.dict_byte = 0x40;
    v.push_back({"dict_reserved_bit", with(o), XZ_OPTIONS_ERROR});
    o = {};
    o.compressed_delta = 1;
    v.push_back({"compressed_size_big", with(o), XZ_DATA_ERROR});
    o.compressed_delta = -1;
    v.push_back({"compressed_size_small", with(o), XZ_DATA_ERROR});
    o = {};
    o.uncompressed_delta = 1;
    v.push_back({"uncompressed_size_big", with(o), XZ_DATA_ERROR});
    o.uncompressed_delta = -1;
    v.push_back({"uncompressed_size_small", with(o), XZ_DATA_ERROR});

    // LZMA2 chunk sequences that break the rules.
    const bytes a = text_like(1024, 6);
    auto chunks = [&](std::vector<chunk> c) {
        bytes p;
        for (const chunk &ch : c)
            p.insert(p.end(), ch.data.begin(), ch.data.end());
        return wrap_lzma2(lzma2_from_chunks(c), p, container_options{});
    };
    // The first chunk has to reset the dictionary; neither a plain stored chunk nor control 0xc0
    // does.
    v.push_back({"first_stored_keeps_dict", chunks({{chunk::stored, 0, 0, a}}), XZ_DATA_ERROR});
    v.push_back({"first_lzma_keeps_dict", chunks({{chunk::lzma, 0xc0, 0, a}}), XZ_DATA_ERROR});
    // The stored chunk resets the dictionary but sets no LZMA properties, and control 0xa0 resets
    // only the state, so it has none to use.
    v.push_back({"lzma_without_props",
                 chunks({{chunk::stored_dict_reset, 0, 0, a}, {chunk::lzma, 0xa0, 0, a}}),
                 XZ_DATA_ERROR});
    bytes bad = chunks({{chunk::lzma, 0xe0, 0, a}});
    // A chunk header is the control byte, two bytes for each of the two sizes, then the properties
    // at offset 5. 13 = (0 * 5 + 1) * 9 + 4, and lc + lp may be at most 4.
    bad[12 + (bad[12] + 1) * 4 + 5] = 13;               // lc 4 + lp 1
    v.push_back({"lc_plus_lp_5", bad, XZ_DATA_ERROR});  // header CRC is over the header only
    // The largest valid value is (4 * 5 + 4) * 9 + 8 = 224.
    bad[12 + (bad[12] + 1) * 4 + 5] = 225;
    v.push_back({"props_225", bad, XZ_DATA_ERROR});
    bad = chunks({{chunk::stored_dict_reset, 0, 0, a}});
    // Controls 0x00 to 0x02 are the end marker and the stored chunks; 0x03 to 0x7f are invalid.
    bad[12 + (bad[12] + 1) * 4] = 0x03;
    v.push_back({"control_0x03", bad, XZ_DATA_ERROR});
    return v;
}

TEST(XzDamage, RefusedWithTheRightResult)
{
    for (const refused_case &c : refused_cases()) {
        // 1 MiB is far more than any case decodes to, so no refusal comes from a full buffer.
        result r = decode(c.stream, 1 << 20);
        EXPECT_EQ(r.ret, c.expected) << c.name;
    }
}

// The converter's 4-byte start-offset property is accepted (zero here; liblzma's encoder
// with a non-zero offset is covered by the differential tests).
TEST(XzDamage, ArmWithZeroStartOffsetProperty)
{
    const bytes data = text_like(5000, 7);  // no BL words: the converter leaves it unchanged
    container_options o;
    o.arm = true;
    o.arm_props = {0, 0, 0, 0};
    bytes stream = wrap_lzma2(lzma2_from_chunks({{chunk::lzma, 0xe0, 93, data}}), data, o);
    bytes reference;
    // liblzma accepting the stream shows that the hand-made container is valid, so a refusal below
    // would be the decoder's own.
    ASSERT_TRUE(liblzma_decode(stream, data.size(), &reference));
    result r = decode(stream, data.size());
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    r.out.resize(r.out_pos);
    EXPECT_EQ(r.out, data);
}

}  // namespace
}  // namespace xz_test
