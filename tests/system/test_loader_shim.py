"""Boots through the loader shim, which places the image at a chosen address and enters it
with chosen registers, mode and control bits: every row of the start-up road's outcome
table (move or not, caches at once or deferred, and the exact boundaries), HYP entry with a
move, every PL1 mode, and device trees whose memory nodes move the RAM start."""

import re
import struct
import subprocess

import pytest

from kovra_qemu import (SHIM_ADDRESS_OFFSET, assert_kernel_entry, build_image, probe_kernel,
                        run_qemu, shim_args)

RAM = 0x40000000
RAM_SIZE = 256 << 20
KERNEL = RAM + 0x8000
KERNEL_SIZE = 64 * 1024
DTB_AT = RAM + 0x0e000000
MODES = {"svc": 0x13, "sys": 0x1f, "irq": 0x12, "fiq": 0x11, "abt": 0x17, "und": 0x1b}


def destination(kernel_address, size):
    return (kernel_address + size + 0x900) & ~0xff


def directory_entry(kernel_address):
    """Where the page directory (16 KiB below the kernel) maps the kernel's own section."""
    directory = (kernel_address - 0x4000) & ~0x3fff
    return directory + 4 * (kernel_address >> 20)


def watched(kernel_address, size):
    """The four words at the start of where a moved copy would lie, and the directory's
    entry for the kernel's section."""
    d = destination(kernel_address, size)
    return [d, d + 4, d + 8, d + 12, directory_entry(kernel_address)]


def assert_decoded_with_caches_on(run, kernel_address):
    """The directory was built (caches and MMU went on for decoding) and survived: the
    kernel's section is a cacheable, bufferable, full-access section of the window."""
    entry = run.value("watch.%#010x" % directory_entry(kernel_address))
    assert entry == (kernel_address & 0xfff00000) | 0xc0e, hex(entry)


def make_image(size, kernel_address):
    return build_image(probe_kernel(size, watch=watched(kernel_address, size)), f"shim{size:x}")


def moved(run, image, load, kernel_address):
    """True when the words at the copy's place are the image's from its restart point on."""
    source = ((load + image.symbols["relocate_if_overlapping"]) & ~31) - load
    return all(run.value("watch.%#010x" % address) == image.word(source + 4 * i)
               for i, address in enumerate(watched(kernel_address, len(image.kernel))[:4]))


def memory_tree(tmp_path, name, nodes, cells=1):
    """A device tree with the given memory nodes, compiled by dtc."""
    def fmt(values):
        out = []
        for v in values:
            out += [f"{v >> 32:#x}", f"{v & 0xffffffff:#x}"] if cells == 2 else [f"{v:#x}"]
        return " ".join(out)
    body = ""
    for i, node in enumerate(nodes):
        body += f"\tmemory@{i} {{\n\t\tdevice_type = \"memory\";\n"
        for prop, values in node.items():
            body += f"\t\t{prop} = <{fmt(values)}>;\n"
        body += "\t};\n"
    source = (f"/dts-v1/;\n/ {{\n\t#address-cells = <{cells}>;\n\t#size-cells = <{cells}>;\n"
              f"\tchosen {{ bootargs = \"kovra test\"; }};\n{body}}};\n")
    dts = tmp_path / f"{name}.dts"
    dtb = tmp_path / f"{name}.dtb"
    dts.write_text(source)
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)], check=True,
                   capture_output=True)
    return dtb


def boot(tmp_path, image, load, r2=0, dtb=None, machine="virt", trace=False, cpu="cortex-a15",
         **shim):
    files = [(dtb, DTB_AT)] if dtb else []
    args = shim_args(tmp_path, RAM, image, load, r1=0x1234, r2=DTB_AT if dtb else r2,
                     extra_files=files, **shim)
    if trace:
        args += ["-d", "in_asm", "-D", str(tmp_path / "in_asm.log")]
    return run_qemu(["-M", machine, "-cpu", cpu, "-m", str(RAM_SIZE >> 20)] + args)


