"""The image as a UEFI application, end to end: EDK2 (AAVMF32) and U-Boot's UEFI start it,
the stub leaves boot services and hands over to the decompressor, and the probe kernel
reports what it was given. A firmware-less run enters the hand-off directly, in each of the
four states (SVC or HYP, MMU off or on), with the cleans it makes traced."""

import re
import struct
import subprocess
import time

import pytest

from kovra_qemu import (LOADER_DATA, QEMU_CEILING, assert_kernel_entry, assert_uefi_memory,
                        build_image, chosen_u64, probe_kernel, region_of, run_edk2 as edk2,
                        run_qemu, run_uboot, uboot_script)

LOADER_CODE, RUNTIME_CODE, RUNTIME_DATA = 1, 5, 6
RUNTIME_VIRTUAL_BASE = 0x20000000
CPU_STATE_TABLE = "EF79E4AA-3C3D-4989-B902-07A943E550D2"
MEMRESERVE_TABLE = "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"
BOOT_SEED_TABLE = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
FRAMEBUFFER_TABLE = "E03FC20A-85DC-406E-B90E-4AB502371D95"
TPM_LOG_TABLE = "B7799CB0-ECA2-4943-9667-1FAE07B747FA"


@pytest.fixture(scope="module")
def image():
    return build_image(probe_kernel(64 * 1024), "probe64k")


def show_stub_console(run):
    """The stub's messages, in the test log."""
    for line in run.output.splitlines():
        if "EFI stub: " in line or line.startswith(("BdsDxe", "Booting")):
            print(line.strip())


def table_words(run, guid):
    return [int(w, 16) for w in run.report[f"uefi.table.{guid}.words"].split(",")]


def table_bytes(run, guid):
    return b"".join(struct.pack("<I", w) for w in table_words(run, guid))


def own_section_mapped(run):
    """Whether the page directory 16 KiB below the kernel maps the kernel's own MiB: the
    road built one and turned the caches and MMU on itself."""
    address = run.value("address")
    return run.value("pagedir.own") & 0xfff00003 == (address & 0xfff00000) | 0x2


def assert_uefi_handover(run, mode="svc"):
    """What the kernel must see after any UEFI boot."""
    show_stub_console(run)
    address = run.value("address")
    assert address % 0x200000 == 0x8000, hex(address)
    if mode == "hyp":
        # The firmware's HYP translation was in force: only M and C are cleared for the kernel,
        # and CP15BEN is set for the cleans made in HYP.
        assert run.report.get("probe") == "end" and run.report["crc"] == "ok", run.output
        assert run.returncode == 0
        assert (run.value("r0"), run.value("r1")) == (0, 0xffffffff)
        assert run.report["mode"] == "hyp"
        assert run.value("hsctlr") & 0x25 == 0x20 and run.value("sctlr") & 0x5 == 0
    else:
        assert_kernel_entry(run, address, r1=0xffffffff, mode=mode)
    rows = assert_uefi_memory(run)
    # Runtime regions were given virtual addresses above the runtime base.
    runtime = [r for r in rows if r[0] in (RUNTIME_CODE, RUNTIME_DATA)]
    assert runtime and all(r[2] >= RUNTIME_VIRTUAL_BASE and r[2] != r[1] for r in runtime)
    tables = {k[len("uefi.table."):] for k in run.report
              if k.startswith("uefi.table.") and not k.endswith(".words")}
    assert {CPU_STATE_TABLE, MEMRESERVE_TABLE} <= tables, run.output
    assert table_words(run, MEMRESERVE_TABLE)[:4] == [0, 0, 0, 0]
    # The CPU state at the stub's entry and exit: the firmware's MMU on, and the kernel
    # entered in the mode the stub left in (the firmware's, as it ran with its MMU on).
    entry_cpsr, entry_control, exit_cpsr, _ = table_words(run, CPU_STATE_TABLE)[:4]
    assert entry_control & 1 == 1
    # So the road decoded under the firmware's tables and built no page directory of its own.
    assert not own_section_mapped(run), hex(run.value("pagedir.own"))
    assert exit_cpsr & 0x1f == run.value("cpsr") & 0x1f
    assert entry_cpsr & 0x1f == exit_cpsr & 0x1f
    return rows, tables


@pytest.fixture
def swtpm(tmp_path):
    """A software TPM 2.0 for QEMU; its QEMU arguments."""
    state = tmp_path / "tpm"
    state.mkdir()
    sock = state / "sock"
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + QEMU_CEILING
    while not sock.exists():
        assert proc.poll() is None and time.monotonic() < deadline, "swtpm made no socket"
        time.sleep(0.05)
    yield ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev",
           "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
    proc.kill()
    proc.wait()


