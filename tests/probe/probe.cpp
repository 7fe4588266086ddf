// The probe kernel: reports, as key=value lines over ARM semihosting, what the boot image
// handed it (registers, mode, control registers, its address, a CRC32 of its own image, the
// page-directory entry for its own section, the device tree's memory nodes and /chosen, the
// initial RAM disk that /chosen names; after UEFI also the memory map and the configuration
// tables that /chosen leads to), then exits QEMU: status 0 when its image is intact, 1 when
// the CRC32 does not match.
#include <stddef.h>
#include <stdint.h>

extern "C" uint32_t semihosting(uint32_t op, const void *arg);

// The compiler may clear structures with memset; the probe has no library.
extern "C" void *memset(void *dest, int c, size_t n)
{
    volatile uint8_t *d = static_cast<uint8_t *>(dest);
    while (n--)
        *d++ = uint8_t(c);
    return dest;
}

namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kFdtMagic = 0xd00dfeed;

struct EntryState {
    uint32_t address, sctlr, hsctlr, hvbar, counter, counter_frequency;
};

struct Line {
    char text[512];
    size_t n = 0;
    void put(char c)
    {
        if (n + 1 < sizeof text)
            text[n++] = c;
    }
    void put(const char *s)
    {
        while (*s)
            put(*s++);
    }
    void hex(uint32_t v)
    {
        put("0x");
        for (int shift = 28; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(v >> shift) & 0xf]);
    }
    void emit()
    {
        put('\n');
        text[n] = 0;
        semihosting(kSysWrite0, text);
        n = 0;
    }
};

void report(const char *key, uint32_t value)
{
    Line l;
    l.put(key);
    l.put('=');
    l.hex(value);
    l.emit();
}

void report_text(const char *key, const char *value)
{
    Line l;
    l.put(key);
    l.put('=');
    l.put(value);
    l.emit();
}

