"""Processor rows of the cache-operation table, run on QEMU's own processor models.

The boot image's start-up road needs ARMv6T2, so the older rows cannot be reached by booting
the image. A bare-metal harness (tests/cache-rows/harness.S, ARMv4 code) is linked with the
real table code instead, run on versatilepb with each processor, and reports over
semihosting which row each entry point dispatched to, the control registers after each step
and whether the registers the routines promise to keep were kept; it writes the page
directory to a host file, which is checked entry by entry here.
"""

import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HARNESS = ROOT / "tests" / "cache-rows" / "harness.S"
CACHE_SOURCES = [ROOT / "decompressor" / "cache_enable.S", ROOT / "decompressor" / "cache_stretch.S"]
HARNESS_BASE = 0x10000          # versatilepb RAM starts at 0
QEMU_TIMEOUT = 30
ROW_SIZE = 20

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SCTLR_P, SCTLR_D, SCTLR_I, SCTLR_RR = 1 << 4, 1 << 5, 1 << 12, 1 << 14
SCTLR_U, SCTLR_TRE = 1 << 22, 1 << 28

# Kernel address words: 352 KiB above a 64 MiB boundary (window off the MiB grid, running
# code outside it), and a plain one whose window starts at 4 MiB.
KADDR_OFF_GRID = 0x04058000
KADDR_PLAIN = 0x00408000


def target_flags():
    """The project's target compile flags, as cmake/target-flags.cmake lists them."""
    text = (ROOT / "cmake" / "target-flags.cmake").read_text()
    block = re.search(r"set\(KOVRA_TARGET_COMMON(.*?)\)", text, re.S).group(1)
    return block.split()


def run(cmd, **kw):
    subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120, **kw)


@pytest.fixture(scope="session")
def table_objects(tmp_path_factory):
    out = tmp_path_factory.mktemp("cache-objects")
    objs = []
    for src in CACHE_SOURCES:
        obj = out / (src.stem + ".o")
        run(["arm-none-eabi-gcc", *target_flags(), f"-I{ROOT}", "-c", str(src), "-o", str(obj)])
        objs.append(obj)
    return objs


@pytest.fixture(scope="session")
def harness_builder(tmp_path_factory, table_objects):
    out = tmp_path_factory.mktemp("harness")
    built = {}

    def build(kaddr, v7=False, mpu=False, pmsa7=False, lines=False):
        key = (kaddr, v7, mpu, pmsa7, lines)
        if key not in built:
            name = "h_%08x_%d%d%d%d" % key
            obj, elf = out / (name + ".o"), out / (name + ".elf")
            run(["arm-none-eabi-gcc", "-marm", "-march=armv4", f"-I{ROOT}",
                 f"-DKADDR={kaddr:#x}", f"-DHARNESS_V7={int(v7)}", f"-DHARNESS_MPU={int(mpu)}",
                 f"-DHARNESS_PMSA7={int(pmsa7)}", f"-DHARNESS_LINES={int(lines)}",
                 "-c", str(HARNESS), "-o", str(obj)])
            run(["arm-none-eabi-gcc", "-nostdlib", f"-Wl,-Ttext={HARNESS_BASE:#x}",
                 "-Wl,--no-warn-rwx-segments", "-o", str(elf), str(obj),
                 *map(str, table_objects)])
            nm = subprocess.run(["arm-none-eabi-nm", str(elf)], check=True,
                                capture_output=True, text=True).stdout
            symbols = {f[2]: int(f[0], 16) for f in (l.split() for l in nm.splitlines())
                       if len(f) == 3}
            built[key] = (elf, symbols)
        return built[key]

    return build


def run_harness(elf, cpu, workdir, qemu_args=()):
    """Runs the harness; returns its key=value report and the page directory's words."""
    workdir.mkdir(parents=True, exist_ok=True)
    report = workdir / "report.txt"
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    proc = subprocess.run(
        ["qemu-system-arm", "-M", "versatilepb", "-cpu", cpu, "-nodefaults", "-display", "none",
         "-monitor", "none", "-chardev", f"file,id=sh,path={report}",
         "-semihosting-config", "enable=on,target=native,chardev=sh", "-kernel", str(elf),
         *qemu_args],
        cwd=workdir, env=env, capture_output=True, text=True, timeout=QEMU_TIMEOUT)
    lines = report.read_text().splitlines()
    values = {}
    for line in lines:
        key, sep, value = line.partition("=")
        assert sep, f"unexpected harness output {line!r}"
        assert key not in values, f"harness restarted (an exception?): {lines[:40]}"
        values[key] = int(value, 16)
    assert proc.returncode == 0 and values.get("done") == 1, (proc.returncode, lines)
    raw = (workdir / "pagedir.bin").read_bytes()
    assert len(raw) == 0x4000
    return values, struct.unpack("<4096I", raw)


