// kovra-inspect: prints a boot image's header, PE/COFF fields, tag table, payload bounds and
// size word, and checks every fixed value and every relation between the build-dependent
// sizes. Exit status 0: the image is sound; 1: a check failed; 2: the file cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTextBase = 0x1000;
constexpr uint32_t kStackSize = 0x1000;
constexpr uint32_t kHeapSize = 0x10000;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kA32Nop = 0xe320f000;

struct Image {
    std::vector<uint8_t> bytes;
    bool quiet = false;
    int failures = 0;

    bool has(uint64_t off, uint64_t len) const { return off + len <= bytes.size(); }
    uint32_t u8(uint32_t off) const { return has(off, 1) ? bytes[off] : 0; }
    uint32_t u16(uint32_t off) const { return u8(off) | u8(off + 1) << 8; }
    uint32_t u32(uint32_t off) const { return u16(off) | u16(off + 2) << 16; }

    void show(const char *key, uint32_t value) const
    {
        if (!quiet)
            std::printf("%-28s 0x%08x (%u)\n", key, value, value);
    }
    void fail(const std::string &what)
    {
        ++failures;
        std::printf("VIOLATION: %s\n", what.c_str());
    }
    void expect(bool ok, const std::string &what)
    {
        if (!ok)
            fail(what);
    }
    void expect_u32(uint32_t off, uint32_t want, const char *what)
    {
        uint32_t got = u32(off);
        if (got != want) {
            char text[160];
            std::snprintf(text, sizeof text, "%s at 0x%x is 0x%x, not 0x%x", what, off, got, want);
            fail(text);
        }
    }
    void expect_u16(uint32_t off, uint32_t want, const char *what)
    {
        uint32_t got = u16(off);
        if (got != want) {
            char text[160];
            std::snprintf(text, sizeof text, "%s at 0x%x is 0x%x, not 0x%x", what, off, got, want);
            fail(text);
        }
    }
    bool zero(uint32_t from, uint32_t to) const
    {
        for (uint32_t i = from; i < to && i < bytes.size(); ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    }
};

uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// Multibyte integer of the .xz format; false when it runs past `end` or over 9 bytes.
bool read_varint(const Image &im, uint32_t &pos, uint32_t end, uint64_t &value)
{
    value = 0;
    for (int i = 0; i < 9 && pos < end; ++i) {
        uint32_t b = im.u8(pos++);
        value |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80))
            return true;
    }
    return false;
}

void check_header(Image &im)
{
    im.expect_u32(0x00, 0xe2255a4d, "first MZ instruction");
    im.expect_u32(0x04, 0xe2255a4d, "second MZ instruction");
    for (uint32_t off = 0x08; off < 0x20; off += 4)
        im.expect_u32(off, 0xe1a00000, "no-op move");
    uint32_t branch = im.u32(0x20);
    int32_t imm = int32_t(branch << 8) >> 6;
    im.expect((branch & 0xff000000) == 0xea000000 && 0x20 + 8 + imm == int32_t(kTextBase),
              "the word at 0x20 must branch to start_boot_image at 0x1000");
    im.expect_u32(0x24, 0x016f2818, "boot image magic");
    im.expect_u32(0x28, 0, "start address");
    im.expect_u32(0x2c, uint32_t(im.bytes.size()), "end of the file part (file length)");
    im.expect_u32(0x30, 0x04030201, "endianness flag");
    im.expect_u32(0x34, 0x45454545, "tag-table marker");
    im.expect_u32(0x3c, 0x40, "PE header offset");
    im.show("file end", im.u32(0x2c));
    im.show("image_tag_table", im.u32(0x38));
}

struct Pe {
    uint32_t text_size, data_start, data_vsize, data_raw, image_size, entry;
};

