// The inspector's checks: every fixed value of the header, the PE/COFF fields and the tag
// table, every relation between the build-dependent sizes, the XZ container of the payload,
// boot_address_table and the global offset table, and finally the payload decoded as the
// boot road decodes it. Offsets are 64-bit while they are computed, so no damaged word can
// wrap one back into the file.
#include "tools/image_checks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "decompressor/decompress.h"
#include "xz/xz.h"
#include "xz/xz_crc32.h"

namespace kovra_inspect {
namespace {

// In this image a file offset and a link address are the same number, because each section's
// VirtualAddress must equal its PointerToRawData. The checks below therefore use addresses read
// from the image directly as offsets.
constexpr uint32_t kTextBase = 0x1000;
constexpr uint32_t kStackSize = 0x1000;
constexpr uint32_t kHeapSize = 0x10000;
constexpr uint32_t kTextOffset = 0x8000;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kA32Nop = 0xe320f000;
constexpr uint32_t kTagTableSize = 28;
constexpr uint32_t kBootAddressTableSize = 36;
constexpr uint32_t kXzHeaderSize = 12;  // stream header and stream footer alike
constexpr uint32_t kCheckSize = 4;      // CRC32
// The moved image lies at (kernel address + length + this) rounded down to 256.
constexpr uint32_t kRelocationGap = 0x900;
// One past the highest 32-bit address. It does not fit a uint32_t, so sums compared with it have
// to be made in 64 bits.
constexpr uint64_t kAddressSpace = uint64_t(1) << 32;

// Works only when a is a power of two, since the mask clears the low bits. 0x1234 with a = 0x1000
// gives 0x2000; a value already on a multiple stays as it is.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Bounds-checked little-endian reader over the image, joined to the report that collects shown
// fields and violations. It borrows both the bytes and the report, so they must outlive it.
class checker {
public:
    checker(const uint8_t *bytes, size_t size, report &out) : bytes_(bytes), size_(size), out_(out)
    {
    }

    size_t size() const { return size_; }
    // Plain pointer arithmetic with no bounds check: the caller must already know that the range
    // lies in the file.
    const uint8_t *at(uint64_t off) const { return bytes_ + off; }
    // Testing off first keeps size_ - off from wrapping, and off + len is never formed because it
    // could overflow. With size 0x100, off 0xfe and len 4, only 2 bytes remain, so the answer is
    // false.
    bool has(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }
    // A byte past the end reads as 0, so callers may read any offset. Where a missing byte must
    // not pass for a zero one, test has() first.
    uint32_t u8(uint64_t off) const { return has(off, 1) ? bytes_[off] : 0; }
    // Built byte by byte, low byte first, so neither the host's byte order nor the offset's
    // alignment matters: bytes 4d 5a give 0x5a4d.
    uint32_t u16(uint64_t off) const { return u8(off) | u8(off + 1) << 8; }
    uint32_t u32(uint64_t off) const { return u16(off) | u16(off + 2) << 16; }