uint32_t crc32(const uint8_t *p, uint32_t n, uint32_t skip_at)
{
    uint32_t crc = 0xffffffff;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = (i >= skip_at && i < skip_at + 4) ? 0 : p[i];
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool equal(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

bool printable(const uint8_t *v, uint32_t len)
{
    if (len == 0 || v[len - 1] != 0)
        return false;
    for (uint32_t i = 0; i + 1 < len; ++i)
        if (v[i] < 0x20 || v[i] > 0x7e)
            return false;
    return true;
}

void report_property(const char *prefix, const char *node, const char *name, const uint8_t *v,
                     uint32_t len)
{
    Line l;
    l.put(prefix);
    l.put(node);
    l.put('.');
    l.put(name);
    l.put('=');
    if (printable(v, len)) {
        l.put(reinterpret_cast<const char *>(v));
    } else {
        for (uint32_t i = 0; i + 4 <= len; i += 4) {
            if (i)
                l.put(',');
            l.hex(be32(v + i));
        }
    }
    l.emit();
}

// What /chosen says about the UEFI firmware that ran before us (0 when it did not).
struct UefiHandover {
    uint32_t system_table, mmap_start, mmap_size, desc_size;
};

uint32_t last_be32(const uint8_t *v, uint32_t len) { return len >= 4 ? be32(v + len - 4) : 0; }

// The initial RAM disk's bounds, under the stub's names or a boot loader's (who put it in the
// firmware's tree before the stub ran); the low words, as this is a 32-bit machine.
struct RamDisk {
    uint32_t start, end;
};

void note_ramdisk_property(RamDisk *disk, const char *name, const uint8_t *v, uint32_t len)
{
    if (equal(name, "kovra,initrd-start") || equal(name, "linux,initrd-start"))
        disk->start = last_be32(v, len);
    if (equal(name, "kovra,initrd-end") || equal(name, "linux,initrd-end"))
        disk->end = last_be32(v, len);
}

// A CRC32 over data followed by its own CRC32 (little-endian) always gives this residue, so
// a test RAM disk built that way says by itself whether it arrived whole.
constexpr uint32_t kCrc32Residue = 0x2144df1c;
constexpr uint32_t kRamDiskLimit = 256u << 20;

void report_ramdisk(const RamDisk &disk)
{
    if (disk.start == 0 && disk.end == 0)
        return;
    report("initrd.start", disk.start);
    report("initrd.end", disk.end);
    if (disk.end <= disk.start || disk.end - disk.start > kRamDiskLimit) {
        report_text("initrd", "bounds");
        return;
    }
    uint32_t size = disk.end - disk.start;
    uint32_t crc = crc32(reinterpret_cast<const uint8_t *>(disk.start), size, 0xffffffff);
    report("initrd.size", size);
    report("initrd.crc", crc);
    report_text("initrd", crc == kCrc32Residue ? "intact" : "damaged");
}

void note_uefi_property(UefiHandover *uefi, const char *name, const uint8_t *v, uint32_t len)
{
    if (equal(name, "kovra,uefi-system-table"))
        uefi->system_table = last_be32(v, len);
    if (equal(name, "kovra,uefi-mmap-start"))
        uefi->mmap_start = last_be32(v, len);
    if (equal(name, "kovra,uefi-mmap-size"))
        uefi->mmap_size = last_be32(v, len);
    if (equal(name, "kovra,uefi-mmap-desc-size"))
        uefi->desc_size = last_be32(v, len);
}

// Walks the structure block: memory nodes (device_type "memory") and /chosen.
void report_device_tree(uint32_t address, UefiHandover *uefi, RamDisk *disk)
{
    const uint8_t *fdt = reinterpret_cast<const uint8_t *>(address);
    if (address == 0 || (address & 3) || be32(fdt) != kFdtMagic) {
        report_text("dtb", "none");
        return;
    }
    uint32_t total = be32(fdt + 4);
    report("dtb.totalsize", total);
    if (total > 0x200000)
        return;
    const uint8_t *structure = fdt + be32(fdt + 8);
    const char *strings = reinterpret_cast<const char *>(fdt + be32(fdt + 12));
    const uint8_t *end = fdt + total;
    const uint8_t *p = structure;
    int depth = 0;
    const char *node = "";
    bool memory = false;
    const uint8_t *node_props = nullptr;
    while (p + 4 <= end) {
        uint32_t token = be32(p);
        p += 4;
        if (token == 1) {  // FDT_BEGIN_NODE
            node = reinterpret_cast<const char *>(p);
            while (p < end && *p)
                ++p;
            p = reinterpret_cast<const uint8_t *>((reinterpret_cast<uintptr_t>(p) + 4) &
                                                  ~uintptr_t(3));
            ++depth;
            node_props = p;
            memory = false;
            // device_type may come after reg: look ahead among this node's properties.
            for (const uint8_t *q = node_props; q + 12 <= end && be32(q) == 3;) {
                uint32_t len = be32(q + 4);
                if (equal(strings + be32(q + 8), "device_type") && len == 7 &&
                    equal(reinterpret_cast<const char *>(q + 12), "memory"))
                    memory = true;
                q += 12 + ((len + 3) & ~3u);
            }
        } else if (token == 2) {  // FDT_END_NODE
            --depth;
            memory = false;
        } else if (token == 3) {  // FDT_PROP
            uint32_t len = be32(p);
            const char *name = strings + be32(p + 4);
            const uint8_t *value = p + 8;
            if (depth == 1 && (equal(name, "#address-cells") || equal(name, "#size-cells")))
                report_property("", "root", name, value, len);
            if (depth == 2 && equal(node, "chosen")) {
                report_property("", "chosen", name, value, len);
                note_uefi_property(uefi, name, value, len);
                note_ramdisk_property(disk, name, value, len);
            }
            if (memory && (equal(name, "reg") || equal(name, "kovra,usable-memory")))
                report_property("memory.", node, name, value, len);
            p = value + ((len + 3) & ~3u);
        } else if (token == 4) {  // FDT_NOP
        } else {
            break;
        }
    }
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

const uint8_t *descriptor(const UefiHandover &uefi, uint32_t index)
{
    uint32_t offset = index * uefi.desc_size;  // the map is small: no overflow
    if (uefi.desc_size < 40 || offset + uefi.desc_size > uefi.mmap_size)
        return nullptr;
    return reinterpret_cast<const uint8_t *>(uefi.mmap_start + offset);
}

// The physical address of [address, address + length) when one descriptor of RAM holds it
// physically (or, failing that, through its virtual range); 0 when none does.
uint32_t physical_in_ram(const UefiHandover &uefi, uint32_t address, uint32_t length)
{
    uint32_t through_virtual = 0;
    for (uint32_t i = 0; const uint8_t *d = descriptor(uefi, i); ++i) {
        uint32_t type = le32(d), phys = le32(d + 8), virt = le32(d + 16),
                 bytes = le32(d + 24) * 4096;
        if (type == 0 || type > 10)
            continue;  // reserved, unusable, MMIO and the like
        if (address - phys < bytes && bytes - (address - phys) >= length)
            return address;
        if (virt && address - virt < bytes && bytes - (address - virt) >= length &&
            !through_virtual)
            through_virtual = phys + (address - virt);
    }
    return through_virtual;
}

void put_guid(Line &l, const uint8_t *g)
{
    // Data1, Data2 and Data3 are little-endian; the last eight bytes go in order.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10)
            l.put('-');
        l.put("0123456789ABCDEF"[g[order[k]] >> 4]);
        l.put("0123456789ABCDEF"[g[order[k]] & 15]);
    }
}

// The firmware's memory map as the kernel gets it: one line per descriptor,
// uefi.mmap.N=type,physical start,virtual start,pages (low words; this is a 32-bit machine).
void report_memory_map(const UefiHandover &uefi)
{
    uint32_t i = 0;
    for (; const uint8_t *d = descriptor(uefi, i); ++i) {
        Line l;
        l.put("uefi.mmap.");
        l.hex(i);
        l.put('=');
        for (uint32_t field = 0; field <= 24; field += 8) {  // type, physical, virtual, pages
            if (field)
                l.put(',');
            l.hex(le32(d + field));
        }
        l.emit();
    }
    report("uefi.mmap.count", i);
}

// The configuration tables of the system table, uefi.table.GUID=address, and for a table in
// RAM its first 64 bytes as words, uefi.table.GUID.words=w0,...,w15.
constexpr uint32_t kTableDumpBytes = 64;

void report_config_tables(const UefiHandover &uefi)
{
    const uint8_t *st = reinterpret_cast<const uint8_t *>(uefi.system_table);
    if (uefi.system_table == 0 || le32(st) != 0x20494249 || le32(st + 4) != 0x54535953) {
        report_text("uefi.system-table", "bad");
        return;
    }
    uint32_t count = le32(st + 64);
    uint32_t tables = count <= 64 ? physical_in_ram(uefi, le32(st + 68), count * 20) : 0;
    report("uefi.table.count", count);
    if (tables == 0)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = reinterpret_cast<const uint8_t *>(tables + i * 20);
        Line l;
        l.put("uefi.table.");
        put_guid(l, e);
        l.put('=');
        l.hex(le32(e + 16));
        l.emit();
        uint32_t data = physical_in_ram(uefi, le32(e + 16), kTableDumpBytes);
        if (data == 0)
            continue;
        l.put("uefi.table.");
        put_guid(l, e);
        l.put(".words=");
        for (uint32_t k = 0; k < kTableDumpBytes; k += 4) {
            if (k)
                l.put(',');
            l.hex(le32(reinterpret_cast<const uint8_t *>(data + k)));
        }
        l.emit();
    }
}

const char *mode_name(uint32_t mode)
{
    switch (mode) {
    case 0x10:
        return "usr";
    case 0x11:
        return "fiq";
    case 0x12:
        return "irq";
    case 0x13:
        return "svc";
    case 0x17:
        return "abt";
    case 0x1a:
        return "hyp";
    case 0x1b:
        return "und";
    case 0x1f:
        return "sys";
    default:
        return "other";
    }
}

}  // namespace