@pytest.mark.parametrize("with_devices", [False, True], ids=["bare", "rng-ramfb-tpm"])
def test_edk2_removable_media(tmp_path, image, with_devices, request):
    """Started by the boot manager as \\EFI\\BOOT\\BOOTARM.EFI. With an RNG, a framebuffer and
    a TPM the kernel also gets the seed, framebuffer and TPM log tables; without, none."""
    extra = []
    if with_devices:
        extra = ["-device", "virtio-rng-device", "-device", "ramfb"]
        extra += request.getfixturevalue("swtpm")
    run = edk2(tmp_path, {"EFI/BOOT/BOOTARM.EFI": image.path.read_bytes()}, extra=extra)
    assert 'starting Boot0001 "UEFI Misc Device"' in run.output, run.output
    assert "EFI stub: Booting Kovra Kernel..." in run.output
    assert "EFI stub: Using DTB from configuration table" in run.output
    _, tables = assert_uefi_handover(run)
    assert "chosen.bootargs" not in run.report
    assert run.report["memory.memory@40000000.reg"] == "0x00000000,0x40000000,0x00000000,0x20000000"
    published = {BOOT_SEED_TABLE, FRAMEBUFFER_TABLE, TPM_LOG_TABLE} & tables
    if with_devices:
        assert published == {BOOT_SEED_TABLE, FRAMEBUFFER_TABLE, TPM_LOG_TABLE}, run.output
        assert table_words(run, BOOT_SEED_TABLE)[0] == 32  # fresh bytes, no earlier seed
        # ramfb's mode as the stub describes it: 800 x 600, 32 bits per pixel.
        fb = table_bytes(run, FRAMEBUFFER_TABLE)
        width, height, depth, base, size = struct.unpack_from("<HHHII", fb, 0x12)
        line_length = struct.unpack_from("<H", fb, 0x24)[0]
        assert (width, height, depth) == (800, 600, 32)
        assert line_length >= width * 4 and size == line_length * height and base != 0
        log_size, _, log_format = struct.unpack_from("<IIB", table_bytes(run, TPM_LOG_TABLE))
        assert log_size > 0 and log_format == 2, hex(log_size)  # the TCG 2 log format
    else:
        assert not published, run.output


def test_edk2_large_kernel(tmp_path):
    """24 MiB of kernel: it unpacks whole inside the region the stub reserved for it."""
    image = build_image(probe_kernel(24 << 20), "probe24m")
    run = edk2(tmp_path, {"EFI/BOOT/BOOTARM.EFI": image.path.read_bytes()})
    assert_uefi_handover(run)
    assert run.value("length") == 24 << 20


def covered_by(rows, start, end, kind):
    """Whether every byte of [start, end) lies in descriptors of `kind`."""
    covered = 0
    for row_kind, phys, _, pages in rows:
        lo, hi = max(phys, start), min(phys + pages * 4096, end)
        if lo < hi:
            if row_kind != kind:
                return False
            covered += hi - lo
    return covered == end - start


def shell_script(command):
    """startup.nsh that runs `command` and, should it come back, reports its status."""
    return (b"fs0:\r\n" + command.encode() + b"\r\n"
            b"echo back-in-shell %lasterror% done\r\nreset -s\r\n")


def assert_back_in_shell(run, status, *messages):
    """The stub refused under boot services with these messages and returned `status`."""
    show_stub_console(run)
    assert not run.timed_out, run.output
    for message in messages:
        assert "EFI stub: ERROR: " + message in run.output, run.output
    assert f"back-in-shell {status:#010X} done".replace("0X", "0x") in run.output, run.output
    assert "Exiting boot services" not in run.output and "probe=begin" not in run.output


