"""Processor rows of the cache-operation table, run on QEMU's own processor models.

The boot image's start-up road needs ARMv6T2, so the older rows cannot be reached by booting
the image. A bare-metal harness (tests/cache-rows/harness.S, ARMv4 code) is linked with the
real table code instead, run on versatilepb with each processor (rows without a QEMU model
run on one whose coprocessor covers them, given the row's MIDR), and reports over
semihosting which row each entry point dispatched to, the control registers after each step
and whether the registers the routines promise to keep were kept; it writes the page
directory to a host file, which is checked entry by entry here. QEMU also traces every
instruction executed in the table code, from which the test takes the coprocessor
operations each call made, in order.
"""

import re
import struct
import subprocess
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import pytest

from kovra_qemu import elf_symbols, run_qemu

ROOT = Path(__file__).resolve().parents[2]
HARNESS = ROOT / "tests" / "cache-rows" / "harness.S"
CACHE_SOURCES = [ROOT / "decompressor" / "cache_enable.S", ROOT / "decompressor" / "cache_stretch.S"]
HARNESS_BASE = 0x10000          # versatilepb RAM starts at 0
ROW_SIZE = 20

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SCTLR_P, SCTLR_D, SCTLR_I, SCTLR_RR = 1 << 4, 1 << 5, 1 << 12, 1 << 14
SCTLR_U, SCTLR_TRE = 1 << 22, 1 << 28

# Kernel address words: 352 KiB above a 64 MiB boundary (window off the MiB grid, running
# code outside it), and a plain one whose window starts at 4 MiB.
KADDR_OFF_GRID = 0x04058000
KADDR_PLAIN = 0x00408000
CLEAN_RANGE = (0x1004, 0x1084)  # the harness's clean

# Control bits the harness changes before the first call, against the reset state, so that
# each bit an enable operation must set starts clear and each it must clear starts set.
PRESET_CLEAR_V4 = SCTLR_W | SCTLR_P | SCTLR_D | SCTLR_I | SCTLR_RR
PRESET_CLEAR_V7 = SCTLR_C | SCTLR_I | SCTLR_RR | SCTLR_U
PRESET_SET_V7 = SCTLR_A | SCTLR_TRE


def target_flags():
    """The project's target compile flags, as cmake/target-flags.cmake lists them."""
    text = (ROOT / "cmake" / "target-flags.cmake").read_text()
    block = re.search(r"set\(KOVRA_TARGET_COMMON(.*?)\)", text, re.S).group(1)
    return block.split()


def run(cmd, **kw):
    subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120, **kw)


@dataclass
class Harness:
    elf: Path
    base: int
    symbols: dict
    sizes: dict
    text: bytes

    def word(self, address):
        return struct.unpack_from("<I", self.text, address - self.base)[0]

    def find(self, routine, word):
        """Address of the one instruction `word` inside `routine`."""
        start = self.symbols[routine]
        hits = [a for a in range(start, start + self.sizes[routine], 4) if self.word(a) == word]
        assert len(hits) == 1, (routine, hex(word), hits)
        return hits[0]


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

    def build(kaddr, v7=False, mpu=False, pmsa7=False, lines=False, base=HARNESS_BASE,
              sctlr_clear=0, sctlr_set=0):
        key = (kaddr, v7, mpu, pmsa7, lines, base, sctlr_clear, sctlr_set)
        if key not in built:
            name = "h_%08x_%d%d%d%d_%08x_%08x_%08x" % key
            obj, elf, text = out / (name + ".o"), out / (name + ".elf"), out / (name + ".bin")
            run(["arm-none-eabi-gcc", "-marm", "-march=armv4", f"-I{ROOT}",
                 f"-DKADDR={kaddr:#x}", f"-DHARNESS_V7={int(v7)}", f"-DHARNESS_MPU={int(mpu)}",
                 f"-DHARNESS_PMSA7={int(pmsa7)}", f"-DHARNESS_LINES={int(lines)}",
                 f"-DHARNESS_SCTLR_CLEAR={sctlr_clear:#x}", f"-DHARNESS_SCTLR_SET={sctlr_set:#x}",
                 "-c", str(HARNESS), "-o", str(obj)])
            run(["arm-none-eabi-gcc", "-nostdlib", f"-Wl,-Ttext={base:#x}",
                 "-Wl,--no-warn-rwx-segments", "-o", str(elf), str(obj),
                 *map(str, table_objects)])
            run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", str(elf), str(text)])
            nm = elf_symbols(elf)
            symbols = {name: s.address for name, s in nm.items()}
            sizes = {name: s.size for name, s in nm.items() if s.size is not None}
            built[key] = Harness(elf, base, symbols, sizes, text.read_bytes())
        return built[key]

    return build


