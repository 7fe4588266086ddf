/*
 * Builds test inputs, turns them into .xz streams and runs the decoder under test on them,
 * counting its heap use on the side. Data flows from the seeded generators through encode, or
 * through lzma2_from_chunks and wrap_lzma2 when a test needs exact control of the layout, and then
 * into decode or liblzma_decode. Setup failures throw instead of returning a status, so a broken
 * harness does not look like a decoder result. The xz_env_* hooks at the end share one heap_record
 * and one map of live blocks, which reset_heap clears between measurements.
 */
#include "xz_harness.h"

#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "xz/xz_env.h"

namespace xz_test {
namespace {

// Maps each live block to its requested size, because a release passes only the pointer and
// live_bytes must drop by the right amount.
std::map<void *, size_t> &blocks()
{
    static std::map<void *, size_t> live;
    return live;
}

uint32_t next_random(uint32_t *state)
{  // xorshift32: incompressible in every bit
    // Xorshift maps 0 to 0 forever, so a zero state is replaced by a fixed nonzero one.
    uint32_t x = *state ? *state : 0x9e3779b9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xac 0x02, and 0 is a single 0x00.
void put_vli(bytes *out, uint64_t v)
{
    while (v >= 0x80) {
        out->push_back((uint8_t)(v | 0x80));
        v >>= 7;
    }
    out->push_back((uint8_t)v);
}

void put_le32(bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back((uint8_t)(v >> (8 * i)));
}

// Pads relative to from, not to the start of out, until the length since from is a multiple of 4.
void pad4(bytes *out, size_t from)
{
    while ((out->size() - from) & 3)
        out->push_back(0);
}

uint32_t crc32_of(const uint8_t *p, size_t n) { return lzma_crc32(p, n, 0); }

}  // namespace

heap_record &heap()
{
    static heap_record record;
    return record;
}

// Refuses while blocks are live: their later release would subtract from counters already put back
// to their defaults. This also resets fail_at, so set that afterwards.
void reset_heap()
{
    if (!blocks().empty())
        throw std::logic_error("reset_heap with live blocks");
    heap() = heap_record();
}

// --- Inputs.

bytes random_bytes(size_t size, uint32_t seed)
{
    bytes b(size);
    for (auto &c : b)
        c = (uint8_t)next_random(&seed);
    return b;
}

bytes runs(size_t size, uint32_t seed)
{
    bytes b;
    b.reserve(size);
    while (b.size() < size) {
        // The value is one of 0x00, 0x55, 0xaa and 0xff. Neighbouring runs may draw the same one
        // and merge.
        uint8_t value = (uint8_t)(next_random(&seed) & 3) * 0x55;
        size_t n = 1 + next_random(&seed) % 3000;
        for (size_t i = 0; i < n && b.size() < size; ++i)
            b.push_back(value);
    }
    return b;
}

bytes text_like(size_t size, uint32_t seed)
{
    static const char *const words[] = {"boot ",   "kernel ",     "image ",   "device ", "tree ",
                                        "memory ", "cache ",      "the ",     "of ",     "and ",
                                        "\n",      "decompress ", "payload ", "stack ",  "heap "};
    bytes b;
    b.reserve(size + 16);
    while (b.size() < size) {
        const char *w = words[next_random(&seed) % (sizeof(words) / sizeof(words[0]))];
        b.insert(b.end(), w, w + strlen(w));
    }
    // The last word may overshoot the size, so it is cut here, possibly in the middle.
    b.resize(size);
    return b;
}

// Returns the first size bytes of the installed libgcc.a, archive headers included, starting over
// when the file is used up. The bytes therefore depend on the toolchain present, not on a seed.
bytes arm_code(size_t size)
{
    // Kept for the whole process, so the file is read once. Reading stops at about 8 MiB.
    static bytes source;
    if (source.empty()) {
        glob_t g;
        if (glob("/usr/lib/gcc/arm-none-eabi/*/libgcc.a", 0, nullptr, &g) != 0 || g.gl_pathc == 0)
            throw std::runtime_error("no arm-none-eabi libgcc.a");
        FILE *f = fopen(g.gl_pathv[0], "rb");
        // The path belongs to g, so it can be freed only after fopen has used it.
        globfree(&g);
        if (f == nullptr)
            throw std::runtime_error("cannot open libgcc.a");
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && source.size() < (8u << 20))
            source.insert(source.end(), buf, buf + n);
        fclose(f);
    }
    bytes b;
    b.reserve(size);
    while (b.size() < size) {
        size_t n = std::min(size - b.size(), source.size());
        b.insert(b.end(), source.begin(), source.begin() + (ptrdiff_t)n);
    }
    return b;
}

// Cycles through ARM code, text, random bytes and runs in pieces of 4096 to 64095 bytes, the last
// cut to fit, so one stream meets both compressible and incompressible stretches.
bytes mixed(size_t size, uint32_t seed)
{
    bytes b;
    b.reserve(size);
    for (uint32_t part = 0; b.size() < size; ++part) {
        size_t n = std::min(size - b.size(), (size_t)(4096 + next_random(&seed) % 60000));
        bytes piece;
        switch (part % 4) {
        case 0:
            // Asks for extra bytes and drops them from the front, so that ARM pieces start at
            // different offsets: part 4 starts at 16384, part 8 at 4096.
            piece = arm_code(n + 4096 * (part % 7));
            piece.erase(piece.begin(), piece.end() - (ptrdiff_t)n);
            break;
        case 1:
            piece = text_like(n, seed + part);
            break;
        case 2:
            piece = random_bytes(n, seed + part);
            break;
        default:
            piece = runs(n, seed + part);
            break;
        }
        b.insert(b.end(), piece.begin(), piece.end());
    }
    return b;
}

// --- Encoding with liblzma.

std::string settings::name() const
{
    // The matrix test uses this as part of its test names, so it must stay within letters, digits
    // and underscores and differ between settings. Preset 6 with a 4096-byte dictionary, negative
    // lc, ARM and CRC32 gives p6_d4096_arm_crc32.
    char n[96];
    int len = snprintf(n, sizeof(n), "p%u%s", preset, extreme ? "e" : "");
    if (dict_size)
        len += snprintf(n + len, sizeof(n) - (size_t)len, "_d%u", dict_size);
    if (lc >= 0)
        len += snprintf(n + len, sizeof(n) - (size_t)len, "_lc%dlp%dpb%d", lc, lp, pb);
    if (arm)
        len += snprintf(n + len, sizeof(n) - (size_t)len, "_arm");
    len +=
        snprintf(n + len, sizeof(n) - (size_t)len, check == LZMA_CHECK_NONE ? "_none" : "_crc32");
    if (block_size)
        snprintf(n + len, sizeof(n) - (size_t)len, "_b%llu", (unsigned long long)block_size);
    return n;
}

bytes encode(const bytes &data, const settings &s)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, s.preset | (s.extreme ? LZMA_PRESET_EXTREME : 0)))
        throw std::runtime_error("bad preset");
    if (s.dict_size)
        opt.dict_size = s.dict_size;
    // A nonnegative lc switches all three values over together; otherwise the preset's own stay.
    if (s.lc >= 0) {
        opt.lc = (uint32_t)s.lc;
        opt.lp = (uint32_t)s.lp;
        opt.pb = (uint32_t)s.pb;
    }
    lzma_filter filters[3];
    int n = 0;
    // The order matters: the ARM filter comes before LZMA2, which must be last in the chain, and
    // LZMA_VLI_UNKNOWN ends the array.
    if (s.arm)
        filters[n++] = {LZMA_FILTER_ARM, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &opt};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret r;
    // The plain encoder would put all the data in one block. The multithreaded one starts a new
    // block every block_size bytes, even with a single thread.
    if (s.block_size) {
        lzma_mt mt = {};
        mt.threads = 1;
        mt.block_size = s.block_size;
        mt.filters = filters;
        mt.check = s.check;
        r = lzma_stream_encoder_mt(&strm, &mt);
    } else {
        r = lzma_stream_encoder(&strm, filters, s.check);
    }
    if (r != LZMA_OK)
        throw std::runtime_error("encoder init failed: " + s.name());
    // There is one lzma_code call and no loop, so the whole stream must fit. The slack covers
    // incompressible data and the overhead of small blocks.
    bytes out(data.size() + data.size() / 2 + 65536);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    r = lzma_code(&strm, LZMA_FINISH);
    size_t produced = out.size() - strm.avail_out;
    // Released before the check so that a failed encode does not leak the encoder.
    lzma_end(&strm);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("encode failed: " + s.name());
    out.resize(produced);
    return out;
}

