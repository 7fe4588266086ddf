// The .xz container in single-call form: stream header, blocks (header, LZMA2 data,
// padding, check), index and footer, parsed straight from the caller's input with every
// read bounded by in_size. The decoder's memory: its state from xz_dec_init, and the
// probabilities, allocated when the stream's first LZMA2 properties give their size.
#include "xz/xz.h"
#include "xz/xz_bcj_arm.h"
#include "xz/xz_crc32.h"
#include "xz/xz_env.h"
#include "xz/xz_lzma2.h"

struct xz_dec {
    xz::lzma_decoder lzma;
};

namespace xz {
namespace {

constexpr size_t kStreamHeaderSize = 12;
constexpr size_t kStreamFooterSize = 12;
constexpr uint8_t kCheckNone = 0x00;
constexpr uint8_t kCheckCrc32 = 0x01;
constexpr uint8_t kBlockFlagFilterCount = 0x03;
constexpr uint8_t kBlockFlagReserved = 0x3c;
constexpr uint8_t kBlockFlagCompressedSize = 0x40;
constexpr uint8_t kBlockFlagUncompressedSize = 0x80;
constexpr uint64_t kFilterArm = 0x07;
constexpr uint64_t kFilterLzma2 = 0x21;
constexpr uint8_t kLzma2MaxDictBits = 40;
constexpr size_t kFilterSlice = 16384;  // output filtered and checked while it is in cache

uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool is_header_magic(const uint8_t *p, size_t n)
{
    const uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    for (size_t i = 0; i < n; ++i)
        if (p[i] != magic[i])
            return false;
    return true;
}

// A variable-length integer (7 bits a byte, low first, at most 9 bytes, no superfluous zero
// byte). XZ_BUF_ERROR when `end` comes first.
xz_ret read_vli(const uint8_t *in, size_t end, size_t *pos, uint64_t *value)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        if (*pos >= end)
            return XZ_BUF_ERROR;
        const uint8_t byte = in[(*pos)++];
        v |= (uint64_t)(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            if (byte == 0 && i != 0)
                return XZ_DATA_ERROR;
            *value = v;
            return XZ_OK;
        }
    }
    return XZ_DATA_ERROR;
}

// What the index must list: the blocks' count, the sums of their sizes (exact for one
// block) and a CRC32 over their size pairs (order and the rest, short of storing them).
struct record_list {
    uint64_t count;
    uint64_t unpadded_sum, uncompressed_sum;
    uint32_t hash;
};

void add_record(record_list *list, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = (uint8_t)(unpadded >> (8 * i));
        bytes[8 + i] = (uint8_t)(uncompressed >> (8 * i));
    }
    list->hash = crc32(bytes, sizeof(bytes), list->hash);
    list->unpadded_sum += unpadded;
    list->uncompressed_sum += uncompressed;
    ++list->count;
}

struct block_header {
    size_t size;
    bool has_compressed, has_uncompressed;
    uint64_t compressed, uncompressed;
    bool arm;
    uint32_t arm_start;
};

xz_ret parse_block_header(const uint8_t *in, size_t size, block_header *h)
{
    if (crc32(in, size - 4, 0) != get_le32(in + size - 4))
        return XZ_DATA_ERROR;
    const uint8_t flags = in[1];
    if (flags & kBlockFlagReserved)
        return XZ_OPTIONS_ERROR;
    const size_t end = size - 4;
    size_t pos = 2;
    h->size = size;
    h->has_compressed = (flags & kBlockFlagCompressedSize) != 0;
    h->has_uncompressed = (flags & kBlockFlagUncompressedSize) != 0;
    if (h->has_compressed) {
        if (read_vli(in, end, &pos, &h->compressed) != XZ_OK || h->compressed == 0)
            return XZ_DATA_ERROR;
    }
    if (h->has_uncompressed && read_vli(in, end, &pos, &h->uncompressed) != XZ_OK)
        return XZ_DATA_ERROR;
    // Two chains only: LZMA2, or the ARM converter then LZMA2.
    const uint32_t filters = (flags & kBlockFlagFilterCount) + 1u;
    if (filters > 2)
        return XZ_OPTIONS_ERROR;
    h->arm = filters == 2;
    h->arm_start = 0;
    for (uint32_t i = 0; i < filters; ++i) {
        uint64_t id, props;
        if (read_vli(in, end, &pos, &id) != XZ_OK || read_vli(in, end, &pos, &props) != XZ_OK ||
            props > end - pos)
            return XZ_DATA_ERROR;
        if (i + 1 < filters) {
            if (id != kFilterArm || (props != 0 && props != 4))
                return XZ_OPTIONS_ERROR;
            if (props == 4) {
                h->arm_start = get_le32(in + pos);
                if (h->arm_start & 3)
                    return XZ_OPTIONS_ERROR;
            }
        } else if (id != kFilterLzma2 || props != 1 || in[pos] > kLzma2MaxDictBits) {
            return XZ_OPTIONS_ERROR;
        }
        pos += (size_t)props;
    }
    for (; pos < end; ++pos)
        if (in[pos] != 0)
            return XZ_OPTIONS_ERROR;
    return XZ_OK;
}