def trace_filter(h):
    """QEMU -dfilter ranges: the table code, less the directory loop (no CP15 in it)."""
    start, bpd = h.symbols["turn_caches_on"], h.symbols["build_page_directory"]
    after_bpd = bpd + h.sizes["build_page_directory"]
    last = max(h.symbols[n] + h.sizes[n] for n in h.sizes
               if h.symbols[n] >= h.symbols["dispatch_cache_operation"])
    return f"{start:#x}..{bpd - 1:#x},{after_bpd:#x}..{last - 1:#x}"


def run_harness(h, cpu, workdir, qemu_args=(), machine="versatilepb", trace=False):
    """Runs the harness; returns its key=value report, the page directory's words and, with
    trace, one Call per entry-point call made."""
    workdir.mkdir(parents=True, exist_ok=True)
    log = workdir / "trace.txt"
    if trace:
        qemu_args = [*qemu_args, "-singlestep", "-d", "exec,nochain", "-dfilter",
                     trace_filter(h), "-D", str(log)]
    run = run_qemu(["-M", machine, "-cpu", cpu, "-nodefaults", "-kernel", str(h.elf),
                    *qemu_args], semihosting_file="report.txt", cwd=workdir)
    lines = run.semihosting.splitlines()
    assert all("=" in line for line in lines), f"unexpected harness output {lines}"
    assert not run.repeated, f"harness restarted (an exception?): {lines[:40]}"
    values = {key: int(value, 16) for key, value in run.report.items()}
    assert run.returncode == 0 and values.get("done") == 1, (run.returncode, lines, run.output)
    raw = (workdir / "pagedir.bin").read_bytes()
    assert len(raw) == 0x4000
    calls = traced_calls(h, log.read_text()) if trace else None
    return values, struct.unpack("<4096I", raw), calls


def register_at_each_run(h, cpu, workdir, address, register):
    """Runs the harness with QEMU logging the registers each time the instruction at
    `address` runs (one instruction per block, log filtered to it); returns the report and
    the register's value at each of those runs, in order."""
    log = workdir / "registers.txt"
    values, _, _ = run_harness(h, cpu, workdir, ["-singlestep", "-d", "cpu,nochain",
                                                 "-dfilter", f"{address:#x}+4", "-D", str(log)])
    found = re.findall(r"R%02d=([0-9a-f]{8})" % register, log.read_text())
    return values, [int(v, 16) for v in found]


@dataclass
class Call:
    entry: str
    cp15: list          # ("R" or "W", CRn, CRm, opc2) in execution order
    runs: Counter       # executions per pc


def traced_calls(h, log):
    entries = {h.symbols[n]: n for n in ("turn_caches_on", "clean_caches_over_range",
                                         "turn_caches_off")}
    calls = []
    for pc in map(lambda m: int(m, 16), re.findall(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/",
                                                    log, re.M)):
        if pc in entries:
            calls.append(Call(entries[pc], [], Counter()))
        if not calls:
            continue
        calls[-1].runs[pc] += 1
        word = h.word(pc)
        if word & 0x0f000f10 == 0x0e000f10:  # MCR/MRC p15, opc1 0
            calls[-1].cp15.append(("R" if word >> 20 & 1 else "W",
                                   word >> 16 & 0xf, word & 0xf, word >> 5 & 7))
    return calls


# CP15 operations as (direction, CRn, CRm, opc2).
def R(crn, crm, opc2):
    return ("R", crn, crm, opc2)


def W(crn, crm, opc2):
    return ("W", crn, crm, opc2)


