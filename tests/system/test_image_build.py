"""The image build itself: identical inputs give identical bytes, the inspector rejects
an image that breaks the layout, the link check rejects absolute data addresses,
`make image` refuses bad input with one line, leaving OUT and its neighbours untouched,
and the UEFI stub's GUIDs in the image are the published ones."""

import json
import os
import re
import struct
import subprocess
import sys

import pytest

from kovra_qemu import BUILD, CACHE, INSPECT, PROBE_BIN, ROOT, _locked, build_image, probe_kernel

BUILD_IMAGE = ROOT / "image" / "build_image.py"
LINK = BUILD / "target" / "image" / "link.json"


def build(tmp_path, kernel, name, link=LINK, bss="0"):
    out = tmp_path / f"{name}.img"
    done = subprocess.run([sys.executable, str(BUILD_IMAGE), "--link", str(link), "--kernel",
                           str(kernel), "--kernel-bss", bss, "--out", str(out),
                           "--inspector", str(INSPECT)], capture_output=True, text=True)
    return out, done


def test_identical_inputs_give_identical_images(tmp_path):
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(probe_kernel(300 * 1024))
    first, done1 = build(tmp_path, kernel, "first", bss="0x38f50")
    second, done2 = build(tmp_path, kernel, "second", bss="0x38f50")
    assert done1.returncode == 0 and done2.returncode == 0, done1.stderr + done2.stderr
    assert first.read_bytes() == second.read_bytes()
    report = subprocess.run([str(INSPECT), str(first)], capture_output=True, text=True).stdout
    assert "kernel bss size              0x00038f50" in report
    assert report.rstrip().endswith("OK")


# Offsets into a sound image and what breaking them violates.
@pytest.mark.parametrize("what,offset_of", [
    ("boot magic", lambda s: 0x24),
    ("MZ instruction", lambda s: 0x00),
    ("PE SectionAlignment", lambda s: 0x78),
    ("SizeOfImage", lambda s: 0x90),
    ("zero fill in the headers", lambda s: 0x800),
    ("tag table text offset", lambda s: s["image_tag_table"] + 0x10),
    ("stream header magic", lambda s: s["payload_start"]),
    ("block header filter chain", lambda s: s["payload_start"] + 12 + 4),
    ("size word", lambda s: s["payload_size_word"]),
    ("boot_address_table word 9", lambda s: s["boot_address_table"] + 32),
])
def test_inspector_rejects_broken_layout(tmp_path, what, offset_of):
    image = build_image(probe_kernel(64 * 1024), "probe64k")
    ok = subprocess.run([str(INSPECT), "--quiet", str(image.path)], capture_output=True)
    assert ok.returncode == 0
    data = bytearray(image.path.read_bytes())
    data[offset_of(image.symbols)] ^= 0x11
    broken = tmp_path / "broken.img"
    broken.write_bytes(bytes(data))
    bad = subprocess.run([str(INSPECT), "--quiet", str(broken)], capture_output=True, text=True)
    assert bad.returncode == 1 and "VIOLATION" in bad.stdout, what


def test_link_check_rejects_absolute_data(tmp_path):
    """A table of absolute addresses in data would break at any other load address."""
    source = tmp_path / "table.S"
    source.write_text("    .section .rodata.kovra_table, \"a\"\n    .global kovra_table\n"
                      "kovra_table:\n    .word start_boot_image\n"
                      "    .section .text.hyp_stub, \"ax\"\n    ldr r0, =kovra_table\n")
    obj = tmp_path / "table.o"
    subprocess.run(["arm-none-eabi-gcc", "-c", str(source), "-o", str(obj)], check=True)
    link = json.loads(LINK.read_text())
    link["objects"].append(str(obj))
    bad_link = tmp_path / "link.json"
    bad_link.write_text(json.dumps(link))
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(probe_kernel(16 * 1024))
    out, done = build(tmp_path, kernel, "bad", link=bad_link)
    assert done.returncode != 0
    assert "absolute relocation outside the GOT" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kernel.bin", "link.json", "table.S",
                                                          "table.o"]


def test_gaps_before_vector_tables_are_no_ops():
    """HVBAR needs 32-byte-aligned tables; the fill in front of them must be A32 no-ops."""
    image = build_image(probe_kernel(16 * 1024), "probe16k")
    ends = [s.address + s.size for s in image.nm.values() if s.size is not None and s.kind in "tT"]
    for table in ("hyp_handoff_vectors", "hypervisor_stub_vectors"):
        start = image.symbols[table]
        assert start % 32 == 0
        gap_start = max(e for e in ends if e <= start)
        for offset in range(gap_start, start, 4):
            # NOP, or the older no-op MOV r0, r0 that the assembler pads with.
            assert image.word(offset) in (0xe320f000, 0xe1a00000), f"{table}: fill at {offset:#x}"