// Undoes the branch conversion and runs the check over a block's output in one pass. The
// probabilities are dead between blocks (every block starts with a dictionary reset, and
// LZMA data after one must reset them), so their memory holds the CRC tables meanwhile.
uint32_t filter_and_check(uint8_t *out, size_t size, const block_header &h, bool check,
                          uint32_t *scratch)
{
    static_assert(kLzmaMinProbBytes >= kCrc32SliceWords * sizeof(uint32_t));
    if (!check && !h.arm)
        return 0;
    if (check)
        crc32_make_slices(scratch);
    uint32_t crc = 0;
    size_t done = 0;
    if (check && h.arm && ((uintptr_t)out & 3) == 0) {
        done = size & ~(size_t)7;
        crc = bcj_arm_decode_crc32(out, done, h.arm_start, 0, scratch);
    }
    while (done < size) {
        size_t n = size - done < kFilterSlice ? size - done : kFilterSlice;
        if (h.arm)
            bcj_arm_decode(out + done, n, h.arm_start + (uint32_t)done);
        if (check)
            crc = crc32_sliced(out + done, n, crc, scratch);
        done += n;
    }
    return crc;
}

struct stream {
    const uint8_t *in;
    size_t in_size;
    size_t in_pos;
    uint8_t *out;
    size_t out_limit;
    size_t out_pos;
    uint8_t check;
    record_list blocks;
};

// One block from its header size byte (already known to be non-zero).
xz_ret decode_block(lzma_decoder *lzma, stream *st)
{
    const size_t header_size = ((size_t)st->in[st->in_pos] + 1) * 4;
    if (st->in_size - st->in_pos < header_size)
        return XZ_BUF_ERROR;
    block_header h = {};
    xz_ret ret = parse_block_header(st->in + st->in_pos, header_size, &h);
    if (ret != XZ_OK)
        return ret;
    st->in_pos += header_size;

    // Sizes the header declares bound the decoding; running into them is corruption.
    const size_t data_start = st->in_pos;
    const size_t out_start = st->out_pos;
    size_t in_limit = st->in_size;
    size_t out_limit = st->out_limit;
    bool in_bounded = false, out_bounded = false;
    if (h.has_compressed && h.compressed <= in_limit - data_start) {
        in_limit = data_start + (size_t)h.compressed;
        in_bounded = true;
    }
    if (h.has_uncompressed && h.uncompressed <= out_limit - out_start) {
        out_limit = out_start + (size_t)h.uncompressed;
        out_bounded = true;
    }
    ret = lzma2_decode(lzma, st->in, in_limit, &st->in_pos, st->out, &st->out_pos, out_limit);
    // Running into a size the header declared is corruption, not a short buffer.
    if (ret == XZ_BUF_ERROR && (in_bounded || out_bounded))
        ret = XZ_DATA_ERROR;
    if (ret != XZ_OK)
        return ret;
    const uint64_t compressed = st->in_pos - data_start;
    const uint64_t uncompressed = st->out_pos - out_start;
    if ((h.has_compressed && h.compressed != compressed) ||
        (h.has_uncompressed && h.uncompressed != uncompressed))
        return XZ_DATA_ERROR;

    for (uint64_t n = header_size + compressed; n & 3; ++n) {
        if (st->in_pos >= st->in_size)
            return XZ_BUF_ERROR;
        if (st->in[st->in_pos++] != 0)
            return XZ_DATA_ERROR;
    }
    // A block of stored chunks alone has not sized the probabilities yet.
    if (st->check == kCheckCrc32 && !lzma_reserve_probs(lzma, kLzmaMinProbBytes))
        return XZ_MEM_ERROR;
    const uint32_t crc = filter_and_check(st->out + out_start, (size_t)uncompressed, h,
                                          st->check == kCheckCrc32, (uint32_t *)lzma->probs);
    size_t check_size = 0;
    if (st->check == kCheckCrc32) {
        check_size = 4;
        if (st->in_size - st->in_pos < 4)
            return XZ_BUF_ERROR;
        if (get_le32(st->in + st->in_pos) != crc)
            return XZ_DATA_ERROR;
        st->in_pos += 4;
    }
    add_record(&st->blocks, header_size + compressed + check_size, uncompressed);
    return XZ_OK;
}