MIDR, CTR, SCTLR_READ, SCTLR_WRITE = R(0, 0, 0), R(0, 0, 1), R(1, 0, 0), W(1, 0, 0)
DRAIN_OR_DSB, ISB, TLBI = W(7, 10, 4), W(7, 5, 4), W(8, 7, 0)
INV_I, INV_D, INV_ID = W(7, 5, 0), W(7, 6, 0), W(7, 7, 0)
LOAD_AND_ENABLE = [W(2, 0, 0), W(3, 0, 0), SCTLR_WRITE, SCTLR_READ]
ON_V4 = [DRAIN_OR_DSB, TLBI, SCTLR_READ, *LOAD_AND_ENABLE, TLBI]
V7_SYNC = [DRAIN_OR_DSB, INV_I, DRAIN_OR_DSB, ISB]


def cp15ben_prefix(sctlr, barrier_instructions):
    """enable_cp15_barriers: SCTLR read; when CP15BEN was clear, its write, the ID_ISAR4
    read and, without barrier instructions, the CP15 ISB."""
    if sctlr & SCTLR_D:
        return [SCTLR_READ]
    return [SCTLR_READ, SCTLR_WRITE, R(0, 2, 4)] + ([] if barrier_instructions else [ISB])


def lines_of(start, end, line):
    """Every line that holds a byte of [start, end), modulo 2^32 (end 0 is 4 GiB)."""
    if start == end:
        return []
    first, last = start & ~(line - 1), ((end - 1) & 0xffffffff) & ~(line - 1)
    out = [first]
    while out[-1] != last:
        out.append((out[-1] + line) & 0xffffffff)
    return out


def check_calls(calls, on, clean, clean_not_on, off):
    assert [c.entry for c in calls] == ["turn_caches_on", "clean_caches_over_range",
                                        "clean_caches_over_range", "turn_caches_off"]
    for call, want, what in zip(calls, (on, clean, clean_not_on, off),
                                ("enable", "clean", "clean with bit 0 set", "disable")):
        assert call.cp15 == want, what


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


def check_directory(entries, kaddr, attrs, h):
    directory, expected = expected_directory(kaddr, attrs, h.symbols["build_page_directory"])
    mismatches = [(n, hex(a), hex(b)) for n, (a, b) in enumerate(zip(entries, expected)) if a != b]
    assert not mismatches, mismatches[:8]
    return directory


def row_of(values, key):
    offset = values[key] - values["table"]
    assert offset % ROW_SIZE == 0
    return offset // ROW_SIZE + 1


def assert_bits(value, set_bits=0, clear_bits=0):
    assert value & set_bits == set_bits, f"{value:#x}: bits {set_bits & ~value:#x} not set"
    assert value & clear_bits == 0, f"{value:#x}: bits {value & clear_bits:#x} not clear"


def check_common(values, row):
    assert values["kept_checks"] == 4
    assert values["kept_failures"] == 0, \
        "r4, r6-r8, sp, SPSR or the words below sp changed by a cache routine"
    for key in ("row_on", "row_clean", "row_clean_off", "row_off"):
        assert row_of(values, key) == row, key
    assert values["probe_word"] == 0x5a5aa5a5
    assert values["sctlr_clean"] == values["sctlr_on"]
    assert values["pagedir_unwritten"] == 0
    assert values["after_directory"] == 0xdeadbeef, "a write past the page directory"


def clean_by_reading_loads(values):
    """Loads the region read takes: twice the D cache in line steps, from CTR unless CTR
    reads as MIDR (not implemented), else 64 KiB in 32-byte steps."""
    ctr = values["ctr"]
    if ctr == values["midr"]:
        return 0x10000 // 32
    size = 0x400 << (ctr >> 18 & 7)
    if ctr & (1 << 14):
        size += size // 2
    return size // (8 << (ctr >> 12 & 3))


