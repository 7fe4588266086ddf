#!/usr/bin/python3
"""Builds the benchmark's inputs from the executable sections of every object in Debian's
arm-none-eabi libraries, compressed the way the boot image's payload is (CRC32, ARM
converter, LZMA2 with a 32 MiB dictionary):
  payload.bin/.xz  the sections concatenated, repeated to at least 16 MiB
  unique.bin/.xz   the sections once (no repeats: far fewer long matches, more literals)

usage: make_payload.py OUT_DIR
"""
import glob
import os
import struct
import subprocess
import sys

MIN_SIZE = 16 << 20
SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1


def executable_sections(elf):
    """Bytes of the executable PROGBITS sections of a 32-bit little-endian ELF object."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        return b""
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2e)
    out = []
    for i in range(shnum):
        _, sh_type, flags, _, offset, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR:
            out.append(elf[offset:offset + size])
    return b"".join(out)


def archive_members(data):
    if data[:8] != b"!<arch>\n":
        return
    pos = 8
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58].decode().strip())
        yield data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    if os.path.exists(os.path.join(out_dir, "payload.bin.xz")):
        return
    archives = sorted(glob.glob("/usr/lib/gcc/arm-none-eabi/**/*.a", recursive=True) +
                      glob.glob("/usr/lib/arm-none-eabi/**/*.a", recursive=True))
    code = bytearray()
    for path in archives:
        with open(path, "rb") as f:
            for member in archive_members(f.read()):
                code += executable_sections(member)
    if not code:
        sys.exit("no arm-none-eabi code found")
    unique = len(code)
    data = bytes(code)
    while len(code) < MIN_SIZE:
        code += data
    for name, contents in (("unique", data), ("payload", code)):
        bin_path = os.path.join(out_dir, name + ".bin")
        with open(bin_path, "wb") as f:
            f.write(contents)
        subprocess.run(["xz", "--format=xz", "--check=crc32", "--arm",
                        "--lzma2=preset=6,dict=32MiB", "--keep", "--force", "--threads=1",
                        bin_path], check=True)
    print(f"payload: {len(code)} bytes of A32/T32 code ({unique} unique, from {len(archives)} archives)")


if __name__ == "__main__":
    main()