@pytest.mark.parametrize("memory_mib, kernel_size, kernel_bss", [
    (256, 48 << 20, 1 << 20),       # room for a 49 MiB region
    (128, (48 << 20) + (256 << 10), 0),  # none: EDK2 keeps too much of 128 MiB
], ids=["256m", "128m"])
def test_edk2_kernel_larger_than_the_32_mib_region(tmp_path, memory_mib, kernel_size, kernel_bss):
    """A kernel that outgrows 32 MiB gets a region that holds it and its bss, so the map the
    kernel reads marks none of its bytes free and nothing the stub places lies inside it; or,
    where no such region exists, the stub says so and returns to the firmware."""
    image = build_image(probe_kernel(kernel_size), f"probe{kernel_size:x}", kernel_bss=kernel_bss)
    run = edk2(tmp_path, {"kovra.efi": image.path.read_bytes(),
                          "startup.nsh": shell_script("\\kovra.efi")}, memory_mib=memory_mib)
    if memory_mib == 128:
        assert_back_in_shell(run, 0x8000000E, "Unable to allocate memory for uncompressed kernel.",
                             "Failed to relocate kernel")  # EFI_NOT_FOUND
        return
    rows, _ = assert_uefi_handover(run)
    address, length = run.value("address"), run.value("length")
    assert length == kernel_size
    kernel_end = address + length + kernel_bss
    assert covered_by(rows, address, kernel_end, LOADER_DATA), rows
    placed = [(run.value("r2"), run.value("dtb.totalsize")),
              (chosen_u64(run, "kovra,uefi-mmap-start"),
               int(run.report["chosen.kovra,uefi-mmap-size"], 16))]
    for start, size in placed:
        assert start + size <= address or start >= kernel_end, hex(start)


def virt_tree(tmp_path, extra_chosen):
    """QEMU's own tree for the virt machine, with properties added to /chosen."""
    dtb = tmp_path / "virt.dtb"
    dumped = run_qemu(["-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15", "-m", "512"])
    assert dumped.returncode == 0, dumped.output
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(dtb)], check=True,
                         capture_output=True, text=True).stdout
    dts = dts.replace("chosen {", "chosen {\n" + extra_chosen, 1)
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-"], input=dts.encode(),
                          check=True, capture_output=True).stdout


def test_edk2_shell_load_options_and_dtb_file(tmp_path, image):
    """Started from startup.nsh with arguments: they become bootargs, and "dtb=" names the
    tree the kernel gets (secure boot is off in these variables)."""
    tree = virt_tree(tmp_path, '\t\tkovra-test = "from-file";\n')
    nsh = b"fs0:\r\n\\kovra.efi dtb=\\virt.dtb console=ttyAMA0 loglevel=7\r\n"
    run = edk2(tmp_path, {"kovra.efi": image.path.read_bytes(), "virt.dtb": tree,
                          "startup.nsh": nsh})
    assert "EFI stub: Using DTB from command line" in run.output, run.output
    assert_uefi_handover(run)
    assert run.report["chosen.kovra-test"] == "from-file"
    # The shell passes the whole command line, the program's own name first.
    assert run.report["chosen.bootargs"] == "\\kovra.efi dtb=\\virt.dtb console=ttyAMA0 loglevel=7"


def test_edk2_missing_dtb_file_returns_to_the_shell(tmp_path, image):
    """A failure under boot services goes back to the firmware with its status: the shell
    carries on with the next line."""
    run = edk2(tmp_path, {"kovra.efi": image.path.read_bytes(),
                          "startup.nsh": shell_script("\\kovra.efi dtb=\\missing.dtb")})
    assert_back_in_shell(run, 0x8000000E, "Failed to load device tree!")  # EFI_NOT_FOUND


def open_root(tree):
    """The tree with its root's FDT_END_NODE (last before FDT_END) turned into FDT_NOP: a sound
    header over a structure whose root never closes."""
    off_struct, = struct.unpack_from(">I", tree, 8)
    size_struct, = struct.unpack_from(">I", tree, 36)
    broken = bytearray(tree)
    at = off_struct + size_struct - 8
    assert struct.unpack_from(">II", broken, at) == (2, 9)
    struct.pack_into(">I", broken, at, 4)
    return bytes(broken)


@pytest.mark.parametrize("case", ["directory", "open-root"])
def test_edk2_dtb_file_that_is_no_tree_returns_to_the_shell(tmp_path, image, case):
    """dtb= naming a directory, or a file whose header is sound and whose structure is not:
    refused under boot services, back in the shell with the status, the firmware intact."""
    files = {"kovra.efi": image.path.read_bytes()}
    if case == "directory":
        files["trees/readme.txt"] = b"a directory, not a tree\n"
        files["startup.nsh"] = shell_script("\\kovra.efi dtb=\\trees")
        run = edk2(tmp_path, files)
        assert_back_in_shell(run, 0x80000002, "Failed to read file: trees is a directory",
                             "Failed to load device tree!")  # EFI_INVALID_PARAMETER
    else:
        files["broken.dtb"] = open_root(virt_tree(tmp_path, ""))
        files["startup.nsh"] = shell_script("\\kovra.efi dtb=\\broken.dtb")
        run = edk2(tmp_path, files)
        show_stub_console(run)
        assert "EFI stub: Exiting boot services..." in run.output  # the tree is built after it
        assert "probe=begin" not in run.output and not run.timed_out, run.output
        for message in ("Device Tree structure not valid!", "Unable to construct new device tree.",
                        "Failed to update FDT and exit boot services"):
            assert "EFI stub: ERROR: " + message in run.output, run.output
        assert "back-in-shell 0x80000001 done" in run.output, run.output  # EFI_LOAD_ERROR