Pe check_pe(Image &im)
{
    im.expect(im.has(0x40, 4) && std::memcmp(&im.bytes[0x40], "PE\0\0", 4) == 0, "PE signature");
    im.expect_u16(0x44, 0x01c2, "Machine");
    im.expect_u16(0x46, 2, "NumberOfSections");
    im.expect_u32(0x48, 0, "TimeDateStamp");
    im.expect_u32(0x4c, 0, "PointerToSymbolTable");
    im.expect_u32(0x50, 0, "NumberOfSymbols");
    im.expect_u16(0x54, 0x90, "SizeOfOptionalHeader");
    im.expect_u16(0x56, 0x0306, "Characteristics");
    im.expect_u16(0x58, 0x010b, "optional-header magic");
    im.expect(im.u8(0x5a) == 0x02 && im.u8(0x5b) == 0x14, "linker version 2.20");
    Pe pe{im.u32(0x5c), im.u32(0x70), im.u32(0x60), 0, im.u32(0x90), im.u32(0x68)};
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

    im.expect(im.has(0xe8, 8) && std::memcmp(&im.bytes[0xe8], ".text\0\0\0", 8) == 0,
              "section 1 name .text");
    im.expect_u32(0xf0, pe.text_size, ".text VirtualSize = SizeOfCode");
    im.expect_u32(0xf4, kTextBase, ".text VirtualAddress");
    im.expect_u32(0xf8, pe.text_size, ".text SizeOfRawData = SizeOfCode");
    im.expect_u32(0xfc, kTextBase, ".text PointerToRawData");
    for (uint32_t off = 0x100; off < 0x10c; off += 4)
        im.expect_u32(off, 0, ".text relocations/line numbers");
    im.expect_u32(0x10c, 0x60000020, ".text Characteristics");

    im.expect(im.has(0x110, 8) && std::memcmp(&im.bytes[0x110], ".data\0\0\0", 8) == 0,
              "section 2 name .data");
    im.expect_u32(0x118, pe.data_vsize, ".data VirtualSize = SizeOfInitializedData");
    im.expect_u32(0x11c, pe.data_start, ".data VirtualAddress = BaseOfData");
    pe.data_raw = im.u32(0x120);
    im.expect_u32(0x124, pe.data_start, ".data PointerToRawData = BaseOfData");
    for (uint32_t off = 0x128; off < 0x134; off += 4)
        im.expect_u32(off, 0, ".data relocations/line numbers");
    im.expect_u32(0x134, 0xc0000040, ".data Characteristics");
    im.expect_u32(0x138, kA32Nop, "first no-op after the headers");
    im.expect_u32(0x13c, kA32Nop, "second no-op after the headers");
    im.expect(im.zero(0x140, kTextBase), "zero fill from 0x140 to 0x1000");

    im.expect(pe.data_start % 0x1000 == 0, "BaseOfData is a multiple of 0x1000");
    im.expect(pe.text_size == pe.data_start - kTextBase,
              "SizeOfCode runs from 0x1000 to BaseOfData");
    im.expect(pe.data_raw % kFileAlignment == 0, ".data SizeOfRawData is a multiple of 0x200");
    im.expect(uint64_t(pe.data_start) + pe.data_raw == im.bytes.size(),
              "the data section's file part ends the file");
    im.expect(pe.data_vsize % kFileAlignment == 0, ".data VirtualSize is a multiple of 0x200");
    im.expect(pe.image_size == pe.data_start + pe.data_vsize,
              "SizeOfImage = BaseOfData + .data VirtualSize");
    im.expect(pe.entry >= kTextBase && pe.entry < pe.data_start && pe.entry % 4 == 0,
              "AddressOfEntryPoint lies in .text");
    im.show("SizeOfCode", pe.text_size);
    im.show("BaseOfData", pe.data_start);
    im.show(".data file size", pe.data_raw);
    im.show(".data virtual size", pe.data_vsize);
    im.show("SizeOfImage", pe.image_size);
    im.show("AddressOfEntryPoint", pe.entry);
    return pe;
}