def caches_on_at_once(tmp_path, image, load):
    """From QEMU's translation log: turn_caches_on ran before the restart point (at once),
    rather than only in decompress_and_launch (deferred)."""
    first = {}
    with open(tmp_path / "in_asm.log") as log:
        for n, line in enumerate(log):
            m = re.match(r"0x([0-9a-f]+):", line)
            if m:
                first.setdefault(int(m.group(1), 16), n)
    s = image.symbols
    restart = first[load + s["relocate_if_overlapping"]]
    return first.get(load + s["turn_caches_on"], restart + 1) < restart


def deferral_test_pc(image):
    """The program counter value that the deferral test compares with: the operand of the
    one MOV rX, pc of locate_kernel_address after its call of check_memory_start."""
    s = image.symbols
    for offset in range(s["relocate_if_overlapping"] - 4, s["locate_kernel_address"], -4):
        word = image.word(offset)
        if word & 0xffff0fff == 0xe1a0000f:
            return offset + 8
    raise AssertionError("no MOV from pc in locate_kernel_address")


def layout(image):
    s = image.symbols
    return s["adjust_global_offset_table"], s["kovra_stack_end"], s["kovra_bss_end"]


# Rows with the RAM start at the guess (no tree): the kernel lies 0x8000 above RAM.
@pytest.mark.parametrize("row,expect_move,at_once", [
    ("below, kernel ends below the code still needed", False, True),
    ("below, kernel ends exactly at adjust_global_offset_table", False, True),
    ("below, kernel ends one byte above adjust_global_offset_table", True, True),
    ("below, kernel ends above", True, True),
    ("just above the running image: deferred, moves", True, False),
    ("kernel address equal to the program counter at the deferral test", True, True),
    ("kernel address 4 bytes above the program counter at the deferral test", True, False),
])
def test_outcome_rows_at_ram_start(tmp_path, row, expect_move, at_once):
    size = KERNEL_SIZE + (1 if "one byte above" in row else 0)
    image = make_image(size, KERNEL)
    adjust, _, _ = layout(image)
    load = {
        "below, kernel ends below the code still needed": RAM + 0x100000,
        "below, kernel ends exactly at adjust_global_offset_table": KERNEL + size - adjust,
        "below, kernel ends one byte above adjust_global_offset_table": KERNEL + KERNEL_SIZE - adjust,
        "below, kernel ends above": RAM + 0x10000,
        # The page directory (16 KiB below the kernel) overlaps this image: booting at all
        # shows that the caches were deferred until after the move.
        "just above the running image: deferred, moves": KERNEL - 0x2000,
        "kernel address equal to the program counter at the deferral test":
            KERNEL - deferral_test_pc(image),
        "kernel address 4 bytes above the program counter at the deferral test":
            KERNEL - deferral_test_pc(image) - 4,
    }[row]
    run = boot(tmp_path, image, load, trace=True)
    assert_kernel_entry(run, KERNEL, r1=0x1234, r2=0)
    assert moved(run, image, load, KERNEL) == expect_move
    assert_decoded_with_caches_on(run, KERNEL)
    assert caches_on_at_once(tmp_path, image, load) == at_once


# Rows that need the kernel far above the image: a tree moves the RAM start up.
@pytest.mark.parametrize("row,expect_move,at_once", [
    ("exactly 16 KiB above the heap's end", False, False),
    ("4 bytes less than 16 KiB above the heap's end", True, False),
    ("between the heap bound and the deferral bound", False, False),
    ("4 bytes below the deferral bound", False, False),
    ("at the deferral bound", False, True),
])
def test_outcome_rows_high_kernel(tmp_path, row, expect_move, at_once):
    ram_start = RAM + 0x400000
    kernel = ram_start + 0x8000
    image = make_image(KERNEL_SIZE, kernel)
    _, stack_end, bss_end = layout(image)
    # The bound is the run-time end of the uninitialised data + 1 MiB + 16 KiB - 8.
    at_bound = kernel - (bss_end + 0x104000 - 8)
    load = {
        "exactly 16 KiB above the heap's end": kernel - stack_end - 0x14000,
        "4 bytes less than 16 KiB above the heap's end": kernel - stack_end - 0x14000 + 4,
        "between the heap bound and the deferral bound": kernel - stack_end - 0x40000,
        "4 bytes below the deferral bound": at_bound + 4,
        "at the deferral bound": at_bound,
    }[row]
    dtb = memory_tree(tmp_path, "high", [{"reg": [ram_start, RAM_SIZE - 0x400000]}])
    run = boot(tmp_path, image, load, dtb=dtb, trace=True)
    assert_kernel_entry(run, kernel, r1=0x1234, r2=DTB_AT)
    assert moved(run, image, load, kernel) == expect_move
    assert_decoded_with_caches_on(run, kernel)
    assert caches_on_at_once(tmp_path, image, load) == at_once