// The index (from its indicator byte) against the blocks decoded; its size in *size.
xz_ret decode_index(stream *st, size_t *size)
{
    const size_t start = st->in_pos++;
    uint64_t count;
    xz_ret ret = read_vli(st->in, st->in_size, &st->in_pos, &count);
    if (ret != XZ_OK)
        return ret;
    if (count != st->blocks.count)
        return XZ_DATA_ERROR;
    record_list listed = {0, 0, 0, 0};
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded, uncompressed;
        ret = read_vli(st->in, st->in_size, &st->in_pos, &unpadded);
        if (ret == XZ_OK)
            ret = read_vli(st->in, st->in_size, &st->in_pos, &uncompressed);
        if (ret != XZ_OK)
            return ret;
        add_record(&listed, unpadded, uncompressed);
    }
    if (listed.hash != st->blocks.hash || listed.unpadded_sum != st->blocks.unpadded_sum ||
        listed.uncompressed_sum != st->blocks.uncompressed_sum)
        return XZ_DATA_ERROR;
    for (; (st->in_pos - start) & 3; ++st->in_pos) {
        if (st->in_pos >= st->in_size)
            return XZ_BUF_ERROR;
        if (st->in[st->in_pos] != 0)
            return XZ_DATA_ERROR;
    }
    if (st->in_size - st->in_pos < 4)
        return XZ_BUF_ERROR;
    if (crc32(st->in + start, st->in_pos - start, 0) != get_le32(st->in + st->in_pos))
        return XZ_DATA_ERROR;
    st->in_pos += 4;
    *size = st->in_pos - start;
    return XZ_OK;
}

xz_ret decode_stream(lzma_decoder *lzma, stream *st)
{
    const size_t avail = st->in_size - st->in_pos;
    const uint8_t *header = st->in + st->in_pos;
    if (!is_header_magic(header, avail < 6 ? avail : 6))
        return XZ_FORMAT_ERROR;
    if (avail < kStreamHeaderSize)
        return XZ_BUF_ERROR;
    if (crc32(header + 6, 2, 0) != get_le32(header + 8))
        return XZ_DATA_ERROR;
    if (header[6] != 0 || (header[7] & 0xf0) != 0)
        return XZ_OPTIONS_ERROR;
    // Only the checks the payload uses; CRC64, SHA-256 and the rest are refused.
    st->check = header[7];
    if (st->check != kCheckNone && st->check != kCheckCrc32)
        return XZ_OPTIONS_ERROR;
    st->in_pos += kStreamHeaderSize;
    st->blocks = {0, 0, 0, 0};

    for (;;) {
        if (st->in_pos >= st->in_size)
            return XZ_BUF_ERROR;
        if (st->in[st->in_pos] == 0)
            break;
        xz_ret ret = decode_block(lzma, st);
        if (ret != XZ_OK)
            return ret;
    }
    size_t index_size;
    xz_ret ret = decode_index(st, &index_size);
    if (ret != XZ_OK)
        return ret;

    if (st->in_size - st->in_pos < kStreamFooterSize)
        return XZ_BUF_ERROR;
    const uint8_t *footer = st->in + st->in_pos;
    if (footer[10] != 'Y' || footer[11] != 'Z')
        return XZ_DATA_ERROR;
    if (crc32(footer + 4, 6, 0) != get_le32(footer))
        return XZ_DATA_ERROR;
    if (((uint64_t)get_le32(footer + 4) + 1) * 4 != index_size)
        return XZ_DATA_ERROR;
    if (footer[8] != header[6] || footer[9] != header[7])
        return XZ_DATA_ERROR;
    st->in_pos += kStreamFooterSize;
    return XZ_STREAM_END;
}

}  // namespace
}  // namespace xz

extern "C" {

struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;  // the output buffer is the dictionary
    if (mode != XZ_SINGLE)
        return nullptr;
    xz_dec *s = (xz_dec *)xz_env_allocate(sizeof(xz_dec));
    if (s == nullptr)
        return nullptr;
    // The probabilities come with the first LZMA2 properties, sized for their lc + lp.
    s->lzma.probs = nullptr;
    s->lzma.probs_bytes = 0;
    return s;
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    if (b->in_pos > b->in_size || b->out_pos > b->out_size)
        return XZ_BUF_ERROR;
    xz::stream st;
    st.in = b->in;
    st.in_size = b->in_size;
    st.in_pos = b->in_pos;
    st.out = b->out;
    st.out_pos = b->out_pos;
    // An out_size of "everything" must not wrap the end pointer round the address space.
    st.out_limit = b->out_size;
    const size_t room = (size_t)(UINTPTR_MAX - (uintptr_t)b->out);
    if (st.out_limit > room)
        st.out_limit = room;
    xz_ret ret = xz::decode_stream(&s->lzma, &st);
    if (ret == XZ_STREAM_END) {
        b->in_pos = st.in_pos;
        b->out_pos = st.out_pos;
    }
    return ret;
}

void xz_dec_end(struct xz_dec *s)
{
    if (s == nullptr)
        return;
    xz::lzma_release_probs(&s->lzma);
    xz_env_release(s);
}

}  // extern "C"