# Rows before ARMv7. QEMU has models for some; the others run on a model whose coprocessor
# covers what the row uses, given the row's MIDR through QEMU's midr property.
# (QEMU processor, MIDR, row, enable operation, clean operation)
PRE_V7_ROWS = [
    ("arm926,midr=0x41560610", 0x41560610, 1, "none", "none"),      # ARM610
    ("arm926,midr=0x41007100", 0x41007100, 2, "none", "none"),      # ARM710
    ("arm926,midr=0x41807204", 0x41807204, 3, "v4", "none"),        # ARM720T
    ("arm946,midr=0x41807400", 0x41807400, 4, "mpu74x", "mpu74x"),  # ARM740T
    ("arm946", 0x41059461, 5, "mpu94x", "mpu94x"),
    ("arm926", 0x41069265, 6, "v4", "test_loop"),
    ("arm926,midr=0x41807100", 0x41807100, 7, "none", "none"),      # ARM7TDMI
    ("sa1100,midr=0x4401a102", 0x4401a102, 8, "v4", "by_reading"),  # SA-110
    ("sa1100", 0x4401a11b, 8, "v4", "by_reading"),
    ("sa1110", 0x6901b119, 9, "v4", "by_reading"),
    ("arm926,midr=0x56056931", 0x56056931, 10, "v4", "by_reading"),  # Marvell
    ("arm926,midr=0x56158123", 0x56158123, 11, "v4", "test_loop"),
    ("arm926,midr=0x56251000", 0x56251000, 12, "v4", "test_loop"),
    ("arm926,midr=0x66015261", 0x66015261, 13, "fa526", "fa526"),   # FA526
    ("ti925t", 0x54029252, 14, "v4", "by_reading"),
    ("pxa250", 0x69052100, 15, "v4", "by_reading"),
    ("pxa255", 0x69052d00, 15, "v4", "by_reading"),
    ("pxa270", 0x69054110, 15, "v4", "by_reading"),
    ("arm1026", 0x4106a262, 16, "v4", "test_loop"),
    ("arm1136", 0x4117b363, 17, "v6", "v6"),
    ("arm1136-r2", 0x4107b362, 17, "v6", "v6"),
    ("arm926,midr=0x69000000", 0x69000000, 19, "none", "none"),     # no row of its own
]
LDR_REGION_STEP = 0xe69b300a    # ldr r3, [r11], r10: clean_by_reading's load
OFF_V4 = [MIDR, SCTLR_READ, SCTLR_WRITE, INV_ID, TLBI]
MPU_OFF = {"mpu94x": [MIDR, SCTLR_READ, SCTLR_WRITE, DRAIN_OR_DSB, INV_D, INV_I],
           "mpu74x": [MIDR, SCTLR_READ, SCTLR_WRITE, W(7, 0, 0)]}
MPU_ON = {
    "mpu94x": [MIDR, W(6, 7, 0), W(6, 7, 1), W(2, 0, 0), W(2, 0, 1), W(3, 0, 0), W(5, 0, 1),
               W(5, 0, 0), DRAIN_OR_DSB, INV_I, INV_D, SCTLR_READ, SCTLR_WRITE, INV_I, INV_D],
    "mpu74x": [MIDR, W(6, 7, 0), W(2, 0, 0), W(3, 0, 0), W(5, 0, 0), W(7, 0, 0), SCTLR_READ,
               SCTLR_WRITE, W(7, 0, 0)],
}
CLEANS = {  # with caches on, and with the kernel address word's bit 0 set
    "none": ([MIDR], [MIDR]),
    "test_loop": ([MIDR, R(7, 14, 3), INV_I, DRAIN_OR_DSB], [MIDR]),  # QEMU: clean at once
    "by_reading": ([MIDR, CTR, INV_I, INV_D, DRAIN_OR_DSB], [MIDR]),
    "v6": ([MIDR, W(7, 14, 0), INV_I, W(7, 15, 0), DRAIN_OR_DSB], [MIDR, INV_I, DRAIN_OR_DSB]),
    "fa526": ([MIDR, W(7, 14, 0), INV_I, DRAIN_OR_DSB], [MIDR]),
    "mpu94x": ([MIDR, *[W(7, 14, 2)] * (8 * 64), INV_I, DRAIN_OR_DSB], [MIDR]),
    "mpu74x": ([MIDR, W(7, 0, 0)], [MIDR]),
}


@pytest.mark.parametrize("cpu,midr,row,enable,clean", PRE_V7_ROWS,
                         ids=[f"row{r[2]}-{r[0].split(',')[0]}-{r[1]:08x}" for r in PRE_V7_ROWS])
