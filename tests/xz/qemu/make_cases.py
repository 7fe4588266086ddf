#!/usr/bin/python3
"""Writes a case file (cases.h) for the comparison of the target's decoder with the host's:
streams of A32 code in the payload's settings and others (stored chunks, several blocks, no
check, other lc/lp/pb, long runs), each whole, with too small an out_size, truncated, and
with single bytes damaged all along it.

usage: make_cases.py CODE_FILE OUT_FILE   (CODE_FILE: A32 code, e.g. the toolchain's libgcc.a)
"""
import hashlib
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "image"))
from build_image import XZ_ARGS  # noqa: E402


def noise(size, seed):
    """Incompressible and reproducible."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def compress(data, *options):
    return subprocess.run(["xz", "--format=xz", "-T1", "-c", *options], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def main():
    code = open(sys.argv[1], "rb").read()[:600000]
    runs = b"".join(bytes([i & 0xff]) * (1 + i * 37 % 300) + code[i * 97:i * 97 + 40]
                    for i in range(900))
    mixed = code[:90000] + noise(70000, 1) + code[200000:260000]
    streams = [
        (code[:200000], XZ_ARGS[1:]),  # the image builder's own settings
        (mixed, ["--check=none", "--lzma2=preset=1,lc=0,lp=2,pb=0", "--block-size=64KiB"]),
        (code[300000:500000], ["--check=crc32", "--arm", "--lzma2=preset=6,lc=4,lp=0,pb=4"]),
        (code[100000:260000], ["--check=crc32", "--lzma2=preset=6,lc=1,lp=3,pb=1"]),
        (runs, ["--check=crc32", "--arm", "--lzma2=preset=9e,nice=273"]),
    ]
    cases = []
    for data, options in streams:
        xz = compress(data, *options)
        size = len(data)
        for out_size in (size, size + 1000, size - 1, size // 2, 0):
            cases.append((out_size, xz))
        for cut in (len(xz) // 3, len(xz) - 9, len(xz) - 1):
            cases.append((size, xz[:cut]))
        # One damaged byte at a time, spread over the stream (headers, LZMA2 data, index).
        for k in range(24):
            at = 6 + (len(xz) - 7) * k // 23
            damaged = bytearray(xz)
            damaged[at] ^= (0x01, 0x80, 0xff, 0x10, 0x5a, 0x02)[k % 6]
            cases.append((size, bytes(damaged)))
    out = bytearray(b"XZCASES1" + struct.pack("<I", len(cases)))
    for out_size, stream in cases:
        out += struct.pack("<II", out_size, len(stream)) + stream
        out += bytes(-len(stream) % 4)
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