    void show(const char *name, uint32_t value) { out_.fields.push_back({name, value}); }
    // The format attribute counts the implicit this as argument 1, hence 2 and 3. Messages longer
    // than 255 characters are cut by vsnprintf, and past kMaxViolations a fault is only counted,
    // for close() to report.
    void fail(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (out_.violations.size() >= kMaxViolations) {
            ++unlisted_;
            return;
        }
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        out_.violations.push_back(text);
    }
    // Hands the condition back so that a caller can record a fault and branch on it in one step.
    // The text goes through "%s", so a percent sign in it is not taken as a conversion.
    bool expect(bool ok, const char *what)
    {
        if (!ok)
            fail("%s", what);
        return ok;
    }
    void expect_u32(uint64_t off, uint32_t want, const char *what)
    {
        if (u32(off) != want)
            fail("%s at 0x%llx is 0x%x, not 0x%x", what, (unsigned long long)off, u32(off), want);
    }
    void expect_u16(uint64_t off, uint32_t want, const char *what)
    {
        if (u16(off) != want)
            fail("%s at 0x%llx is 0x%x, not 0x%x", what, (unsigned long long)off, u16(off), want);
    }
    // Stops at the end of the file, so bytes beyond it do not count against the range, and an
    // empty or reversed range is true. Callers check the bounds separately.
    bool zero(uint64_t from, uint64_t to) const
    {
        for (uint64_t i = from; i < to && i < size_; ++i)
            if (bytes_[i] != 0)
                return false;
        return true;
    }
    bool same(uint64_t off, const void *want, size_t len) const
    {
        return has(off, len) && memcmp(bytes_ + off, want, len) == 0;
    }
    // The CRC32 of [off, off + len) matches the word at crc_at.
    bool crc_matches(uint64_t off, uint64_t len, uint64_t crc_at) const
    {
        return has(off, len) && has(crc_at, 4) && xz::crc32(bytes_ + off, len, 0) == u32(crc_at);
    }
    // A multibyte integer of the .xz format, at most 9 bytes and not past `end`.
    bool varint(uint64_t &pos, uint64_t end, uint64_t &value) const
    {
        value = 0;
        for (int i = 0; i < 9 && pos < end; ++i) {
            uint32_t b = u8(pos++);
            value |= uint64_t(b & 0x7f) << (7 * i);
            if (!(b & 0x80))
                return true;
        }
        return false;
    }