extern "C" [[noreturn]] void probe_main(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t cpsr,
                                        const EntryState *state)
{
    const uint32_t *header = reinterpret_cast<const uint32_t *>(state->address);
    report_text("probe", "begin");
    report("r0", r0);
    report("r1", r1);
    report("r2", r2);
    report("cpsr", cpsr);
    report_text("mode", mode_name(cpsr & 0x1f));
    report("sctlr", state->sctlr);
    if ((cpsr & 0x1f) == 0x1a) {
        report("hsctlr", state->hsctlr);
        report("hvbar", state->hvbar);
    }
    report("address", state->address);
    report("cntpct", state->counter);
    report("cntfrq", state->counter_frequency);
    uint32_t length = header[2];
    uint32_t computed = crc32(reinterpret_cast<const uint8_t *>(header), length, 0x0c);
    report("length", length);
    report("crc.stored", header[3]);
    report("crc.computed", computed);
    bool intact = computed == header[3];
    report_text("crc", intact ? "ok" : "bad");
    uint32_t watched = header[4] > 8 ? 8 : header[4];
    for (uint32_t i = 0; i < watched; ++i) {
        Line l;
        l.put("watch.");
        l.hex(header[5 + i]);
        l.put('=');
        l.hex(*reinterpret_cast<const volatile uint32_t *>(header[5 + i]));
        l.emit();
    }
    // The entry for its own MiB in a page directory 16 KiB below it, had the boot image built
    // one there: it tells whether the image turned the caches on itself or kept the firmware's.
    if (state->address >= 0x4000)
        report("pagedir.own", *reinterpret_cast<const volatile uint32_t *>(
                                  state->address - 0x4000 + 4 * (state->address >> 20)));
    UefiHandover uefi = {};
    RamDisk disk = {};
    report_device_tree(r2, &uefi, &disk);
    report_ramdisk(disk);
    if (uefi.system_table) {
        report_memory_map(uefi);
        report_config_tables(uefi);
    }
    report_text("probe", "end");
    uint32_t block[2] = {kApplicationExit, intact ? 0u : 1u};
    semihosting(kSysExitExtended, block);
    for (;;) {
    }
}
