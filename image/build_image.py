#!/usr/bin/python3
"""Wraps a kernel image into the boot image: compresses it into the payload (one XZ stream,
CRC32 check, ARM branch converter, LZMA2 with a 32 MiB dictionary), follows it with the size
word, links with the layout of kovra.ld and writes the file. Identical inputs give an
identical image. The link is checked for absolute data relocations outside the GOT."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

XZ_ARGS = ["xz", "--format=xz", "--check=crc32", "--threads=1", "--arm",
           "--lzma2=preset=9e,dict=32MiB", "--stdout", "--keep"]

# Relocation types that store an absolute address (ELF for the ARM Architecture, 5.6).
ABSOLUTE_TYPES = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8",
                  "R_ARM_TARGET1", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS",
                  "R_ARM_ABS32_NOI", "R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS"}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def absolute_relocations(readelf, elf):
    """Every absolute relocation whose symbol is an address (not an absolute number),
    outside the global offset table: (section, offset, type, symbol)."""
    syms = run([readelf, "-sW", elf], capture_output=True, text=True).stdout
    absolute_syms = set()
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0].endswith(":") and parts[6] == "ABS":
            absolute_syms.add(parts[7])
    allocated = set()
    for line in run([readelf, "-SW", elf], capture_output=True, text=True).stdout.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 7 and parts[0].startswith("[") and "A" in parts[7]:
            allocated.add(parts[1])
    out = run([readelf, "-rW", elf], capture_output=True, text=True).stdout
    found, section = [], None
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            section = line.split("'")[1]
            continue
        parts = line.split()
        if len(parts) < 3 or parts[2] not in ABSOLUTE_TYPES:
            continue
        target = section[len(".rel"):] if section.startswith(".rel") else section
        if target == ".got" or target not in allocated:
            continue
        symbol = parts[4] if len(parts) > 4 else ""
        if symbol in absolute_syms:
            continue
        found.append((target, parts[0], parts[2], symbol))
    return found


def build(link, kernel, out, kernel_bss, workdir, inspector):
    payload = os.path.join(workdir, "payload.xz")
    with open(payload, "wb") as f:
        run(XZ_ARGS + [kernel], stdout=f)
    size = os.path.getsize(kernel)
    with open(os.path.join(workdir, "payload.size"), "wb") as f:
        f.write(size.to_bytes(4, "little"))
    wrapper = os.path.join(workdir, "payload.S")
    with open(wrapper, "w") as f:
        f.write('''/* The payload: the XZ stream, then the kernel's length (not aligned). */
    .section .payload, "a"
    .balign 1
    .global payload_start, payload_size_word, payload_end
payload_start:
    .incbin "payload.xz"
payload_size_word:
    .incbin "payload.size"
payload_end:
''')
    obj = os.path.join(workdir, "payload.o")
    run([link["cc"]] + link["flags"] + ["-c", "-I", workdir, wrapper, "-o", obj])
    elf = os.path.splitext(out)[0] + ".elf"
    run([link["cc"]] + link["flags"] + [
        "-nostdlib", "-nostartfiles", "-static", "-T", link["linker_script"],
        f"-Wl,--defsym=KOVRA_KERNEL_BSS={kernel_bss}", "-Wl,--emit-relocs",
        "-Wl,--gc-sections", "-Wl,--build-id=none", "-Wl,--no-warn-rwx-segments",
        "-Wl,--orphan-handling=error", f"-Wl,-Map={os.path.splitext(out)[0]}.map",
        "-o", elf] + link["objects"] + [obj, "-Wl,--start-group"] + link["libraries"] +
        ["-Wl,--end-group"])
    bad = absolute_relocations(link["readelf"], elf)
    if bad:
        for section, offset, kind, symbol in bad:
            print(f"absolute relocation outside the GOT: {section}+0x{offset} {kind} {symbol}",
                  file=sys.stderr)
        sys.exit(1)
    run([link["objcopy"], "-O", "binary", elf, out])
    if inspector:
        run([inspector, "--quiet", out])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--link", required=True, help="link.json of the target build")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--kernel-bss", default="0", help="the kernel's own uninitialised-data size")
    ap.add_argument("--out", required=True)
    ap.add_argument("--inspector", help="kovra-inspect, run on the result")
    args = ap.parse_args()
    with open(args.link) as f:
        link = json.load(f)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with tempfile.TemporaryDirectory() as workdir:
        build(link, os.path.abspath(args.kernel), os.path.abspath(args.out),
              int(args.kernel_bss, 0), workdir, args.inspector)


if __name__ == "__main__":
    main()