    // A word repeated over a damaged stretch is one fault, not thousands of lines.
    void close()
    {
        // Added directly, past the limit in fail(): 70 faults give 64 lines and then "and 6 more
        // violations". It must run after the last check, or the count is lost.
        if (unlisted_)
            out_.violations.push_back("and " + std::to_string(unlisted_) + " more violations");
    }

private:
    static constexpr size_t kMaxViolations = 64;
    size_t unlisted_ = 0;
    const uint8_t *bytes_;
    size_t size_;
    report &out_;
};

// What the stages hand to one another. Zero can stand for "not found" in tag_table, size_word and
// stream because a usable value of each is at least kTextBase.
struct layout {
    uint32_t text_size = 0, data_start = 0, data_vsize = 0, data_raw = 0, image_size = 0;
    uint32_t entry = 0, file_end = 0;
    bool sections_usable = false;  // .data starts inside the file, after the code
    uint32_t tag_table = 0;        // 0: unusable, and so for the words below
    uint32_t size_word = 0;
    uint32_t stream = 0;
    uint32_t kernel_size = 0;
};

void check_header(checker &im)
{
    // Stored little-endian, the word begins with the bytes 4d 5a, the "MZ" a PE loader looks for.
    // Run as A32 code it XORs r5 with a constant, so the second copy restores what the first
    // changed.
    im.expect_u32(0x00, 0xe2255a4d, "first MZ instruction");
    im.expect_u32(0x04, 0xe2255a4d, "second MZ instruction");
    for (uint32_t off = 0x08; off < 0x20; off += 4)
        im.expect_u32(off, 0xe1a00000, "no-op move");
    uint32_t branch = im.u32(0x20);
    // Shifting left by 8 drops the opcode, and the signed shift right by 6 extends the sign and
    // leaves the word offset times 4. A32 counts from the instruction's address + 8, so 0xea0003f6
    // at 0x20 gives 0xfd8 + 0x28 = 0x1000.
    int32_t imm = int32_t(branch << 8) >> 6;
    im.expect((branch & 0xff000000) == 0xea000000 && 0x20 + 8 + imm == int32_t(kTextBase),
              "the word at 0x20 must branch to start_boot_image at 0x1000");
    im.expect_u32(0x24, 0x016f2818, "boot image magic");
    im.expect_u32(0x28, 0, "start address");
    im.expect_u32(0x2c, uint32_t(im.size()), "end of the file part (file length)");
    im.expect_u32(0x30, 0x04030201, "endianness flag");
    im.expect_u32(0x34, 0x45454545, "tag-table marker");
    im.expect_u32(0x3c, 0x40, "PE header offset");
    im.show("file end", im.u32(0x2c));
    // Only shown here; check_tag_table decides whether the offset is usable.
    im.show("image_tag_table", im.u32(0x38));
}

// Copies the section sizes into the layout as they are read, before their relations are checked.
// Later stages may rely on them only once sections_usable is set.
void check_pe(checker &im, layout &l)
{
    im.expect(im.same(0x40, "PE\0\0", 4), "PE signature");
    im.expect_u16(0x44, 0x01c2, "Machine");
    im.expect_u16(0x46, 2, "NumberOfSections");
    im.expect_u32(0x48, 0, "TimeDateStamp");
    im.expect_u32(0x4c, 0, "PointerToSymbolTable");
    im.expect_u32(0x50, 0, "NumberOfSymbols");
    // 0x58 + 0x90 = 0xe8, where the section headers start: 0x60 bytes of fields and then six data
    // directories of 8 bytes each, the ones checked for zero from 0xb8.
    im.expect_u16(0x54, 0x90, "SizeOfOptionalHeader");
    im.expect_u16(0x56, 0x0306, "Characteristics");
    im.expect_u16(0x58, 0x010b, "optional-header magic");
    im.expect(im.u8(0x5a) == 0x02 && im.u8(0x5b) == 0x14, "linker version 2.20");
    l.text_size = im.u32(0x5c);
    l.data_vsize = im.u32(0x60);
    l.entry = im.u32(0x68);
    l.data_start = im.u32(0x70);
    l.image_size = im.u32(0x90);
    im.expect_u32(0x64, 0, "SizeOfUninitializedData");
    im.expect_u32(0x6c, kTextBase, "BaseOfCode");
    im.expect_u32(0x74, 0, "ImageBase");
    im.expect_u32(0x78, 0x1000, "SectionAlignment");
    im.expect_u32(0x7c, kFileAlignment, "FileAlignment");
    im.expect_u32(0x80, 0, "operating-system version");
    im.expect_u32(0x84, 1, "image version");
    im.expect_u32(0x88, 0, "subsystem version");
    im.expect_u32(0x8c, 0, "Win32VersionValue");
    im.expect_u32(0x94, 0x1000, "SizeOfHeaders");
    im.expect_u32(0x98, 0, "CheckSum");
    im.expect_u16(0x9c, 10, "Subsystem");
    im.expect_u16(0x9e, 0, "DllCharacteristics");
    for (uint32_t off = 0xa0; off < 0xb4; off += 4)
        im.expect_u32(off, 0, "reserve/commit or LoaderFlags");
    im.expect_u32(0xb4, 6, "NumberOfRvaAndSizes");
    for (uint32_t off = 0xb8; off < 0xe8; off += 4)
        im.expect_u32(off, 0, "data directory");

    im.expect(im.same(0xe8, ".text\0\0\0", 8), "section 1 name .text");
    im.expect_u32(0xf0, l.text_size, ".text VirtualSize = SizeOfCode");
    im.expect_u32(0xf4, kTextBase, ".text VirtualAddress");
    im.expect_u32(0xf8, l.text_size, ".text SizeOfRawData = SizeOfCode");
    im.expect_u32(0xfc, kTextBase, ".text PointerToRawData");
    for (uint32_t off = 0x100; off < 0x10c; off += 4)
        im.expect_u32(off, 0, ".text relocations/line numbers");
    im.expect_u32(0x10c, 0x60000020, ".text Characteristics");

    im.expect(im.same(0x110, ".data\0\0\0", 8), "section 2 name .data");
    im.expect_u32(0x118, l.data_vsize, ".data VirtualSize = SizeOfInitializedData");
    im.expect_u32(0x11c, l.data_start, ".data VirtualAddress = BaseOfData");
    l.data_raw = im.u32(0x120);
    im.expect_u32(0x124, l.data_start, ".data PointerToRawData = BaseOfData");
    for (uint32_t off = 0x128; off < 0x134; off += 4)
        im.expect_u32(off, 0, ".data relocations/line numbers");
    im.expect_u32(0x134, 0xc0000040, ".data Characteristics");
    im.expect_u32(0x138, kA32Nop, "first no-op after the headers");
    im.expect_u32(0x13c, kA32Nop, "second no-op after the headers");
    im.expect(im.zero(0x140, kTextBase), "zero fill from 0x140 to 0x1000");

    // Both conditions are evaluated into variables first. Joining the two expect calls with &&
    // would skip the second whenever the first failed, and its fault would go unreported.
    bool aligned = im.expect(l.data_start % 0x1000 == 0, "BaseOfData is a multiple of 0x1000");
    bool inside = im.expect(l.data_start > kTextBase && l.data_start <= im.size(),
                            "BaseOfData lies after the code and inside the file");
    l.sections_usable = aligned && inside;
    im.expect(l.text_size == l.data_start - kTextBase, "SizeOfCode runs from 0x1000 to BaseOfData");
    im.expect(l.data_raw % kFileAlignment == 0, ".data SizeOfRawData is a multiple of 0x200");
    // Widened before adding: a 32-bit sum of two damaged words could wrap round to the right file
    // length.
    im.expect(uint64_t(l.data_start) + l.data_raw == im.size(),
              "the data section's file part ends the file");
    im.expect(l.data_vsize % kFileAlignment == 0, ".data VirtualSize is a multiple of 0x200");
    im.expect(uint64_t(l.image_size) == uint64_t(l.data_start) + l.data_vsize,
              "SizeOfImage = BaseOfData + .data VirtualSize");
    im.expect(l.entry >= kTextBase && l.entry < l.data_start && l.entry % 4 == 0,
              "AddressOfEntryPoint lies in .text");
    im.show("SizeOfCode", l.text_size);
    im.show("BaseOfData", l.data_start);
    im.show(".data file size", l.data_raw);
    im.show(".data virtual size", l.data_vsize);
    im.show("SizeOfImage", l.image_size);
    im.show("AddressOfEntryPoint", l.entry);
}

// Leaves size_word at 0 when the table or the size word is out of place, and check_image then
// stops. tag_table is stored before the size word is judged, so it can be set while size_word is
// not.
void check_tag_table(checker &im, layout &l)
{
    uint64_t t = im.u32(0x38);
    // t is 64-bit, so adding the table size cannot wrap. The whole 28-byte table has to end at or
    // before .data.
    if (t % 4 != 0 || t < kTextBase || t + kTagTableSize > l.data_start) {
        im.fail("image_tag_table offset lies outside the code section or is unaligned");
        return;
    }
    im.expect_u32(t, 6, "tag table entry length");
    im.expect_u32(t + 4, 0x5a534c4b, "tag KLSZ");
    uint64_t size_word = im.u32(t + 8);
    im.expect_u32(t + 16, kTextOffset, "tag table text offset");
    im.expect_u32(t + 20, kHeapSize, "tag table heap size");
    im.expect_u32(t + 24, 0, "tag table end");
    im.show("payload size word offset", uint32_t(size_word));
    im.show("kernel bss size", im.u32(t + 12));
    l.tag_table = uint32_t(t);
    if (size_word < t + kTagTableSize || size_word + 4 > l.data_start) {
        im.fail("payload size word lies outside the payload area");
        return;
    }
    im.expect(im.zero(size_word + 4, l.data_start), "zero fill after the size word up to .data");
    // Together with the zero fill this allows less than one page of padding: a size word at 0x4ff0
    // ends at 0x4ff4, so .data must start at 0x5000.
    im.expect(align_up(size_word + 4, 0x1000) == l.data_start,
              ".text ends at the size word's end rounded up to 0x1000");
    l.size_word = uint32_t(size_word);
    l.kernel_size = im.u32(size_word);
}

// The XZ stream that ends at the size word, found from its footer backwards.
void check_payload(checker &im, layout &l)
{
    const uint64_t area = uint64_t(l.tag_table) + kTagTableSize;  // the payload lies above
    const uint64_t footer = uint64_t(l.size_word) - kXzHeaderSize;
    // Room for a header and a footer is required first, which leaves footer at least 12 bytes
    // above area and keeps the subtraction below from wrapping.
    if (l.size_word < area + 2 * kXzHeaderSize || im.u8(footer + 10) != 'Y' ||
        im.u8(footer + 11) != 'Z') {
        im.fail("no XZ stream footer right before the size word");
        return;
    }
    // The footer holds its CRC32 first, then the backward size and the flags, which are the six
    // bytes the CRC covers.
    im.expect(im.crc_matches(footer + 4, 6, footer), "stream footer CRC32");
    im.expect(im.u8(footer + 8) == 0 && im.u8(footer + 9) == 1, "stream footer flags: CRC32 check");
    // The field stores the index size in 4-byte units, less one: 1 means 8 bytes. Widening before
    // the + 1 keeps 0xffffffff from turning into 0.
    const uint64_t index_size = (uint64_t(im.u32(footer + 4)) + 1) * 4;
    if (index_size + kXzHeaderSize > footer - area) {
        im.fail("stream footer backward size is too large");
        return;
    }
    const uint64_t index = footer - index_size;
    const uint64_t index_crc = footer - 4;
    uint64_t pos = index;
    uint64_t records = 0, unpadded = 0, uncompressed = 0;
    // The order is the format's: a zero indicator byte, the record count, then the record's two
    // sizes. Each varint advances pos for the next, and && stops at the first that fails.
    bool ok = im.u8(pos++) == 0 && im.varint(pos, index_crc, records) && records == 1 &&
              im.varint(pos, index_crc, unpadded) && im.varint(pos, index_crc, uncompressed);
    if (!im.expect(ok, "the index holds exactly one record"))
        return;
    // Rounded up to 4, the parsed bytes must reach the index CRC exactly. With a 3-byte and a
    // 4-byte size, 1 + 1 + 3 + 4 = 9 bytes become 12, and the CRC makes the index 16.
    im.expect(index + align_up(pos - index, 4) == index_crc,
              "the index's length agrees with the footer's backward size");
    im.expect(im.zero(pos, index_crc), "index padding is zero");
    im.expect(im.crc_matches(index, index_size - 4, index_crc), "index CRC32");
    // The unpadded size covers the block header, the compressed data and the check, but not the
    // padding, so the block's span in the file is this size rounded up to 4.
    const uint64_t block_span = align_up(unpadded, 4);
    // The lower bound is the smallest block header (8), one byte of data and the CRC32. A varint
    // has at most 63 bits, so neither the rounding nor the added 12 can wrap.
    if (unpadded < 8 + 1 + kCheckSize || block_span + kXzHeaderSize > index - area) {
        im.fail("index record does not fit the stream");
        return;
    }
    // For example, an index at 0x4f00 and an unpadded size of 0x2345 give a span of 0x2348, the
    // block at 0x2bb8 and the stream at 0x2bac.
    const uint64_t block = index - block_span;
    const uint64_t stream = block - kXzHeaderSize;
    static const uint8_t kMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    im.expect(im.same(stream, kMagic, 6), "stream header magic");
    im.expect(im.u8(stream + 6) == 0 && im.u8(stream + 7) == 1, "stream header flags: CRC32 check");
    im.expect(im.crc_matches(stream + 6, 2, stream + 8), "stream header CRC32");
    // Stored before the block header is examined, so faults found from here on do not keep the
    // payload from being test-decoded.
    l.stream = uint32_t(stream);

    // Block header: two filters, ARM branch converter (0x07, no properties), LZMA2 0x1a.
    const uint64_t header_size = (uint64_t(im.u8(block)) + 1) * 4;
    // A first byte of 0 marks an index, not a block. The second test leaves at least one byte of
    // compressed data between header and check, so the size subtraction below cannot wrap.
    if (im.u8(block) == 0 || header_size + kCheckSize >= unpadded) {
        im.fail("block header size does not fit the block");
        return;
    }
    const uint64_t header_crc = block + header_size - 4;
    uint32_t flags = im.u8(block + 1);
    im.expect((flags & 0x03) == 1 && (flags & 0x3c) == 0,
              "block header: two filters, no reserved bits");
    pos = block + 2;
    uint64_t v = 0;
    // The two sizes are optional, each announced by its own flag bit. When the bit is clear, &&
    // skips the varint and pos stays on the next field, so this order must be kept.
    if ((flags & 0x40) && im.varint(pos, header_crc, v))
        im.expect(v == unpadded - header_size - kCheckSize,
                  "block header compressed size matches the index");
    if ((flags & 0x80) && im.varint(pos, header_crc, v))
        im.expect(v == uncompressed, "block header uncompressed size matches the index");
    uint64_t id1 = 0, p1 = 1, id2 = 0, p2 = 0;
    // Reads an identifier and a property size for each filter, with no property bytes skipped in
    // between. That fits only because the first filter must have a property size of 0.
    ok = im.varint(pos, header_crc, id1) && im.varint(pos, header_crc, p1) &&
         im.varint(pos, header_crc, id2) && im.varint(pos, header_crc, p2);
    im.expect(ok && id1 == 0x07 && p1 == 0, "first filter is the ARM branch converter");
    im.expect(ok && id2 == 0x21 && p2 == 1 && pos < header_crc && im.u8(pos) == 0x1a,
              "second filter is LZMA2 with dictionary 0x1a");
    im.expect(im.zero(pos + 1, header_crc), "block header padding is zero");
    im.expect(im.crc_matches(block, header_size - 4, header_crc), "block header CRC32");
    // Between the compressed data and the check, up to the next multiple of 4.
    im.expect(im.zero(block + unpadded - kCheckSize, block + block_span - kCheckSize),
              "XZ block padding is zero");

    im.expect(uncompressed == l.kernel_size, "size word equals the index's uncompressed size");
    im.show("payload start", l.stream);
    im.show("payload stream length", uint32_t(l.size_word - stream));
    im.show("payload end", l.size_word + 4);
    im.show("kernel size (size word)", l.kernel_size);
}

// The global offset table's words are link-time addresses: the payload's first byte and the
// end of its size word, each once, and otherwise code or constant data (below the payload)
// or variables (from the data section to the end of the uninitialised data), all distinct.
void check_global_offset_table(checker &im, const layout &l, uint32_t got_end, uint32_t bss_end)
{
    // The value comes first in the pair, so sorting puts equal addresses side by side and the
    // index can still name the word in the message.
    std::vector<std::pair<uint32_t, uint32_t>> words;  // value, index
    // Without a stream start the limit falls back to the size word, so that pointers into the
    // payload area do not add faults of their own.
    const uint32_t text_end = l.stream ? l.stream : l.size_word;
    uint32_t starts = 0, ends = 0;
    for (uint32_t w = l.data_start; w < got_end; w += 4) {
        uint32_t value = im.u32(w), n = (w - l.data_start) / 4;
        words.push_back({value, n});
        if (l.stream && value == l.stream)
            ++starts;
        else if (value == l.size_word + 4)
            ++ends;
        else if (!(value >= kTextBase && value < text_end) &&
                 !(value >= l.data_start && value < bss_end))
            im.fail("global offset table word %u is 0x%x: not the payload's bounds, code, "
                    "constant data or a variable",
                    n, value);
    }
    if (l.stream)
        im.expect(starts == 1, "the global offset table gives the payload's start once");
    im.expect(ends == 1, "the global offset table gives the payload's end once");
    std::sort(words.begin(), words.end());
    // Reports each neighbouring pair, so an address that occurs three times gives two faults.
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i].first == words[i - 1].first)
            im.fail("global offset table words %u and %u are the same address 0x%x",
                    words[i - 1].second, words[i].second, words[i].first);
}