def test_rows_before_v7(cpu, midr, row, enable, clean, harness_builder, tmp_path):
    mpu = enable.startswith("mpu")
    preset_set = SCTLR_A * (enable == "v6")
    h = harness_builder(KADDR_OFF_GRID, mpu=mpu, sctlr_clear=PRESET_CLEAR_V4,
                        sctlr_set=preset_set)
    values, entries, calls = run_harness(h, cpu, tmp_path, trace=True)
    assert values["midr"] == midr
    assert_bits(values["sctlr_entry"], preset_set, PRESET_CLEAR_V4)
    check_common(values, row)
    cleans, clean_not_on = CLEANS[clean]
    if clean == "by_reading":
        load = h.find("clean_by_reading", LDR_REGION_STEP)
        assert calls[1].runs[load] == clean_by_reading_loads(values)

    if enable == "none":
        assert values["sctlr_on"] == values["sctlr_off"] == values["sctlr_entry"]
        assert not any(entries), "a directory built for a row without operations"
        check_calls(calls, [MIDR], cleans, clean_not_on, [MIDR])
        return
    # The disable operations leave the instruction cache on (the ARM740T has none apart).
    assert_bits(values["sctlr_off"], SCTLR_I * (enable != "mpu74x"), SCTLR_M | SCTLR_C | SCTLR_W)
    if mpu:
        assert values["mpu_region7_data"] == 0x3f
        assert values["mpu_dcacheable"] == 0x80 and values["mpu_bufferable"] == 0x80
        assert values["mpu_data_access"] == 0xc000
        if enable == "mpu94x":
            assert values["mpu_region7_insn"] == 0x3f and values["mpu_icacheable"] == 0x80
            assert values["mpu_insn_access"] == 0xc000
        # QEMU's arm946 model reads SCTLR.M as 0 whatever is written: M is not checked.
        assert_bits(values["sctlr_on"],
                    SCTLR_C | SCTLR_W | (SCTLR_D | SCTLR_I) * (enable == "mpu94x"))
        assert not any(entries), "no page directory on a protection-unit row"
        check_calls(calls, MPU_ON[enable], cleans, clean_not_on, MPU_OFF[enable])
        return

    directory = check_directory(entries, KADDR_OFF_GRID, 0x1e, h)
    assert values["pagedir"] == directory == 0x04054000
    assert values["ttbr0"] == directory
    assert values["dacr"] == 0xffffffff
    # The window is 0x4040000 + 256 MiB: sections 0x41..0x140; the code's sections 0 and 1.
    assert entries[0x40] == 0x04000c12 and entries[0x41] == 0x04100c1e
    assert entries[0x140] == 0x14000c1e and entries[0x141] == 0x14100c12
    assert entries[0] == 0x00000c1e and entries[1] == 0x00100c1e and entries[2] == 0x00200c12
    on_v4 = SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_D | SCTLR_I | SCTLR_RR
    if enable == "v6":
        assert_bits(values["sctlr_on"], on_v4 | SCTLR_U, SCTLR_A)
        turn_on = [MIDR, SCTLR_READ, SCTLR_WRITE, *ON_V4]
    elif enable == "fa526":
        assert_bits(values["sctlr_on"], SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I)
        turn_on = [MIDR, INV_ID, DRAIN_OR_DSB, TLBI, SCTLR_READ, *LOAD_AND_ENABLE, TLBI]
    else:
        assert_bits(values["sctlr_on"], on_v4)
        turn_on = [MIDR, *ON_V4]
    check_calls(calls, turn_on, cleans, clean_not_on, OFF_V4)


V7_ROWS = [
    # (QEMU processor, MIDR, whole-cache clean reported by ID_MMFR1, barrier instructions)
    ("cortex-a7", 0x410fc075, False, True),
    ("cortex-a8", 0x410fc080, False, True),
    ("cortex-a9", 0x410fc090, False, True),
    ("cortex-a15", 0x414fc0f0, False, True),
    ("arm1176", 0x410fb767, True, False),       # ARMv6KZ, identified by the CPUID scheme
    ("arm11mpcore", 0x410fb022, True, False),   # QEMU resets its SCTLR to 0: CP15BEN clear
]