@pytest.mark.parametrize("cpu,gic", [("cortex-a15", 2), ("max", 3)])
@pytest.mark.parametrize("load,expect_move", [(RAM + 0x10000, True), (RAM + 0x100000, False)])
def test_hyp_entry(tmp_path, load, expect_move, cpu, gic):
    """Entered in HYP. When the image moves, HVBAR goes to the copy's stub vectors before
    the copy is made, and the kernel is entered in HYP through slot 5 of the copy's hand-off
    vectors; when it stays, through the hand-off vectors where it was loaded. With a GICv3
    CPU interface the stub also takes its GIC system-register steps on the way."""
    image = make_image(KERNEL_SIZE, KERNEL)
    run = boot(tmp_path, image, load, machine=f"virt,virtualization=on,gic-version={gic}",
               cpu=cpu)
    assert_kernel_entry(run, KERNEL, r1=0x1234, r2=0, mode="hyp")
    assert moved(run, image, load, KERNEL) == expect_move
    source = (load + image.symbols["relocate_if_overlapping"]) & ~31
    offset = destination(KERNEL, KERNEL_SIZE) - source if expect_move else 0
    assert run.value("hvbar") == load + image.symbols["hyp_handoff_vectors"] + offset


@pytest.mark.parametrize("mode", sorted(MODES))
def test_pl1_modes_with_interrupts_unmasked(tmp_path, mode):
    """Whatever PL1 mode and masks the loader leaves, the kernel gets SVC with IRQ and FIQ
    masked; the instruction and data caches the loader turned on are handled too."""
    image = make_image(KERNEL_SIZE, KERNEL)
    # r2 names zeroed memory, not a tree: it must reach the kernel unchanged, also from FIQ
    # mode, which banks r8 to r12.
    r2 = RAM + 0x0c000000
    run = boot(tmp_path, image, RAM + 0x100000, r2=r2, mode=MODES[mode], psr_clear=0xc0,
               sctlr_set=0x1004)
    assert_kernel_entry(run, KERNEL, r1=0x1234, r2=r2)


SHIM_SVC_IMMEDIATE, SHIM_SVC_R0, SHIM_SVC_SPSR = 0x28, 0x2c, 0x30


def test_user_mode_entry_asks_for_svc_through_semihosting(tmp_path):
    """Entered in user mode, the image makes the semihosting request for SVC mode; the shim
    plays the debugger (records the call, returns in SVC mode), and the road goes on to the
    kernel, in SVC with IRQ and FIQ masked, by the non-HYP launch."""
    shim = RAM + SHIM_ADDRESS_OFFSET
    record = [shim + SHIM_SVC_IMMEDIATE, shim + SHIM_SVC_R0, shim + SHIM_SVC_SPSR]
    image = build_image(probe_kernel(KERNEL_SIZE, watch=record), "usr")
    run = boot(tmp_path, image, RAM + 0x100000, mode=0x10)
    assert_kernel_entry(run, KERNEL, r1=0x1234, r2=0)
    immediate, r0, spsr = (run.value("watch.%#010x" % a) for a in record)
    assert (immediate, r0) == (0x123456, 0x17)
    assert spsr & 0x1f == 0x10, "the request must come from user mode"