def make_image(**variables):
    """`make image` as a user runs it; the lock keeps parallel workers out of one build tree."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    args = ["make", "--no-print-directory", "-C", str(ROOT), "image"]
    args += [f"{k}={v}" for k, v in variables.items()]
    with _locked(CACHE / "build"):
        return subprocess.run(args, capture_output=True, text=True, env=env)


def own_lines(stderr):
    """stderr without make's own report of the failed recipe."""
    return [line for line in stderr.splitlines() if not line.startswith("make: ***")]


def test_make_image_writes_the_image_and_its_link_files(tmp_path):
    out = tmp_path / "out" / "kovra.img"
    done = make_image(KERNEL=PROBE_BIN, OUT=out)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip().endswith("OK")
    assert sorted(p.name for p in out.parent.iterdir()) == ["kovra.elf", "kovra.img", "kovra.map"]


# Each input error: (what, KERNEL, KERNEL_BSS, OUT, the text its one line holds). KERNEL and
# OUT name files under the test's folder, which is prepared as below; None: not given.
# /proc/self/mem cannot be read (EIO) by any user, root included, and /sys refuses new files.
INPUT_ERRORS = [
    ("kernel missing", "missing.bin", "0", "out/kovra.img", "does not exist"),
    ("kernel unreadable", "/proc/self/mem", "0", "out/kovra.img", "cannot be read"),
    ("kernel is a directory", "out", "0", "out/kovra.img", "is a directory"),
    ("kernel empty", "empty.bin", "0", "out/kovra.img", "is empty"),
    ("KERNEL_BSS not a number", "kernel.bin", "64k", "out/kovra.img", "KERNEL_BSS is not a number"),
    ("KERNEL_BSS negative", "kernel.bin", "-1", "out/kovra.img", "KERNEL_BSS is not a number"),
    ("KERNEL_BSS empty", "kernel.bin", "", "out/kovra.img", "KERNEL_BSS is not a number"),
    ("KERNEL_BSS over 32 bits", "kernel.bin", "0x100000000", "out/kovra.img",
     "KERNEL_BSS does not fit in 32 bits"),
    ("OUT is a directory", "kernel.bin", "0", "out", "is a directory"),
    ("OUT in a file", "kernel.bin", "0", "out/kovra.img/inner.img", "cannot be written"),
    ("OUT unwritable", "kernel.bin", "0", "/sys/kovra.img", "cannot be written"),
    ("KERNEL not given", None, "0", "out/kovra.img", "usage: make image KERNEL=path"),
]


@pytest.mark.parametrize("what,kernel,bss,out,text", INPUT_ERRORS, ids=[c[0] for c in INPUT_ERRORS])
def test_make_image_input_error_is_one_line(tmp_path, what, kernel, bss, out, text):
    (tmp_path / "out").mkdir()
    previous = tmp_path / "out" / "kovra.img"
    previous.write_bytes(b"the image of an earlier build")
    (tmp_path / "kernel.bin").write_bytes(PROBE_BIN.read_bytes())
    (tmp_path / "empty.bin").write_bytes(b"")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    variables = {"KERNEL_BSS": bss, "OUT": tmp_path / out}
    if kernel is not None:
        variables["KERNEL"] = tmp_path / kernel
    done = make_image(**variables)
    assert done.returncode != 0
    lines = own_lines(done.stderr)
    assert len(lines) == 1 and text in lines[0], done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    assert previous.read_bytes() == b"the image of an earlier build"
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert not os.path.exists("/sys/kovra.img")


def test_refused_image_is_not_written(tmp_path):
    """The inspector's verdict comes before the rename: a refused image leaves OUT, its .elf
    and its .map as they were."""
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(probe_kernel(16 * 1024))
    out = tmp_path / "kovra.img"
    for name in ("kovra.img", "kovra.elf", "kovra.map"):
        (tmp_path / name).write_bytes(b"earlier " + name.encode())
    done = subprocess.run([sys.executable, str(BUILD_IMAGE), "--link", str(LINK), "--kernel",
                           str(kernel), "--out", str(out), "--inspector", "/bin/false"],
                          capture_output=True, text=True)
    assert done.returncode != 0
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "refused the image" in lines[0], done.stderr
    for name in ("kovra.img", "kovra.elf", "kovra.map"):
        assert (tmp_path / name).read_bytes() == b"earlier " + name.encode()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kernel.bin", "kovra.elf", "kovra.img",
                                                          "kovra.map"]