@pytest.mark.parametrize("cpu,midr,whole,barriers", V7_ROWS, ids=[r[0] for r in V7_ROWS])
@pytest.mark.parametrize("kaddr", [KADDR_OFF_GRID, KADDR_PLAIN], ids=["off-grid", "plain"])
def test_cpuid_scheme_row(cpu, midr, whole, barriers, kaddr, harness_builder, tmp_path):
    # One run of each processor starts with CP15BEN clear, the other as reset left it.
    clear = PRESET_CLEAR_V7 | SCTLR_D * (kaddr == KADDR_PLAIN)
    h = harness_builder(kaddr, v7=True, sctlr_clear=clear, sctlr_set=PRESET_SET_V7)
    values, entries, calls = run_harness(h, cpu, tmp_path, trace=True)
    assert values["midr"] == midr
    assert_bits(values["sctlr_entry"], PRESET_SET_V7, clear)
    assert values["ttbcr_entry"] & 7 == 7     # N; QEMU keeps PD0 at 0
    check_common(values, 18)

    directory = check_directory(entries, kaddr, 0x0e, h)
    assert values["pagedir"] == directory
    assert values["ttbr0"] == directory
    assert values["dacr"] == 0xfffffffd
    assert values["ttbcr"] & 0x80000017 == 0
    if kaddr == KADDR_PLAIN:
        # Window from 4 MiB: 256 sections 4..259, the code's sections 0 and 1 as well.
        assert [entries[n] & 0xfff for n in (0, 1, 2, 3, 4, 259, 260)] == \
            [0xc0e, 0xc0e, 0xc12, 0xc12, 0xc0e, 0xc0e, 0xc12]

    assert_bits(values["sctlr_on"], SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_D | SCTLR_I |
                SCTLR_RR | SCTLR_U, SCTLR_A | SCTLR_TRE)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C)

    enable = [MIDR, *cp15ben_prefix(values["sctlr_entry"], barriers), R(0, 1, 4), R(0, 1, 4),
              DRAIN_OR_DSB, TLBI, SCTLR_READ, R(2, 0, 2), W(2, 0, 0), W(3, 0, 0), W(2, 0, 2),
              ISB, SCTLR_WRITE, SCTLR_READ, ISB]
    if whole:
        cleans = [MIDR, SCTLR_READ, R(0, 1, 5), W(7, 14, 0), *V7_SYNC]
    else:
        line = 4 << (values["ctr"] >> 16 & 0xf)
        cleans = [MIDR, SCTLR_READ, R(0, 1, 5), CTR,
                  *[W(7, 14, 1)] * len(lines_of(*CLEAN_RANGE, line)), *V7_SYNC]
    disable = [MIDR, SCTLR_READ, SCTLR_WRITE, TLBI, W(7, 5, 6), DRAIN_OR_DSB, ISB]
    check_calls(calls, enable, cleans, [MIDR, SCTLR_READ, *V7_SYNC], disable)


def test_cpuid_scheme_without_vmsa_gets_caches_only(harness_builder, tmp_path):
    h = harness_builder(KADDR_OFF_GRID, v7=True, pmsa7=True,
                        sctlr_clear=SCTLR_C | SCTLR_I | SCTLR_RR, sctlr_set=SCTLR_A)
    values, entries, calls = run_harness(h, "cortex-r5", tmp_path, trace=True)
    check_common(values, 18)
    assert values["id_mmfr0"] & 0xf == 0
    assert_bits(values["sctlr_entry"], SCTLR_A, SCTLR_C | SCTLR_I | SCTLR_RR)
    assert_bits(values["sctlr_on"], SCTLR_C | SCTLR_I | SCTLR_RR, SCTLR_M | SCTLR_A)
    assert_bits(values["sctlr_off"], SCTLR_I, SCTLR_M | SCTLR_C)
    assert not any(entries), "no page directory without VMSA"
    enable = [MIDR, *cp15ben_prefix(values["sctlr_entry"], True), R(0, 1, 4), R(0, 1, 4),
              DRAIN_OR_DSB, SCTLR_READ, ISB, SCTLR_WRITE, SCTLR_READ, ISB]
    line = 4 << (values["ctr"] >> 16 & 0xf)
    cleans = [MIDR, SCTLR_READ, R(0, 1, 5), CTR,
              *[W(7, 14, 1)] * len(lines_of(*CLEAN_RANGE, line)), *V7_SYNC]
    disable = [MIDR, SCTLR_READ, SCTLR_WRITE, TLBI, W(7, 5, 6), DRAIN_OR_DSB, ISB]
    check_calls(calls, enable, cleans, [MIDR, SCTLR_READ, *V7_SYNC], disable)