@pytest.mark.parametrize("cells", [1, 2])
@pytest.mark.parametrize("nodes,ram_start", [
    # The guess (the 128 MiB boundary below the image) lies inside: it stands.
    ([{"reg": [RAM, RAM_SIZE]}], RAM),
    # RAM starts higher: the lowest base, aligned up to 2 MiB.
    ([{"reg": [RAM + 0x300000, 0x1000000]}, {"reg": [RAM + 0x2100000, 0x1000000]}], RAM + 0x400000),
    # "kovra,usable-memory" takes the place of "reg".
    ([{"reg": [RAM, RAM_SIZE], "kovra,usable-memory": [RAM + 0x600000, 0x4000000]}], RAM + 0x600000),
])
def test_device_tree_moves_ram_start(tmp_path, cells, nodes, ram_start):
    image = make_image(KERNEL_SIZE, ram_start + 0x8000)
    dtb = memory_tree(tmp_path, "tree", nodes, cells)
    run = boot(tmp_path, image, RAM + 0x10000, dtb=dtb)
    assert_kernel_entry(run, ram_start + 0x8000, r1=0x1234, r2=DTB_AT)
    assert run.report["chosen.bootargs"] == "kovra test"


def test_image_at_its_link_address(tmp_path):
    """Loaded at 0 (realview-pbx-a9 has RAM there) the load offset is 0 and the global
    offset table keeps its link-time values; a tree puts RAM start at 2 MiB, far enough
    above the image that nothing moves."""
    image = build_image(probe_kernel(KERNEL_SIZE), "probe64k")
    dtb = memory_tree(tmp_path, "low", [{"reg": [0x200000, 0x7e00000]}])
    args = shim_args(tmp_path, 0, image, 0, r1=7, r2=0x100000, extra_files=[(dtb, 0x100000)])
    run = run_qemu(["-M", "realview-pbx-a9", "-cpu", "cortex-a9", "-m", "256"] + args)
    assert_kernel_entry(run, 0x208000, r1=7, r2=0x100000)
    assert run.report["memory.memory@0.reg"] == "0x00200000,0x07e00000"


def test_uninitialised_data_left_dirty_by_the_loader(tmp_path):
    """A loader may leave anything beyond the file's end: the start-up code zeroes the
    uninitialised data before the decoder's variables are used."""
    image = make_image(KERNEL_SIZE, KERNEL)
    load = RAM + 0x100000
    s = image.symbols
    dirt = tmp_path / "dirt.bin"
    dirt.write_bytes(b"\xa5" * (s["kovra_stack_end"] - s["kovra_file_end"]))
    args = shim_args(tmp_path, RAM, image, load, r1=0x1234,
                     extra_files=[(dirt, load + s["kovra_file_end"])])
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", str(RAM_SIZE >> 20)] + args)
    assert_kernel_entry(run, KERNEL, r1=0x1234)
    assert not moved(run, image, load, KERNEL)


DCCIMVAC_R0 = 0xee070f3e  # mcr p15, 0, r0, c7, c14, 1: clean_v7_caches, one line per run
CORTEX_A15_LINE = 64      # QEMU's cortex-a15: CTR.DminLine 4


def word_address(image, routine, word):
    """Offset of the one instruction `word` in `routine` (by its symbol's size)."""
    start, size = image.extent(routine)
    hits = [a for a in range(start, start + size, 4) if image.word(a) == word]
    assert len(hits) == 1, hits
    return hits[0]