def expected_directory(kaddr, attrs, running_address):
    directory = ((kaddr - 0x4000) >> 14) << 14
    window = (directory >> 18) << 18
    entries = []
    for n in range(4096):
        base = n << 20
        inside = window <= base < window + 0x10000000
        entries.append(base | 0xc00 | (attrs if inside else 0x12))
    s = running_address >> 20
    for n in (s, s + 1):
        if n < 4096:
            entries[n] = (n << 20) | 0xc00 | attrs | 0x4
    return directory, entries


def row_of(values, key):
    offset = values[key] - values["table"]
    assert offset % ROW_SIZE == 0
    return offset // ROW_SIZE + 1


def assert_bits(value, set_bits=0, clear_bits=0):
    assert value & set_bits == set_bits, f"{value:#x}: bits {set_bits & ~value:#x} not set"
    assert value & clear_bits == 0, f"{value:#x}: bits {value & clear_bits:#x} not clear"


def check_common(values, row):
    assert values["kept_checks"] == 4
    assert values["kept_failures"] == 0, "r4, r6-r8, sp or SPSR changed by a cache routine"
    for key in ("row_on", "row_clean", "row_clean_off", "row_off"):
        assert row_of(values, key) == row, key
    assert values["probe_word"] == 0x5a5aa5a5
    assert values["sctlr_clean"] == values["sctlr_on"]
    assert values["pagedir_unwritten"] == 0


# (QEMU processor, its MIDR as QEMU reports it, the row it must select)
MMU_V4_ROWS = [
    ("arm926", 0x41069265, 6),
    ("sa1100", 0x4401a11b, 8),
    ("sa1110", 0x6901b119, 9),
    ("ti925t", 0x54029252, 14),
    ("pxa250", 0x69052100, 15),
    ("pxa255", 0x69052d00, 15),
    ("pxa270", 0x69054110, 15),
    ("arm1026", 0x4106a262, 16),
    ("arm1136", 0x4117b363, 17),
    ("arm1136-r2", 0x4107b362, 17),
]
V7_ROWS = [
    ("cortex-a7", 0x410fc075),
    ("cortex-a8", 0x410fc080),
    ("cortex-a9", 0x410fc090),
    ("cortex-a15", 0x414fc0f0),
    ("arm1176", 0x410fb767),        # ARMv6KZ, but identified by the CPUID scheme
    ("arm11mpcore", 0x410fb022),
]


@pytest.mark.parametrize("cpu,midr,row", MMU_V4_ROWS, ids=[r[0] for r in MMU_V4_ROWS])
def test_mmu_rows_before_v7(cpu, midr, row, harness_builder, tmp_path):
    elf, symbols = harness_builder(KADDR_OFF_GRID)
    values, entries = run_harness(elf, cpu, tmp_path)
    assert values["midr"] == midr
    check_common(values, row)

    directory, expected = expected_directory(KADDR_OFF_GRID, 0x1e,
                                             symbols["build_page_directory"])
    assert values["pagedir"] == directory == 0x04054000
    assert values["ttbr0"] == directory
    assert values["dacr"] == 0xffffffff
    mismatches = [(n, hex(a), hex(b)) for n, (a, b) in enumerate(zip(entries, expected)) if a != b]
    assert not mismatches, mismatches[:8]
    # The window is 0x4040000 + 256 MiB: sections 0x41..0x140; the code's sections 0 and 1.
    assert entries[0x40] == 0x04000c12 and entries[0x41] == 0x04100c1e
    assert entries[0x140] == 0x14000c1e and entries[0x141] == 0x14100c12
    assert entries[0] == 0x00000c1e and entries[1] == 0x00100c1e and entries[2] == 0x00200c12

    on = SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_D | SCTLR_I | SCTLR_RR
    if row == 17:
        assert_bits(values["sctlr_on"], on | SCTLR_U, SCTLR_A)
    else:
        assert_bits(values["sctlr_on"], on)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C | SCTLR_W)


