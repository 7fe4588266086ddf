#!/usr/bin/python3
"""Builds a unified kernel image for 32-bit ARM: systemd-stub (linuxarm.efi.stub) with the
boot image as its ".linux" section, an initial RAM disk as ".initrd" and the command line as
".cmdline". No Debian objcopy edits 32-bit ARM PE files, and the stub's section table has no
room left behind it, so this script makes the room itself: it moves the stub's sections up by
whole pages (the stub relocates itself against where it was loaded, so its content does not
change), then appends the new sections at the addresses systemd documents for them."""

import argparse
import struct
import sys

ARM_MACHINES = (0x1c0, 0x1c2, 0x1c4)
PE32_MAGIC = 0x10b
SECTION_HEADER = 40
PAGE = 0x1000
DATA_SECTION = 0x40000040  # IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
DIRECTORY_CERTIFICATES, DIRECTORY_BASE_RELOCATIONS = 4, 5
# Where systemd's documentation puts each section, relative to the image base.
SECTION_ADDRESSES = {".cmdline": 0x30000, ".linux": 0x2000000, ".initrd": 0x3000000}


class UkiError(Exception):
    pass


def align(value, to):
    return (value + to - 1) // to * to


class Pe:
    """The fields of a PE32 file that the section work touches, at their file offsets."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise UkiError("not a PE file: no MZ signature")
        self.pe = struct.unpack_from("<I", self.data, 0x3c)[0]
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            raise UkiError("not a PE file: no PE signature")
        machine, self.count = struct.unpack_from("<HH", self.data, self.pe + 4)
        optional_size = struct.unpack_from("<H", self.data, self.pe + 20)[0]
        self.opt = self.pe + 24
        if machine not in ARM_MACHINES or self.u32(self.opt) & 0xffff != PE32_MAGIC:
            raise UkiError(f"not a 32-bit ARM PE32 image (machine {machine:#x})")
        self.table = self.opt + optional_size
        self.section_alignment = self.u32(self.opt + 32)
        self.file_alignment = self.u32(self.opt + 36)
        self.directories = self.u32(self.opt + 92)

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def set32(self, offset, value):
        struct.pack_into("<I", self.data, offset, value)

    def section(self, index):
        """(offset of its header, name, virtual size, address, raw size, raw pointer)."""
        at = self.table + SECTION_HEADER * index
        name, vsize, address, rsize, rptr = struct.unpack_from("<8sIIII", self.data, at)
        return at, name.rstrip(b"\0").decode("latin-1"), vsize, address, rsize, rptr

    def sections(self):
        return [self.section(i) for i in range(self.count)]

    def directory(self, index):
        if index >= self.directories:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.opt + 96 + 8 * index)

    def image_end(self):
        return max([self.u32(self.opt + 60)] +
                   [address + vsize for _, _, vsize, address, _, _ in self.sections()])


def grow_header_room(pe, wanted):
    """Moves every section up (addresses by whole pages, file data by the same amount) so
    that `wanted` more section headers fit in front of the first section."""
    need = pe.table + SECTION_HEADER * (pe.count + wanted)
    loaded = [s for s in pe.sections() if s[2] or s[4]]
    first_address = min(s[3] for s in loaded)
    first_raw = min(s[5] for s in loaded if s[4])
    if need <= min(first_address, first_raw):
        return
    if pe.directory(DIRECTORY_BASE_RELOCATIONS)[1]:
        raise UkiError("the stub has base relocations: its sections cannot be moved")
    if pe.directory(DIRECTORY_CERTIFICATES)[1]:
        raise UkiError("the stub is signed: add sections to an unsigned stub, then sign")
    delta = align(need - min(first_address, first_raw), PAGE)
    old = pe.data
    pe.data = old[:first_raw] + bytearray(delta) + old[first_raw:]
    for at, _, vsize, address, rsize, rptr in pe.sections():
        if vsize or rsize:
            pe.set32(at + 12, address + delta)
        if rsize:
            pe.set32(at + 20, rptr + delta)
    for offset in (16, 20, 24):  # entry point, base of code, base of data
        if pe.u32(pe.opt + offset):
            pe.set32(pe.opt + offset, pe.u32(pe.opt + offset) + delta)
    for index in range(pe.directories):
        address, size = pe.directory(index)
        if size and index != DIRECTORY_CERTIFICATES:
            pe.set32(pe.opt + 96 + 8 * index, address + delta)
    pe.set32(pe.opt + 56, pe.image_end())


def add_sections(pe, contents):
    """Appends {name: bytes} as initialised, read-only data sections."""
    grow_header_room(pe, len(contents))
    address = pe.image_end()
    for name, data in contents.items():
        if len(name) > 8 or not data:
            raise UkiError(f"section {name!r}: the name must fit 8 bytes, the content be non-empty")
        address = max(SECTION_ADDRESSES.get(name, 0), align(address, PAGE))
        raw = align(len(pe.data), pe.file_alignment)
        size = align(len(data), pe.file_alignment)
        pe.data += bytes(raw - len(pe.data)) + data + bytes(size - len(data))
        header = struct.pack("<8sIIIIIIHHI", name.encode(), len(data), address, size, raw,
                             0, 0, 0, 0, DATA_SECTION)
        at = pe.table + SECTION_HEADER * pe.count
        pe.data[at:at + SECTION_HEADER] = header
        pe.count += 1
        struct.pack_into("<H", pe.data, pe.pe + 6, pe.count)
        pe.set32(pe.opt + 12, pe.u32(pe.opt + 12) + size)  # SizeOfInitializedData
        address += len(data)
    pe.set32(pe.opt + 56, align(pe.image_end(), pe.section_alignment))
    pe.set32(pe.opt + 60, align(pe.table + SECTION_HEADER * pe.count, pe.file_alignment))
    pe.set32(pe.opt + 64, 0)  # the checksum no longer holds; no loader here checks it


def build_uki(stub, kernel, initrd=None, cmdline=None):
    pe = Pe(stub)
    contents = {}
    if cmdline:
        contents[".cmdline"] = cmdline.encode()
    contents[".linux"] = kernel
    if initrd:
        contents[".initrd"] = initrd
    add_sections(pe, contents)
    return bytes(pe.data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stub", required=True, help="systemd-stub for ARM, linuxarm.efi.stub")
    parser.add_argument("--kernel", required=True, help="the boot image (kovra.img)")
    parser.add_argument("--initrd", help="initial RAM disk")
    parser.add_argument("--cmdline", help="kernel command line")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    initrd = open(args.initrd, "rb").read() if args.initrd else None
    try:
        uki = build_uki(open(args.stub, "rb").read(), open(args.kernel, "rb").read(), initrd,
                        args.cmdline)
    except UkiError as error:
        sys.exit(f"build_uki: {error}")
    with open(args.out, "wb") as f:
        f.write(uki)


if __name__ == "__main__":
    main()