def uboot(tmp_path, image, machine, env=""):
    script = uboot_script(tmp_path, env + "load virtio 0:1 ${kernel_addr_r} /kovra.efi\n"
                                          "bootefi ${kernel_addr_r} ${fdtcontroladdr}\n")
    return run_uboot(tmp_path, {"kovra.efi": image.path.read_bytes(), "boot.scr": script},
                     machine)


@pytest.mark.parametrize("machine, mode, entered", [
    ("virt", "svc", "SVC mode with MMU enabled"),
    ("virt,virtualization=on", "hyp", "HYP mode with MMU enabled"),
])
def test_uboot_bootefi(tmp_path, image, machine, mode, entered):
    run = uboot(tmp_path, image, machine, env="setenv bootargs console=ttyAMA0 kovra=1\n")
    assert "EFI stub: Entering in " + entered in run.output, run.output
    rows, _ = assert_uefi_handover(run, mode)
    assert run.report["chosen.bootargs"] == "console=ttyAMA0 kovra=1"
    assert "chosen.u-boot,version" in run.report
    if mode == "hyp":
        # The kernel came through the image's own hand-off vectors, where the firmware loaded it.
        load = run.value("hvbar") - image.symbols["hyp_handoff_vectors"]
        assert load % 0x1000 == 0 and region_of(rows, load, image.path.stat().st_size) == LOADER_CODE


# A firmware-less entry: QEMU starts the trampoline at reset (SVC, or HYP with
# virtualization), which can first turn the MMU and caches on for the current mode over a
# flat long-descriptor map (1 GiB blocks, RAM write-back, the rest device), as firmware
# leaves them, and then enters enter_from_uefi_stub with r0-r2.
TRAMPOLINE_SOURCE = r"""
    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt
    .global _start
_start:
    .if MMU
    adr     r0, table
    mov     r1, #0
    ldr     r2, =0x000004ff             /* attribute 0 write-back, 1 device */
    ldr     r3, =0x80803500             /* long descriptors, TTBR0 only, walks write-back */
    mrs     r4, cpsr
    and     r4, r4, #0x1f
    cmp     r4, #0x1a
    bne     1f
    mcrr    p15, 4, r0, r1, c2          /* HTTBR */
    mcr     p15, 4, r3, c2, c0, 2       /* HTCR */
    mcr     p15, 4, r2, c10, c2, 0      /* HMAIR0 */
    mcr     p15, 4, r0, c8, c7, 0       /* TLBIALLH */
    mrc     p15, 4, r0, c1, c0, 0
    ldr     r1, =0x40001005             /* TE, I, C, M: TE must be gone before the kernel */
    orr     r0, r0, r1
    mcr     p15, 4, r0, c1, c0, 0       /* HSCTLR */
    b       2f
1:  mcrr    p15, 0, r0, r1, c2          /* TTBR0 */
    mcr     p15, 0, r3, c2, c0, 2       /* TTBCR */
    mcr     p15, 0, r2, c10, c2, 0      /* MAIR0 */
    mcr     p15, 0, r0, c8, c7, 0       /* TLBIALL */
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0x1000
    orr     r0, r0, #0x5
    mcr     p15, 0, r0, c1, c0, 0       /* SCTLR */
2:  isb
    .endif
    ldr     r0, =KADDR
    ldr     r1, =TREE
    ldr     r2, =TREE_SIZE
    ldr     pc, =ENTRY
    .ltorg
    .balign 32
table:                                  /* AF, inner shareable, AP[1], block */
    .word   0x00000745, 0, 0x40000741, 0, 0x80000745, 0, 0xc0000745, 0
"""
RAM = 0x40000000
KERNEL_ADDRESS = RAM + 0x200000 + 0x8000
IMAGE_AT = RAM + 0x01000000
TREE_AT = RAM + 0x08000000
TRAMPOLINE_AT = RAM + 0x0f000000