// boot_address_table: found by its own first word (its link address) and the extents that
// follow; every word is checked against the headers. Returns the moved image's extent
// (from the restart point to the scratch heap's end), 0 when unknown.
uint64_t check_boot_address_table(checker &im, layout &l)
{
    uint64_t table = 0;
    // Words 1, 2 and 4 serve as the signature and the first match wins. A wrong value in any of
    // them therefore shows up as a missing table, while the other words get messages of their own.
    for (uint64_t off = kTextBase; off + kBootAddressTableSize <= l.tag_table; off += 4) {
        if (im.u32(off) == off && im.u32(off + 4) == l.file_end &&
            im.u32(off + 12) == l.data_start) {
            table = off;
            break;
        }
    }
    if (!table) {
        im.fail("boot_address_table not found in the code");
        return 0;
    }
    const uint32_t bss_end = im.u32(table + 8);
    const uint32_t got_end = im.u32(table + 16);
    // Words 6 and 7 are offsets from word 6's address, and word 9 is an offset from its own. The
    // cast keeps the sum modulo 2^32, as 32-bit code would. With the table at 0x1200 and a file
    // end of 0x9000, word 7 is 0x9000 - 0x1214 = 0x7dec.
    const uint32_t stack_end = uint32_t(table + 20 + im.u32(table + 20));
    // Word 8 holds bss_end + 0x104000 - restart, solved here for restart: bss_end 0x9100 and word
    // 8 0x10c080 give 0x1080.
    const uint32_t restart = bss_end + 0x104000 - im.u32(table + 28);
    const uint64_t heap_end = uint64_t(stack_end) + kHeapSize;
    const uint64_t moved_end = uint64_t(bss_end) + kStackSize + kHeapSize;
    bool bss_ok = im.expect(bss_end >= l.file_end && bss_end % 4 == 0 && moved_end <= kAddressSpace,
                            "uninitialised data ends after it starts");
    im.expect(uint64_t(stack_end) == uint64_t(bss_end) + kStackSize,
              "the stack (4 KiB) follows the uninitialised data");
    im.expect(uint32_t(table + 20 + im.u32(table + 24)) == l.file_end,
              "word 7 gives the end of the file part");
    im.expect(uint32_t(table + 32 + im.u32(table + 32)) == l.size_word,
              "word 9 gives the payload size word");
    bool restart_ok = im.expect(restart > kTextBase && restart < table,
                                "word 8 names a restart point inside the start-up code");
    // For .data at 0x5000 and a heap end of 0x1a100 the span is 0x15100, which rounds up to
    // 0x15200.
    im.expect(l.data_vsize == align_up(heap_end - l.data_start, kFileAlignment),
              ".data virtual size runs to the scratch heap's end, rounded up to 0x200");
    // At least two words are needed, one for the payload's start and one for its end. The table is
    // walked only when its end is in range, since got_end is that loop's only limit.
    if (im.expect(got_end >= l.data_start + 8 && got_end <= l.file_end &&
                      (got_end - l.data_start) % 4 == 0,
                  "the global offset table lies in the data section's file part"))
        check_global_offset_table(im, l, got_end, bss_end);
    im.show("boot_address_table", uint32_t(table));
    im.show("restart point", restart);
    im.show("uninitialised data end", bss_end);
    im.show("stack end", stack_end);
    im.show("scratch heap end", uint32_t(heap_end));
    im.show("GOT words", (got_end - l.data_start) / 4);
    // The start is rounded down to 32 bytes: restart 0x1094 counts from 0x1080, and with bss_end
    // 0x9100 the extent is 0x1a100 - 0x1080 = 0x19080.
    return bss_ok && restart_ok ? moved_end - (restart & ~31u) : 0;
}

