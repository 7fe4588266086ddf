#!/usr/bin/python3
"""Builds the benchmark's input: unique A32 machine code, compressed exactly as the image
builder compresses a kernel (image/build_image.py's xz settings).

By default the code is the .text of a few large Debian armhf programs (Go and Rust, which
build A32 rather than Thumb-2): downloaded with `apt-get download PKG:armhf` into WORK_DIR,
unpacked there with dpkg-deb -x, never installed; the downloads are kept for the next run.
BENCH_INPUT=file takes that file instead.
  unique.bin     the input
  unique.bin.xz  the stream, with build_image.py's settings

usage: make_payload.py WORK_DIR
"""
import glob
import os
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "image"))
from build_image import XZ_ARGS  # noqa: E402

# package: the program or library inside it whose .text is taken, and how much of it at most
PROGRAMS = {
    "sq": ("usr/bin/sq", None),
    "ripgrep": ("usr/bin/rg", None),
    "fd-find": ("usr/bin/fdfind", None),
    "libstd-rust-1.63": ("usr/lib/arm-linux-gnueabihf/librustc_driver-*.so", 14 << 20),
}
SHF_EXECINSTR = 0x4
SHT_PROGBITS = 1


def text_section(elf):
    """The .text bytes of a 32-bit little-endian ELF file."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        sys.exit("not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2e)
    headers = [struct.unpack_from("<IIIIII", elf, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, sh_type, flags, _, offset, size in headers:
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR and \
                elf[names + name:names + name + 6] == b".text\0":
            return elf[offset:offset + size]
    sys.exit("no .text section")


def a32_share(code):
    """The share of 4 KiB blocks in which most words carry the A32 'always' condition."""
    blocks = a32 = 0
    for at in range(0, len(code) - 4095, 4096):
        words = struct.unpack_from("<1024I", code, at)
        blocks += 1
        a32 += sum(1 for w in words if w >> 28 == 0xe) >= 512
    return a32 / max(blocks, 1)


def debian_code(work):
    debs = work / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    code = bytearray()
    for package, (program, limit) in PROGRAMS.items():
        if not glob.glob(str(debs / f"{package}_*_armhf.deb")):
            subprocess.run(["apt-get", "download", f"{package}:armhf"], cwd=debs, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        unpacked = debs / package
        if not glob.glob(str(unpacked / program)):
            deb = sorted(glob.glob(str(debs / f"{package}_*_armhf.deb")))[-1]
            subprocess.run(["dpkg-deb", "-x", deb, str(unpacked)], check=True)
        code += text_section(Path(glob.glob(str(unpacked / program))[0]).read_bytes())[:limit]
    return bytes(code), "the .text of " + ", ".join(
        f"{p}:armhf /{f}" + (f" (first {n >> 20} MiB)" if n else "") for p, (f, n) in PROGRAMS.items())


def main():
    work = Path(sys.argv[1])
    work.mkdir(parents=True, exist_ok=True)
    source = os.environ.get("BENCH_INPUT", "")
    if source:
        data, what = Path(source).read_bytes(), source
    else:
        data, what = debian_code(work)
    bin_path = work / "unique.bin"
    xz_path = work / "unique.bin.xz"
    # Kept from the last run only while both are there and the input is the same.
    if not xz_path.exists() or not bin_path.exists() or bin_path.read_bytes() != data:
        bin_path.write_bytes(data)
        with open(xz_path, "wb") as f:
            subprocess.run(XZ_ARGS + [str(bin_path)], stdout=f, check=True)
    packed = xz_path.stat().st_size
    print(f"input: {what}; {len(data)} bytes, {a32_share(data):.0%} A32 blocks, "
          f"{len(data) / packed:.2f}:1 with the image's xz settings")


if __name__ == "__main__":
    main()