def test_clean_over_the_moved_copy_covers_it_to_its_stack_end(tmp_path):
    """QEMU models no caches, so the clean is read from its log: r0 at each by-line clean
    the image makes before the copy starts is every line of [destination, the copy's stack
    end), once, in order."""
    image = make_image(KERNEL_SIZE, KERNEL)
    load = RAM + 0x10000  # caches on at once, then the image moves
    s = image.symbols
    source = (load + s["relocate_if_overlapping"]) & ~31
    dest = destination(KERNEL, KERNEL_SIZE)
    copy_restart = load + s["relocate_if_overlapping"] + dest - source
    clean = load + word_address(image, "clean_v7_caches", DCCIMVAC_R0)
    log = tmp_path / "cpu.log"
    args = shim_args(tmp_path, RAM, image, load, r1=0x1234)
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", str(RAM_SIZE >> 20), *args,
                    "-singlestep", "-d", "cpu,nochain", "-dfilter",
                    f"{clean:#x}+4,{copy_restart:#x}+4", "-D", str(log)])
    assert_kernel_entry(run, KERNEL, r1=0x1234)
    assert moved(run, image, load, KERNEL)
    lines = []
    for r0, pc in re.findall(r"R00=([0-9a-f]{8}).*?R15=([0-9a-f]{8})", log.read_text(), re.S):
        if int(pc, 16) == copy_restart:
            break
        lines.append(int(r0, 16))
    copy_stack_end = load + s["kovra_stack_end"] + dest - source
    expected = list(range(dest & ~(CORTEX_A15_LINE - 1), copy_stack_end, CORTEX_A15_LINE))
    assert lines == expected, (hex(dest), hex(copy_stack_end), [hex(a) for a in lines[:4]],
                               [hex(a) for a in lines[-4:]], len(lines))


def passes(cond, psr):
    """Whether an A32 condition holds under the flags of `psr`."""
    n, z, c, v = (psr >> 31 & 1, psr >> 30 & 1, psr >> 29 & 1, psr >> 28 & 1)
    held = [z, c, n, v, c and not z, n == v, not z and n == v, True][cond >> 1]
    return cond == 0xe or bool(held) != bool(cond & 1)


def spsr_access(word, psr):
    """MRS from, or MSR to, the current mode's SPSR (register and immediate forms), when its
    condition lets it run."""
    return passes(word >> 28, psr) and (word & 0x0fff0fff == 0x014f0000 or
                                        word & 0x0ff0fff0 == 0x0160f000 or
                                        word & 0x0ff0f000 == 0x0360f000)


@pytest.mark.parametrize("mode", ["sys", "abt"])
def test_uefi_handoff_from_a_pl1_trampoline(tmp_path, mode):
    """The UEFI hand-off entered in System mode (or another PL1 mode) by a trampoline, MMU
    off: the road turns its own caches on and enters the kernel in that mode, and no
    instruction touches an SPSR while in System mode, which has none (QEMU would tolerate
    it; a core need not)."""
    kernel = RAM + 0x400000 + 0x8000
    image = build_image(probe_kernel(KERNEL_SIZE, watch=[directory_entry(kernel)]), "uefi-pl1")
    load = RAM + 0x100000
    dtb = memory_tree(tmp_path, "tree", [{"reg": [RAM, RAM_SIZE]}])
    s = image.symbols
    handoff = image.extent("enter_from_uefi_stub")
    ranges = [(s["start_boot_image"], s["boot_address_table"] - s["start_boot_image"]), handoff]
    log = tmp_path / "cpu.log"
    args = shim_args(tmp_path, RAM, image, load, r1=DTB_AT, r2=dtb.stat().st_size,
                     mode=MODES[mode], entry=handoff[0], r0=kernel,
                     extra_files=[(dtb, DTB_AT)])
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", str(RAM_SIZE >> 20), *args,
                    "-singlestep", "-d", "cpu,nochain", "-dfilter",
                    ",".join(f"{load + a:#x}+{n:#x}" for a, n in ranges), "-D", str(log)])
    assert_kernel_entry(run, kernel, r1=0xffffffff, r2=DTB_AT, mode=mode)
    assert run.report["chosen.bootargs"] == "kovra test"
    assert_decoded_with_caches_on(run, kernel)
    code = image.path.read_bytes()
    steps = [(int(pc, 16), int(psr, 16)) for pc, psr in
             re.findall(r"R15=([0-9a-f]{8})\s+PSR=([0-9a-f]{8})", log.read_text())]
    assert any(pc == load + s["decompress_and_launch"] for pc, _ in steps)
    in_sys = [(pc - load, psr) for pc, psr in steps if psr & 0x1f == MODES["sys"]]
    assert bool(in_sys) == (mode == "sys")
    touched = [hex(a) for a, psr in in_sys
               if spsr_access(struct.unpack_from("<I", code, a)[0], psr)]
    assert not touched, "SPSR accessed in System mode at " + ", ".join(touched)