// The tag table; returns the payload size word's offset (0 when unusable).
uint32_t check_tag_table(Image &im, const Pe &pe)
{
    uint32_t t = im.u32(0x38);
    if (t % 4 != 0 || t < kTextBase || !im.has(t, 28) || t + 28 > pe.data_start) {
        im.fail("image_tag_table offset lies outside the code section or is unaligned");
        return 0;
    }
    im.expect_u32(t, 6, "tag table entry length");
    im.expect_u32(t + 4, 0x5a534c4b, "tag KLSZ");
    uint32_t size_word = im.u32(t + 8);
    im.expect_u32(t + 16, 0x8000, "tag table text offset");
    im.expect_u32(t + 20, kHeapSize, "tag table heap size");
    im.expect_u32(t + 24, 0, "tag table end");
    im.show("payload size word offset", size_word);
    im.show("kernel bss size", im.u32(t + 12));
    if (size_word < t + 28 || size_word + 4 > pe.data_start) {
        im.fail("payload size word lies outside the payload area");
        return 0;
    }
    im.expect(im.zero(size_word + 4, pe.data_start), "zero fill after the size word up to .data");
    im.expect(align_up(size_word + 4, 0x1000) == pe.data_start,
              ".text ends at the size word's end rounded up to 0x1000");
    return size_word;
}

// The XZ stream that ends at the size word; returns its first byte (0 when unusable).
uint32_t check_payload(Image &im, uint32_t size_word)
{
    uint32_t footer = size_word - 12;
    if (size_word < 64 || im.u8(size_word - 2) != 'Y' || im.u8(size_word - 1) != 'Z') {
        im.fail("no XZ stream footer right before the size word");
        return 0;
    }
    im.expect(crc32(&im.bytes[footer + 4], 6) == im.u32(footer), "stream footer CRC32");
    im.expect(im.u8(footer + 8) == 0 && im.u8(footer + 9) == 1, "stream footer flags: CRC32 check");
    uint32_t index_size = (im.u32(footer + 4) + 1) * 4;
    if (index_size > footer) {
        im.fail("stream footer backward size is too large");
        return 0;
    }
    uint32_t index = footer - index_size;
    uint32_t pos = index;
    uint64_t records = 0, unpadded = 0, uncompressed = 0;
    bool ok = im.u8(pos++) == 0 && read_varint(im, pos, footer, records) && records == 1 &&
              read_varint(im, pos, footer, unpadded) && read_varint(im, pos, footer, uncompressed);
    im.expect(ok, "the index holds exactly one record");
    if (!ok)
        return 0;
    im.expect(crc32(&im.bytes[index], index_size - 4) == im.u32(footer - 4), "index CRC32");
    uint64_t block_span = (unpadded + 3) & ~uint64_t(3);
    if (block_span + 12 > index) {
        im.fail("index record does not fit the stream");
        return 0;
    }
    uint32_t block = index - uint32_t(block_span);
    uint32_t stream = block - 12;
    static const uint8_t kMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    im.expect(std::memcmp(&im.bytes[stream], kMagic, 6) == 0, "stream header magic");
    im.expect(im.u8(stream + 6) == 0 && im.u8(stream + 7) == 1, "stream header flags: CRC32 check");
    im.expect(crc32(&im.bytes[stream + 6], 2) == im.u32(stream + 8), "stream header CRC32");

    // Block header: two filters, ARM branch converter (0x07, no properties), LZMA2 0x1a.
    uint32_t header_size = (im.u8(block) + 1) * 4;
    if (block + header_size > index) {
        im.fail("block header runs past the index");
        return 0;
    }
    uint32_t flags = im.u8(block + 1);
    im.expect((flags & 0x03) == 1 && (flags & 0x3c) == 0,
              "block header: two filters, no reserved bits");
    pos = block + 2;
    uint64_t v;
    if (flags & 0x40)
        read_varint(im, pos, block + header_size, v);
    if (flags & 0x80) {
        read_varint(im, pos, block + header_size, v);
        im.expect(v == uncompressed, "block header uncompressed size matches the index");
    }
    uint64_t id1 = 0, p1 = 1, id2 = 0, p2 = 0;
    ok = read_varint(im, pos, block + header_size, id1) &&
         read_varint(im, pos, block + header_size, p1) &&
         read_varint(im, pos, block + header_size, id2) &&
         read_varint(im, pos, block + header_size, p2);
    im.expect(ok && id1 == 0x07 && p1 == 0, "first filter is the ARM branch converter");
    im.expect(ok && id2 == 0x21 && p2 == 1 && im.u8(pos) == 0x1a,
              "second filter is LZMA2 with dictionary 0x1a");
    im.expect(im.zero(pos + 1, block + header_size - 4), "block header padding is zero");
    im.expect(crc32(&im.bytes[block], header_size - 4) == im.u32(block + header_size - 4),
              "block header CRC32");

    uint32_t length = size_word - stream;
    im.expect(length % 4 == 0, "the stream's length is a multiple of 4");
    im.expect(uncompressed == im.u32(size_word), "size word equals the index's uncompressed size");
    im.show("payload start", stream);
    im.show("payload stream length", length);
    im.show("payload end", size_word + 4);
    im.show("kernel size (size word)", im.u32(size_word));
    return stream;
}