@pytest.mark.parametrize("cpu,midr", V7_ROWS, ids=[r[0] for r in V7_ROWS])
@pytest.mark.parametrize("kaddr", [KADDR_OFF_GRID, KADDR_PLAIN], ids=["off-grid", "plain"])
def test_cpuid_scheme_row(cpu, midr, kaddr, harness_builder, tmp_path):
    elf, symbols = harness_builder(kaddr, v7=True)
    values, entries = run_harness(elf, cpu, tmp_path)
    assert values["midr"] == midr
    check_common(values, 18)

    directory, expected = expected_directory(kaddr, 0x0e, symbols["build_page_directory"])
    assert values["pagedir"] == directory
    assert values["ttbr0"] == directory
    assert values["dacr"] == 0xfffffffd
    assert values["ttbcr"] & 0x80000017 == 0
    mismatches = [(n, hex(a), hex(b)) for n, (a, b) in enumerate(zip(entries, expected)) if a != b]
    assert not mismatches, mismatches[:8]
    if kaddr == KADDR_PLAIN:
        # Window from 4 MiB: 256 sections 4..259, the code's sections 0 and 1 as well.
        assert [entries[n] & 0xfff for n in (0, 1, 2, 3, 4, 259, 260)] == \
            [0xc0e, 0xc0e, 0xc12, 0xc12, 0xc0e, 0xc0e, 0xc12]

    assert_bits(values["sctlr_on"], SCTLR_M | SCTLR_C | SCTLR_I | SCTLR_RR | SCTLR_D,
                SCTLR_A | SCTLR_TRE)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C)


def test_cpuid_scheme_without_vmsa_gets_caches_only(harness_builder, tmp_path):
    elf, _ = harness_builder(KADDR_OFF_GRID, v7=True, pmsa7=True)
    values, entries = run_harness(elf, "cortex-r5", tmp_path)
    check_common(values, 18)
    assert values["id_mmfr0"] & 0xf == 0
    assert_bits(values["sctlr_on"], SCTLR_C | SCTLR_I, SCTLR_M)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C)
    assert not any(entries), "no page directory without VMSA"


def test_protection_unit_row_946(harness_builder, tmp_path):
    elf, _ = harness_builder(KADDR_OFF_GRID, mpu=True)
    values, entries = run_harness(elf, "arm946", tmp_path)
    assert values["midr"] == 0x41059461
    check_common(values, 5)
    assert values["mpu_region7_data"] == 0x3f and values["mpu_region7_insn"] == 0x3f
    assert values["mpu_dcacheable"] == 0x80 and values["mpu_icacheable"] == 0x80
    assert values["mpu_bufferable"] == 0x80
    assert values["mpu_data_access"] == 0xc000 and values["mpu_insn_access"] == 0xc000
    # QEMU's arm946 model reads SCTLR.M as 0 whatever is written, so M is not checked here.
    assert_bits(values["sctlr_on"], SCTLR_C | SCTLR_W | SCTLR_D | SCTLR_I)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C | SCTLR_W)
    assert not any(entries), "no page directory on a protection-unit row"


# The harness's clean_ranges, then its own clean of [0x1004, 0x1084); the clean made with
# bit 0 set must touch no line.
LINE_RANGES = [(0x1004, 0x1084), (0x7fffffc0, 0x80000040), (0xffffffc0, 0x0),
               (0x103f, 0x1041), (0x1000, 0x1001), (0x2000, 0x2000), (0x1004, 0x1084)]


def lines_of(start, end, line):
    """Every line that holds a byte of [start, end), modulo 2^32 (end 0 is 4 GiB)."""
    if start == end:
        return []
    first, last = start & ~(line - 1), ((end - 1) & 0xffffffff) & ~(line - 1)
    out = [first]
    while out[-1] != last:
        out.append((out[-1] + line) & 0xffffffff)
    return out


def clean_line_address(elf):
    """Address of the by-line clean instruction (DCCIMVAC, mcr p15, 0, r0, c7, c14, 1)."""
    dump = subprocess.run(["arm-none-eabi-objdump", "-d", str(elf)], check=True,
                          capture_output=True, text=True).stdout
    hits = re.findall(r"^\s*([0-9a-f]+):\s+ee070f3e\s", dump, re.M)
    assert len(hits) == 1, hits
    return int(hits[0], 16)


@pytest.mark.parametrize("cpu", ["cortex-a15", "cortex-a9", "cortex-a8", "cortex-a7"])
def test_by_line_clean_touches_each_line_of_the_range_once(cpu, harness_builder, tmp_path):
    """QEMU traces the registers at every execution of the by-line clean instruction
    (one instruction per block, log filtered to its address), which gives the lines."""
    elf, _ = harness_builder(KADDR_OFF_GRID, v7=True, lines=True)
    address = clean_line_address(elf)
    log = tmp_path / "trace.txt"
    values, _ = run_harness(elf, cpu, tmp_path, ["-singlestep", "-d", "cpu,nochain",
                                                 "-dfilter", f"{address:#x}+4", "-D", str(log)])
    check_common(values, 18)
    line = 4 << ((values["ctr"] >> 16) & 0xf)
    touched = [int(v, 16) for v in re.findall(r"R00=([0-9a-f]{8})", log.read_text())]
    expected = [a for start, end in LINE_RANGES for a in lines_of(start, end, line)]
    assert touched == expected, (line, [hex(a) for a in touched])