// Whatever RAM start the loader has, the kernel at RAM start + 0x8000 and the image moved
// above it must fit below 4 GiB.
bool check_kernel_fits(checker &im, const layout &l, uint64_t moved_extent)
{
    // With an extent of 0x19080 the fixed part is 0x21980, so the largest kernel that passes is
    // 0xfffde680 bytes. An unknown extent adds 0, and the test then covers just the kernel and the
    // gap.
    uint64_t end = kTextOffset + uint64_t(l.kernel_size) + kRelocationGap + moved_extent;
    const bool fits = end <= kAddressSpace;
    if (!fits)
        im.fail("kernel size 0x%x leaves no room below 4 GiB for the kernel and the moved image",
                l.kernel_size);
    return fits;
}

// The boot road's decoder over the boot road's input: the stream and its size word, the
// output bounded by the size word.
void check_decoded_payload(checker &im, const layout &l, const options &opt)
{
    // The size word comes from the file and sets the size of the decoded output, so the limit is
    // applied before decode_payload is called.
    if (l.kernel_size > opt.max_kernel_size) {
        im.fail("kernel size 0x%x is above the decode limit 0x%llx", l.kernel_size,
                (unsigned long long)opt.max_kernel_size);
        return;
    }
    // Counts the 4 bytes of the size word too, which is why a stream that ends where it should
    // leaves in_pos at in_size - 4.
    const size_t in_size = size_t(l.size_word) + 4 - l.stream;
    decode_result r;
    if (!decode_payload(im.at(l.stream), in_size, l.kernel_size, &r)) {
        im.fail("no memory to decode a kernel of 0x%x bytes", l.kernel_size);
        return;
    }
    if (r.xz_result != XZ_STREAM_END) {
        im.fail("the payload does not decode (result %d): the boot halts with \"%s\"", r.xz_result,
                decode_outcome_message(xz_ret(r.xz_result)));
        return;
    }
    // A stream can decode without error and still yield fewer bytes than the size word claims, so
    // a good result code is not enough.
    if (r.out_pos != l.kernel_size)
        im.fail("the payload decodes to 0x%zx bytes, not the size word's 0x%x", r.out_pos,
                l.kernel_size);
    if (r.in_pos != in_size - 4)
        im.fail("the stream ends 0x%zx bytes into the payload, not at the size word (0x%zx)",
                r.in_pos, in_size - 4);
}