// Fails if the output would exceed out_limit. liblzma moves out_pos only on success, so out ends
// up empty on failure. Input left over after the stream is not reported.
bool liblzma_decode(const bytes &stream, size_t out_limit, bytes *out)
{
    out->assign(out_limit, 0);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                           stream.size(), out->data(), &out_pos, out_limit);
    out->resize(out_pos);
    return r == LZMA_OK;
}

// --- Hand-assembled streams.

bytes lzma_chunk_payload(const bytes &data, uint8_t props, const bytes *preset)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    // The property byte is (pb * 5 + lp) * 9 + lc. For 108, pb is 108 / 45 = 2, the remainder 18
    // gives lp 2, and lc is 0.
    opt.pb = props / 45;
    opt.lp = props % 45 / 9;
    opt.lc = props % 9;
    opt.dict_size = 1u << 20;
    // Primes the encoder's dictionary, so matches may reach back into these bytes; the decoder
    // must already hold them as history.
    if (preset) {
        opt.preset_dict = preset->data();
        opt.preset_dict_size = (uint32_t)preset->size();
    }
    // No end marker is allowed, so the encoder needs the exact size in advance. An LZMA2 chunk
    // header carries the sizes itself.
    opt.ext_flags = 0;
    opt.ext_size_low = (uint32_t)data.size();
    opt.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes out(data.size() + 1024);
    size_t out_pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos,
                               out.size()) != LZMA_OK)
        throw std::runtime_error("raw LZMA encode failed");
    out.resize(out_pos);
    // The chunk header has 16 bits for the packed size and 21 for the unpacked size, both stored
    // minus one.
    if (out.size() > 65536 || data.size() > (2u << 20))
        throw std::runtime_error("chunk too big");
    return out;
}