// boot_address_table: found by its own first word (its link address) and the extents that
// follow; every word is checked against the headers.
void check_boot_address_table(Image &im, const Pe &pe, uint32_t size_word)
{
    uint32_t file_end = uint32_t(im.bytes.size());
    uint32_t table = 0;
    for (uint32_t off = kTextBase; off + 36 <= im.u32(0x38); off += 4) {
        if (im.u32(off) == off && im.u32(off + 4) == file_end &&
            im.u32(off + 12) == pe.data_start) {
            table = off;
            break;
        }
    }
    if (!table) {
        im.fail("boot_address_table not found in the code");
        return;
    }
    uint32_t bss_end = im.u32(table + 8);
    uint32_t got_end = im.u32(table + 16);
    uint32_t stack_end = table + 20 + im.u32(table + 20);
    uint32_t restart = bss_end + 0x104000 - im.u32(table + 28);
    im.expect(bss_end >= file_end && bss_end % 4 == 0, "uninitialised data ends after it starts");
    im.expect(got_end >= pe.data_start && got_end <= file_end && (got_end - pe.data_start) % 4 == 0,
              "the global offset table lies in the data section's file part");
    im.expect(stack_end == bss_end + kStackSize,
              "the stack (4 KiB) follows the uninitialised data");
    im.expect(table + 20 + im.u32(table + 24) == file_end, "word 7 gives the end of the file part");
    im.expect(table + 32 + im.u32(table + 32) == size_word, "word 9 gives the payload size word");
    im.expect(restart > kTextBase && restart < table,
              "word 8 names a restart point inside the start-up code");
    uint32_t heap_end = stack_end + kHeapSize;
    im.expect(pe.data_vsize == align_up(heap_end - pe.data_start, kFileAlignment),
              ".data virtual size runs to the scratch heap's end, rounded up to 0x200");
    for (uint32_t w = pe.data_start; w < got_end; w += 4)
        im.expect(im.u32(w) < heap_end, "global offset table word points inside the image");
    im.show("boot_address_table", table);
    im.show("restart point", restart);
    im.show("uninitialised data end", bss_end);
    im.show("stack end", stack_end);
    im.show("scratch heap end", heap_end);
    im.show("GOT words", (got_end - pe.data_start) / 4);
}

}  // namespace

int main(int argc, char **argv)
{
    Image im;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0)
            im.quiet = true;
        else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: kovra-inspect [--quiet] IMAGE\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kovra-inspect: cannot read %s\n", path);
        return 2;
    }
    im.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (im.bytes.size() < kTextBase + 0x200) {
        std::printf("VIOLATION: file too short for the headers and code\n");
        return 1;
    }
    check_header(im);
    Pe pe = check_pe(im);
    uint32_t size_word = check_tag_table(im, pe);
    if (size_word) {
        uint32_t stream = check_payload(im, size_word);
        if (stream) {
            im.expect(stream >= im.u32(0x38) + 28, "the payload starts after the tag table");
            im.show("overhead (not payload)", stream + pe.data_raw);
        }
        check_boot_address_table(im, pe, size_word);
    }
    if (!im.quiet)
        std::printf("%s\n", im.failures ? "FAILED" : "OK");
    return im.failures ? 1 : 0;
}