# Every GUID the UEFI stub uses, in the text form its publisher gives.
STUB_GUIDS = {
    "EFI_LOADED_IMAGE_PROTOCOL_GUID": "5B1B31A1-9562-11D2-8E3F-00A0C969723B",
    "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID": "964E5B22-6459-11D2-8E39-00A0C969723B",
    "EFI_FILE_INFO_ID": "09576E92-6D3F-11D2-8E39-00A0C969723B",
    "EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID": "9042A9DE-23DC-4A38-96FB-7ADED080516A",
    "EFI_RNG_PROTOCOL_GUID": "3152BCA5-EADE-433D-862E-C01CDC291F44",
    "EFI_RNG_ALGORITHM_RAW": "E43176D7-B6E8-4827-B784-7FFDC4B68561",
    "EFI_TCG2_PROTOCOL_GUID": "607F766C-7455-42BE-930B-E4D76DB2720F",
    "EFI_LOAD_FILE2_PROTOCOL_GUID": "4006C0C1-FCB3-403E-996D-4A6C8724E06D",
    "EFI_PCI_IO_PROTOCOL_GUID": "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A",
    "CONSOLE_OUT_DEVICE_MARKER_GUID": "D3B36F2C-D551-11D4-9A46-0090273FC14D",
    "EFI_DTB_TABLE_GUID": "B1B621D5-F19C-41A5-830B-D9152C69AAE0",
    "EFI_PROPERTIES_TABLE_GUID": "880AACA3-4ADC-4A04-9079-B747340825E5",
    "EFI_RT_PROPERTIES_TABLE_GUID": "EB66918A-7EEF-402A-842E-931D21C38AE9",
    "EFI_TCG2_FINAL_EVENTS_TABLE_GUID": "1E2ED096-30E2-4254-BD89-863BBEF82325",
    "EFI_GLOBAL_VARIABLE": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
    "MOK_STATE_VARIABLE_GUID": "605DAB50-E046-4300-ABB6-3DD810DD8B23",
    "KOVRA_CPU_STATE_TABLE_GUID": "EF79E4AA-3C3D-4989-B902-07A943E550D2",
    "KOVRA_FRAMEBUFFER_TABLE_GUID": "E03FC20A-85DC-406E-B90E-4AB502371D95",
    "KOVRA_BOOT_SEED_TABLE_GUID": "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B",
    "KOVRA_TPM_LOG_TABLE_GUID": "B7799CB0-ECA2-4943-9667-1FAE07B747FA",
    "KOVRA_MEMORY_RESERVATION_TABLE_GUID": "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2",
    "KOVRA_EFI_INITRD_MEDIA_GUID": "5568E427-68FC-4F3D-AC74-CA555231CC68",
}
# GUIDs held inside a larger constant: (symbol, offset). The initial RAM disk's one is the
# vendor media node's, after the node's 4-byte header.
GUIDS_INSIDE = {"KOVRA_EFI_INITRD_MEDIA_GUID": ("initrd_media_device_path", 4)}


def uefi_bytes(text):
    """EFI_GUID in memory: Data1, Data2 and Data3 little-endian, then Data4 as written."""
    d1, d2, d3, d4, d5 = text.split("-")
    return struct.pack("<IHH", int(d1, 16), int(d2, 16), int(d3, 16)) + bytes.fromhex(d4 + d5)


def test_guids_in_the_image_are_the_published_ones():
    """Each copy of a GUID constant the compiler left in the image (one per file that uses
    it) holds the published GUID; none is missing from the table, none goes unchecked."""
    image = build_image(probe_kernel(16 * 1024), "probe16k")
    copies = {}
    for symbol_name, symbol in image.nm.items():
        m = re.fullmatch(r"_ZL\d+([A-Z][A-Z0-9_]*)", symbol_name)
        if m and symbol.size == 16:
            copies.setdefault(m.group(1), []).append(symbol.address)
    for name, (symbol, offset) in GUIDS_INSIDE.items():
        copies.setdefault(name, []).append(image.symbols[symbol] + offset)
    assert sorted(copies) == sorted(STUB_GUIDS)
    data = image.path.read_bytes()
    for name, text in STUB_GUIDS.items():
        for address in copies[name]:
            assert data[address:address + 16].hex() == uefi_bytes(text).hex(), name