def test_running_code_in_the_last_mib_writes_nothing_past_the_directory(harness_builder, tmp_path):
    """highbank has RAM at 0xfff88000: the code runs in section 4095, whose next section
    would be entry 4096, the word after the directory (a sentinel the harness checks)."""
    h = harness_builder(KADDR_OFF_GRID, v7=True, base=0xfff88000)
    assert h.symbols["build_page_directory"] >> 20 == 0xfff
    values, entries, _ = run_harness(h, "cortex-a9", tmp_path, machine="highbank")
    check_common(values, 18)
    check_directory(entries, KADDR_OFF_GRID, 0x0e, h)
    assert entries[4095] == 0xfff00c0e and entries[0] == 0x00000c12


# The harness's clean_ranges, then its own clean of [0x1004, 0x1084); the clean made with
# bit 0 set must touch no line.
LINE_RANGES = [(0x1004, 0x1084), (0x7fffffc0, 0x80000040), (0xffffffc0, 0x0),
               (0x103f, 0x1041), (0x1000, 0x1001), (0x2000, 0x2000), CLEAN_RANGE]
DCCIMVAC_R0 = 0xee070f3e        # mcr p15, 0, r0, c7, c14, 1


@pytest.mark.parametrize("cpu", ["cortex-a15", "cortex-a9", "cortex-a8", "cortex-a7"])
def test_by_line_clean_touches_each_line_of_the_range_once(cpu, harness_builder, tmp_path):
    """The address register at every execution of the by-line clean gives the lines."""
    h = harness_builder(KADDR_OFF_GRID, v7=True, lines=True)
    values, touched = register_at_each_run(h, cpu, tmp_path,
                                           h.find("clean_v7_caches", DCCIMVAC_R0), 0)
    check_common(values, 18)
    line = 4 << ((values["ctr"] >> 16) & 0xf)
    expected = [a for start, end in LINE_RANGES for a in lines_of(start, end, line)]
    assert touched == expected, (line, [hex(a) for a in touched])


def test_window_reaching_past_4_gib_stops_there(harness_builder, tmp_path):
    """A kernel address near the top: the window's 256 MiB would run past 4 GiB; the low
    sections must not become cacheable by wrap-around (they often hold devices)."""
    kaddr = 0xf8008000
    h = harness_builder(kaddr, v7=True, base=0x40010000)
    values, entries, _ = run_harness(h, "cortex-a15", tmp_path, ["-m", "3072"], machine="virt")
    check_common(values, 18)
    check_directory(entries, kaddr, 0x0e, h)
    assert [entries[n] & 0xfff for n in (0, 0x7f, 0x3ff, 0x400, 0x401, 0x402, 0xf7f, 0xf80, 0xfff)] \
        == [0xc12, 0xc12, 0xc12, 0xc0e, 0xc0e, 0xc12, 0xc12, 0xc0e, 0xc0e]


BY_READING_ROWS = [r for r in PRE_V7_ROWS if r[4] == "by_reading"]


@pytest.mark.parametrize("cpu,midr,row,enable,clean", BY_READING_ROWS,
                         ids=[f"row{r[2]}-{r[0].split(',')[0]}-{r[1]:08x}" for r in BY_READING_ROWS])
def test_read_to_clean_region_starts_at_its_code(cpu, midr, row, enable, clean, harness_builder,
                                                 tmp_path):
    """The address of every load: from the routine's own code rounded down to 64 bytes, one
    per step."""
    h = harness_builder(KADDR_OFF_GRID)
    values, loaded = register_at_each_run(h, cpu, tmp_path,
                                          h.find("clean_by_reading", LDR_REGION_STEP), 11)
    check_common(values, row)
    ctr = values["ctr"]
    step = 32 if ctr == midr else 8 << (ctr >> 12 & 3)
    start = h.symbols["clean_by_reading"] & ~63
    assert loaded == [start + i * step for i in range(clean_by_reading_loads(values))]


def test_protection_unit_clean_walks_every_segment_and_entry(harness_builder, tmp_path):
    """ARM940T/946E-S: the values of each clean-by-index, segment 7 to 0, entry 63 to 0."""
    h = harness_builder(KADDR_OFF_GRID, mpu=True)
    clean = h.find("clean_mpu_94x_caches", 0xee073f5e)  # mcr p15, 0, r3, c7, c14, 2
    values, written = register_at_each_run(h, "arm946", tmp_path, clean, 3)
    check_common(values, 5)
    assert written == [entry << 26 | segment << 5
                       for segment in range(7, -1, -1) for entry in range(63, -1, -1)]