bytes lzma2_from_chunks(const std::vector<chunk> &chunks)
{
    bytes out;
    uint8_t props = 0;  // in force for chunks that keep them
    for (const chunk &c : chunks) {
        // Sizes are stored minus one, so a chunk must not be empty. Stored chunks have just 16
        // bits for theirs, which limits them to 65536 bytes.
        const size_t u = c.data.size() - 1;
        if (c.type == chunk::lzma) {
            // Controls from 0xc0 up bring new properties; 0x80 and 0xa0 keep the previous ones and
            // ignore c.props. After a chunk with 108, an 0xa0 chunk is encoded with 108 too.
            if (c.control >= 0xc0)
                props = c.props;
            bytes payload = lzma_chunk_payload(c.data, props);
            const size_t p = payload.size() - 1;
            // The low five bits of the control byte hold the top of the size: 70000 bytes with
            // control 0xe0 give 0xe1 0x11 0x6f.
            out.push_back((uint8_t)(c.control | ((u >> 16) & 0x1f)));
            out.push_back((uint8_t)(u >> 8));
            out.push_back((uint8_t)u);
            out.push_back((uint8_t)(p >> 8));
            out.push_back((uint8_t)p);
            if (c.control >= 0xc0)
                out.push_back(c.props);
            out.insert(out.end(), payload.begin(), payload.end());
        } else {
            out.push_back(c.type == chunk::stored_dict_reset ? 0x01 : 0x02);
            out.push_back((uint8_t)(u >> 8));
            out.push_back((uint8_t)u);
            out.insert(out.end(), c.data.begin(), c.data.end());
        }
    }
    // A zero control byte ends the LZMA2 data.
    out.push_back(0x00);
    return out;
}