// Each stage needs what the one before found; a stage that found nothing usable ends the road.
void check_image(checker &im, const options &opt)
{
    // At least 0x1200 bytes guarantees that every fixed header offset, all below 0x1000, is really
    // in the file and not read as 0.
    if (im.size() < kTextBase + kFileAlignment) {
        im.fail("file too short for the headers and code");
        return;
    }
    // Makes the casts of the file size to 32 bits exact, here and in check_header.
    if (im.size() >= kAddressSpace) {
        im.fail("file is larger than the 32-bit address space");
        return;
    }
    layout l;
    l.file_end = uint32_t(im.size());
    check_header(im);
    check_pe(im, l);
    if (!l.sections_usable)
        return;
    check_tag_table(im, l);
    if (!l.size_word)
        return;
    // A payload fault does not end the road: stream stays 0 if its start was not found, and the
    // boot table is still checked against the size word.
    check_payload(im, l);
    uint64_t moved_extent = check_boot_address_table(im, l);
    const bool kernel_fits = check_kernel_fits(im, l, moved_extent);
    if (l.stream) {
        // The bytes before the stream plus the data section's file part; the size word and the
        // zero fill after it are not counted.
        im.show("overhead (not payload)", l.stream + l.data_raw);
        if (kernel_fits)
            check_decoded_payload(im, l, opt);
    }
}

}  // namespace

// Borrows the bytes for the length of the call and returns the report by value. Every fault ends
// up as a line in it, so a report without violations means that each check reached has passed.
report inspect_image(const uint8_t *bytes, size_t size, const options &opt)
{
    xz_crc32_init();  // the decoder's CRC32 table serves the container checks too
    report out;
    checker im(bytes, size, out);
    check_image(im, opt);
    im.close();
    return out;
}

}  // namespace kovra_inspect
