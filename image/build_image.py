#!/usr/bin/python3
"""Wraps a kernel image into the boot image: compresses it into the payload (one XZ stream,
CRC32 check, ARM branch converter, LZMA2 with a 32 MiB dictionary), follows it with the size
word, links with the layout of kovra.ld and writes the file. Identical inputs give an
identical image. The link is checked for absolute data relocations outside the GOT.
The image, its ELF and its map appear only once every check has passed; each input error is
one line on stderr and a non-zero exit status, and leaves OUT as it was."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

XZ_ARGS = ["xz", "--format=xz", "--check=crc32", "--threads=1", "--arm",
           "--lzma2=preset=9e,dict=32MiB", "--stdout"]

# Relocation types that store an absolute address (ELF for the ARM Architecture, 5.6).
ABSOLUTE_TYPES = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8",
                  "R_ARM_TARGET1", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS",
                  "R_ARM_ABS32_NOI", "R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS"}


class BuildError(Exception):
    """A failure that the user sees as one line; nothing has been written to OUT."""


def run(cmd, what, **kw):
    try:
        return subprocess.run(cmd, check=True, **kw)
    except FileNotFoundError:
        raise BuildError(f"{what}: {cmd[0]} not found")
    except subprocess.CalledProcessError:
        raise BuildError(f"{what} failed (its messages are above)")


def absolute_relocations(readelf, elf):
    """Every absolute relocation whose symbol is an address (not an absolute number),
    outside the global offset table: (section, offset, type, symbol)."""
    syms = run([readelf, "-sW", elf], "readelf", capture_output=True, text=True).stdout
    absolute_syms = set()
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0].endswith(":") and parts[6] == "ABS":
            absolute_syms.add(parts[7])
    allocated = set()
    sections = run([readelf, "-SW", elf], "readelf", capture_output=True, text=True).stdout
    for line in sections.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 7 and parts[0].startswith("[") and "A" in parts[7]:
            allocated.add(parts[1])
    out = run([readelf, "-rW", elf], "readelf", capture_output=True, text=True).stdout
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


def parse_kernel_bss(text):
    """Decimal, 0x hexadecimal or 0 octal, as the boot image's own number reader takes them."""
    s = text.strip()
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", s):
        value = int(s, 16)
    elif re.fullmatch(r"0[0-7]*", s):
        value = int(s, 8)
    elif re.fullmatch(r"[1-9][0-9]*", s):
        value = int(s)
    else:
        raise BuildError(f"KERNEL_BSS is not a number of bytes: '{text}'")
    if value > 0xffffffff:
        raise BuildError(f"KERNEL_BSS does not fit in 32 bits: {text}")
    return value


def read_kernel(path):
    """The kernel's bytes; what the payload is made of is exactly what was checked here."""
    if os.path.isdir(path):
        raise BuildError(f"KERNEL '{path}' is a directory, not a kernel image")
    if not os.path.exists(path):
        raise BuildError(f"KERNEL '{path}' does not exist")
    if not os.path.isfile(path):
        raise BuildError(f"KERNEL '{path}' is not a regular file")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise BuildError(f"KERNEL '{path}' cannot be read: {e.strerror}")
    if not data:
        raise BuildError(f"KERNEL '{path}' is empty")
    if len(data) > 0xffffffff:
        raise BuildError(f"KERNEL '{path}' is 4 GiB or larger: its length must fit the size word")
    return data


def byproducts(out):
    stem = os.path.splitext(out)[0]
    return stem + ".elf", stem + ".map"


def check_out(out):
    if os.path.isdir(out):
        raise BuildError(f"OUT '{out}' is a directory")
    if os.path.splitext(out)[1] in (".elf", ".map"):
        raise BuildError(f"OUT '{out}' ends in .elf or .map, the names of the link's by-products")
    if os.path.exists(out) and not os.access(out, os.W_OK):
        raise BuildError(f"OUT '{out}' cannot be written: {os.strerror(13)}")


def build(link, kernel, kernel_bss, workdir, inspector):
    """Builds the image in `workdir`; returns the paths of the image, its ELF and its map."""
    payload = os.path.join(workdir, "payload.xz")
    with open(payload, "wb") as f:
        run(XZ_ARGS, "compressing the kernel", input=kernel, stdout=f)
    with open(os.path.join(workdir, "payload.size"), "wb") as f:
        f.write(len(kernel).to_bytes(4, "little"))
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
    run([link["cc"]] + link["flags"] + ["-c", "-I", workdir, wrapper, "-o", obj],
        "assembling the payload")
    image = os.path.join(workdir, "image.img")
    elf, map_file = byproducts(image)
    run([link["cc"]] + link["flags"] + [
        "-nostdlib", "-nostartfiles", "-static", "-T", link["linker_script"],
        f"-Wl,--defsym=KOVRA_KERNEL_BSS={kernel_bss}", "-Wl,--emit-relocs",
        "-Wl,--gc-sections", "-Wl,--build-id=none", "-Wl,--no-warn-rwx-segments",
        "-Wl,--orphan-handling=error", f"-Wl,-Map={map_file}",
        "-o", elf] + link["objects"] + [obj, "-Wl,--start-group"] + link["libraries"] +
        ["-Wl,--end-group"], "the link")
    bad = absolute_relocations(link["readelf"], elf)
    if bad:
        for section, offset, kind, symbol in bad:
            print(f"absolute relocation outside the GOT: {section}+0x{offset} {kind} {symbol}",
                  file=sys.stderr)
        raise BuildError("the link holds absolute data addresses; the image would only run at 0")
    run([link["objcopy"], "-O", "binary", elf, image], "objcopy")
    if inspector:
        try:
            subprocess.run([inspector, "--quiet", image], check=True)
        except (OSError, subprocess.CalledProcessError):
            raise BuildError(f"{inspector} refused the image (its findings are above)")
    return image, elf, map_file


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--link", required=True, help="link.json of the target build")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--kernel-bss", default="0", help="the kernel's own uninitialised-data size")
    ap.add_argument("--out", required=True)
    ap.add_argument("--inspector", help="kovra-inspect, run on the result before it is written")
    args = ap.parse_args()
    try:
        kernel_bss = parse_kernel_bss(args.kernel_bss)
        kernel = read_kernel(args.kernel)
        out = os.path.abspath(args.out)
        check_out(out)
        try:
            with open(args.link) as f:
                link = json.load(f)
        except (OSError, ValueError):
            raise BuildError(f"no target build recipe at {args.link}: run `make target`")
        # Everything is made in a folder next to OUT, so that the renames below stay on one
        # file system; OUT and its by-products appear only once the inspector has passed.
        try:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            workdir = tempfile.mkdtemp(prefix=".kovra-image-", dir=os.path.dirname(out))
        except OSError as e:
            raise BuildError(f"OUT '{args.out}' cannot be written: {e.strerror}")
        try:
            image, elf, map_file = build(link, kernel, kernel_bss, workdir, args.inspector)
            out_elf, out_map = byproducts(out)
            os.replace(elf, out_elf)
            os.replace(map_file, out_map)
            os.replace(image, out)
        except OSError as e:
            raise BuildError(f"OUT '{args.out}' cannot be written: {e.strerror}")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    except BuildError as e:
        print(f"make image: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