bytes wrap_lzma2(const bytes &lzma2, const bytes &plain, const container_options &o)
{
    bytes s = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, o.check};
    put_le32(&s, crc32_of(s.data() + 6, 2));

    const size_t block_start = s.size();
    // The first byte is a placeholder for the header size. The flags hold the filter count minus
    // one, and 0xc0 marks both size fields as present.
    bytes h = {0x00, (uint8_t)((o.arm ? 1 : 0) | (o.write_sizes ? 0xc0 : 0))};
    if (o.write_sizes) {
        // A nonzero delta makes the header's size disagree with the data, while the index below
        // keeps the true figure.
        put_vli(&h, lzma2.size() + o.compressed_delta);
        put_vli(&h, plain.size() + o.uncompressed_delta);
    }
    if (o.arm) {
        h.push_back(0x07);
        h.push_back((uint8_t)o.arm_props.size());
        h.insert(h.end(), o.arm_props.begin(), o.arm_props.end());
    }
    h.push_back(0x21);
    h.push_back(0x01);
    h.push_back(o.dict_byte);
    while ((h.size() + 4) & 3)
        h.push_back(0);
    // Counts the CRC that follows, in units of four bytes minus one. Without sizes or ARM, 5 bytes
    // are padded to 8, and (8 + 4) / 4 - 1 = 2.
    h[0] = (uint8_t)((h.size() + 4) / 4 - 1);
    put_le32(&h, crc32_of(h.data(), h.size()));
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), lzma2.begin(), lzma2.end());
    pad4(&s, block_start);
    const size_t check_size = o.check == 1 ? 4 : 0;
    if (check_size)
        put_le32(&s, crc32_of(plain.data(), plain.size()));

    const size_t index_start = s.size();
    s.push_back(0x00);
    put_vli(&s, 1);
    // The index wants the block size without its padding, so this is summed from the parts rather
    // than taken from s. By now h includes its CRC.
    put_vli(&s, h.size() + lzma2.size() + check_size);
    put_vli(&s, plain.size());
    pad4(&s, index_start);
    put_le32(&s, crc32_of(s.data() + index_start, s.size() - index_start));
    // Taken after the index CRC is appended, since the footer's figure covers it.
    const uint32_t backward = (uint32_t)((s.size() - index_start) / 4 - 1);

    // Built apart because its CRC stands in front of the fields it covers.
    bytes footer;
    put_le32(&footer, backward);
    footer.push_back(0x00);
    footer.push_back(o.check);
    put_le32(&s, crc32_of(footer.data(), footer.size()));
    s.insert(s.end(), footer.begin(), footer.end());
    s.push_back('Y');
    s.push_back('Z');
    return s;
}

// --- The decoder under test.

result decode(const bytes &stream, size_t out_size, size_t claimed_out_size)
{
    // Exact-size heap blocks so that ASan sees a read or write one byte outside.
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() ? stream.size() : 1]);
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!stream.empty())
        memcpy(in.get(), stream.data(), stream.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size ? out_size : 1]);
    // The fill lets a test tell bytes the decoder left alone from bytes it wrote.
    memset(out.get(), 0xa5, out_size);

    xz_crc32_init();
    xz_dec *d = xz_dec_init(XZ_SINGLE, 0);
    if (d == nullptr)
        throw std::runtime_error("xz_dec_init failed");
    // A claimed size of 0 means the real one. A larger claim tells the decoder of more room than
    // the buffer has.
    xz_buf b = {in.get(),  0, stream.size(),
                out.get(), 0, claimed_out_size ? claimed_out_size : out_size};
    result r;
    r.ret = xz_dec_run(d, &b);
    xz_dec_end(d);
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    // Copies the whole buffer, not just out_pos bytes, so the untouched tail can be checked.
    r.out.assign(out.get(), out.get() + out_size);
    return r;
}

}  // namespace xz_test

extern "C" {

void *xz_env_allocate(size_t size)
{
    xz_test::heap_record &h = xz_test::heap();
    ++h.allocations;
    // Counts from 1 and includes refused calls: fail_at 3 refuses the third request alone, and 0
    // refuses none.
    if (h.fail_at != 0 && h.allocations == h.fail_at)
        return nullptr;
    // A zero-size request still gets a real block, so null means failure and nothing else. It is
    // recorded as size 0.
    void *p = malloc(size ? size : 1);
    if (p == nullptr)
        return nullptr;
    xz_test::blocks()[p] = size;
    h.sizes.push_back(size);
    ++h.live;
    h.live_bytes += size;
    if (h.live_bytes > h.peak_bytes)
        h.peak_bytes = h.live_bytes;
    return p;
}

void xz_env_release(void *block)
{
    if (block == nullptr)
        return;
    auto &live = xz_test::blocks();
    // Looked up before anything is freed, so a foreign or already released pointer stops the test
    // here instead of corrupting the heap.
    auto it = live.find(block);
    if (it == live.end())
        abort();  // not ours, or released twice
    xz_test::heap_record &h = xz_test::heap();
    --h.live;
    h.live_bytes -= it->second;
    live.erase(it);
    free(block);
}

}  // extern "C"
