#!/usr/bin/python3
"""Builds the real images that the inspector's tests and fuzzer start from: the probe kernel
wrapped by the image builder, lengthened until the payload's block has padding (so that the
padding check has bytes to look at), with the offsets of its parts from the ELF's symbols."""

import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SYMBOLS = ("payload_start", "payload_size_word", "payload_end", "boot_address_table",
           "halt_with_message", "heap_cursor", "heap_start")


def varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def block_padding(image, symbols):
    """The number of padding bytes in the payload's one block."""
    footer = symbols["payload_size_word"] - 12
    index = footer - (struct.unpack_from("<I", image, footer + 4)[0] + 1) * 4
    _, pos = varint(image, index + 1)
    unpadded, _ = varint(image, pos)
    return -unpadded % 4


def build(link, kernel, bss, out):
    subprocess.run([sys.executable, str(ROOT / "image" / "build_image.py"), "--link", str(link),
                    "--kernel", str(kernel), "--kernel-bss", bss, "--out", str(out)], check=True)
    nm = subprocess.run(["arm-none-eabi-nm", str(out.with_suffix(".elf"))], check=True,
                        capture_output=True, text=True).stdout
    symbols = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in SYMBOLS:
            symbols[parts[2]] = int(parts[0], 16)
    return out.read_bytes(), symbols


def main():
    link, probe, outdir = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    if not link.exists():
        sys.exit(f"no target build at {link}: run `make target` first")
    corpus = outdir / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    kernel = outdir / "kernel.bin"
    base = probe.read_bytes()
    for extra in range(64):
        kernel.write_bytes(base + bytes(range(extra)))
        image, symbols = build(link, kernel, "0x38f50", outdir / "seed.img")
        if block_padding(image, symbols):
            break
    else:
        sys.exit("no kernel length gave the payload block padding")
    (outdir / "seed.sym").write_text("".join(f"{k} {v}\n" for k, v in sorted(symbols.items())))
    (corpus / "seed.img").write_bytes(image)
    # A second shape for the fuzzer: a longer kernel, no uninitialised data.
    large = outdir / "kernel-large.bin"
    large.write_bytes(base * 40)
    build(link, large, "0", corpus / "large.img")
    for leftover in ("large.elf", "large.map"):
        (corpus / leftover).unlink()


if __name__ == "__main__":
    main()