def trampoline(tmp_path, mmu, entry, tree_size):
    source, elf, binary = (tmp_path / n for n in ("tramp.S", "tramp.elf", "tramp.bin"))
    source.write_text(TRAMPOLINE_SOURCE)
    defines = dict(MMU=int(mmu), KADDR=KERNEL_ADDRESS, TREE=TREE_AT, TREE_SIZE=tree_size,
                   ENTRY=entry)
    subprocess.run(["arm-none-eabi-gcc", "-nostdlib", f"-Wl,-Ttext={TRAMPOLINE_AT:#x}",
                    "-Wl,--no-warn-rwx-segments", *(f"-Wa,--defsym,{k}={v:#x}"
                                                    for k, v in defines.items()),
                    "-o", str(elf), str(source)], check=True, capture_output=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(elf), str(binary)],
                   check=True)
    return binary


def clean_calls(log):
    """(start, end, kernel address word) at each entry of the by-line clean, in order."""
    return [tuple(int(v, 16) for v in m) for m in
            re.findall(r"R00=([0-9a-f]{8}) R01=([0-9a-f]{8}).*?R04=([0-9a-f]{8})", log, re.S)]


@pytest.mark.parametrize("machine, mode, mmu", [
    ("virt", "svc", False),                     # PL1, MMU off: the road turns it on
    ("virt", "svc", True),                      # PL1, MMU on: decoded under those tables
    ("virt,virtualization=on", "hyp", False),   # HYP, HSCTLR.M clear: stub, SVC, back
    ("virt,virtualization=on", "hyp", True),    # HYP, HSCTLR.M set: stays in HYP
])
def test_direct_handoff(tmp_path, image, machine, mode, mmu):
    """Each state the firmware may leave, and the cleans the entry makes (QEMU logs the
    registers at each entry of the processor's by-line clean): its own stretch first, then
    the tree (a size that is not a multiple of the cache line), with data-cache work only
    when the MMU was on, then the kernel image."""
    for pad in ("", "pad"):
        tree = virt_tree(tmp_path, f'\t\tbootargs = "direct";\n\t\tkovra-pad = "{pad}";\n')
        if len(tree) % 64:
            break
    (tmp_path / "tree.dtb").write_bytes(tree)
    entry = IMAGE_AT + image.symbols["enter_from_uefi_stub"]
    tramp = trampoline(tmp_path, mmu, entry, len(tree))
    log = tmp_path / "cleans.txt"
    run = run_qemu(["-M", machine, "-cpu", "cortex-a15", "-m", "512",
                    "-device", f"loader,file={image.path},addr={IMAGE_AT:#x},force-raw=on",
                    "-device", f"loader,file={tmp_path / 'tree.dtb'},addr={TREE_AT:#x},force-raw=on",
                    "-device", f"loader,file={tramp},addr={TRAMPOLINE_AT:#x},force-raw=on",
                    "-device", f"loader,addr={TRAMPOLINE_AT:#x},cpu-num=0",
                    "-d", "cpu,nochain", "-D", str(log), "-dfilter",
                    f"{IMAGE_AT + image.symbols['clean_v7_caches']:#x}+4"])
    assert not run.timed_out and run.report.get("probe") == "end", run.output
    if mode == "hyp" and mmu:
        # The firmware's HSCTLR, less M and C (and TE, or the kernel entry would be Thumb),
        # with CP15BEN set for the CP15 barriers of the cleans made in HYP.
        assert run.value("hsctlr") == 0x1020 and run.value("sctlr") & 0x5 == 0
        assert (run.value("address"), run.value("r0"), run.value("r1"), run.value("r2")) == \
            (KERNEL_ADDRESS, 0, 0xffffffff, TREE_AT) and run.report["mode"] == "hyp"
    else:
        assert_kernel_entry(run, KERNEL_ADDRESS, r1=0xffffffff, r2=TREE_AT, mode=mode)
    assert run.report["chosen.bootargs"] == "direct"
    if mmu:
        assert not own_section_mapped(run), hex(run.value("pagedir.own"))
    else:
        assert run.value("pagedir.own") == (KERNEL_ADDRESS & 0xfff00000) | 0xc0e  # v7 section
    if mode == "hyp":
        assert run.value("hvbar") == IMAGE_AT + image.symbols["hyp_handoff_vectors"]
    stretch_end = entry + image.extent("enter_from_uefi_stub")[1]
    assert clean_calls(log.read_text()) == [
        (IMAGE_AT + image.symbols["dispatch_cache_operation"], stretch_end, KERNEL_ADDRESS),
        (TREE_AT, TREE_AT + len(tree), KERNEL_ADDRESS | (not mmu)),
        (KERNEL_ADDRESS, KERNEL_ADDRESS + len(image.kernel), KERNEL_ADDRESS)]
