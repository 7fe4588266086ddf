"""Helpers of the QEMU system tests, the demo and the boot benchmark: building boot images
around the probe kernel (each one checked by the inspector), the one QEMU runner (a hang
ceiling, no fixed waits) and the guest's key=value report. The on-target checks under
ctest use the same runner from the command line:

    python3 tests/system/kovra_qemu.py run [--expect TEXT]... -- QEMU-ARGUMENTS

prints the guest's output and exits with QEMU's status, 1 when an expected text is missing,
124 on a hang."""

import argparse
import contextlib
import collections
import fcntl
import hashlib
import io
import json
import os
import re
import select
import shlex
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path


ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
HOST = BUILD / "host-gcc"
INSPECT = HOST / "tools" / "kovra-inspect"
PROBE_BIN = HOST / "tests" / "probe" / "probe.bin"
SHIM_BIN = HOST / "tests" / "shim" / "shim.bin"
HYP_HARNESS_BIN = HOST / "tests" / "shim" / "hyp_harness.bin"
CACHE = BUILD / "system-tests"

sys.path.insert(0, str(ROOT / "tests" / "probe"))
import probe_image  # noqa: E402


def _locked(path):
    """An exclusive lock next to `path`, shared by the xdist workers."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle = open(str(path) + ".lock", "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def ensure_built():
    with _locked(CACHE / "build"):
        if not (BUILD / "target" / "image" / "link.json").exists():
            subprocess.run(["make", "-C", str(ROOT), "target"], check=True, capture_output=True)
        if not all(p.exists() for p in (INSPECT, PROBE_BIN, SHIM_BIN, HYP_HARNESS_BIN)):
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(HOST), "-G", "Ninja",
                            "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"],
                           check=True, capture_output=True)
            subprocess.run(["cmake", "--build", str(HOST), "--target", "kovra-inspect",
                            "kovra-probe", "kovra-shim", "kovra-hyp-harness"], check=True, capture_output=True)


def target_build(debug_uart=""):
    """The target build's link recipe; a separate build for a debug UART."""
    if not debug_uart:
        return BUILD / "target" / "image" / "link.json"
    tag = re.sub(r"[^0-9a-zA-Z]", "_", debug_uart)
    build = BUILD / ("target-" + tag)
    with _locked(CACHE / ("build-" + tag)):
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake",
                        "-DDEBUG_UART=" + debug_uart], check=True, capture_output=True, cwd=ROOT)
        subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    return build / "image" / "link.json"


Symbol = collections.namedtuple("Symbol", "address size kind")


def elf_symbols(elf):
    """Every defined symbol of `elf` by name, as arm-none-eabi-nm -S gives it (size None where
    the symbol has none)."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", str(elf)], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for fields in map(str.split, out.splitlines()):
        if len(fields) == 4:
            symbols[fields[3]] = Symbol(int(fields[0], 16), int(fields[1], 16), fields[2])
        elif len(fields) == 3:
            symbols[fields[2]] = Symbol(int(fields[0], 16), None, fields[1])
    return symbols


class Image:
    """A built boot image with its ELF (for symbol offsets) and the kernel inside it."""

    def __init__(self, path, kernel):
        self.path = path
        self.elf = path.with_suffix(".elf")
        self.kernel = kernel
        self._symbols = None

    @property
    def nm(self):
        """Every defined symbol of the image's ELF file (elf_symbols)."""
        if self._symbols is None:
            self._symbols = elf_symbols(self.elf)
        return self._symbols

    @property
    def symbols(self):
        return {name: symbol.address for name, symbol in self.nm.items()}

    def extent(self, name):
        """Offset and size of the symbol `name` in the image."""
        return self.nm[name].address, self.nm[name].size

    def word(self, offset):
        with open(self.path, "rb") as f:
            f.seek(offset)
            return struct.unpack("<I", f.read(4))[0]


def build_image(kernel, name, kernel_bss=0, debug_uart=""):
    """Builds (once per content) an image around `kernel`, checked by the inspector."""
    link = target_build(debug_uart)
    recipe = json.loads(link.read_text())
    digest = hashlib.sha256(kernel + link.read_bytes() + str(kernel_bss).encode())
    for path in recipe["objects"] + recipe["libraries"] + [recipe["linker_script"],
                                                           ROOT / "image" / "build_image.py"]:
        digest.update(Path(path).read_bytes())
    digest = digest.hexdigest()[:16]
    out = CACHE / f"{name}-{digest}.img"
    with _locked(out):
        if not out.exists():
            kernel_path = out.with_suffix(".kernel")
            kernel_path.write_bytes(kernel)
            tmp = out.with_name(out.stem + ".tmp.img")
            subprocess.run([sys.executable, str(ROOT / "image" / "build_image.py"),
                            "--link", str(link), "--kernel", str(kernel_path),
                            "--kernel-bss", str(kernel_bss), "--out", str(tmp),
                            "--inspector", str(INSPECT)], check=True)
            tmp.with_suffix(".elf").replace(out.with_suffix(".elf"))
            tmp.replace(out)
    return Image(out, kernel)


def probe_kernel(size=None, watch=(), seed=1):
    return probe_image.make_probe(PROBE_BIN.read_bytes(), size, watch, seed)


# The one QEMU runner of the system tests, the on-target checks (through main() below), the
# demo and the benchmarks: the options every run shares, the hang ceiling and the run log are
# set here and nowhere else.
#  - No audio backend: probing the host for one (vexpress has a codec) can stall a run.
#  - No reboot: a guest that resets ends the run at once rather than looping to the ceiling.
#  - stdin from /dev/null: -nographic would otherwise put a terminal into raw mode.
QEMU_ARGS = ["-nographic", "-monitor", "none", "-net", "none", "-no-reboot",
             "-audiodev", "none,id=snd0"]
# A run waits for the guest's exit (or the text it was told to wait for), never for a fixed
# time; the ceiling only catches a hang, so it is far above any run's time even on a machine
# loaded several times over (alone, an EDK2 boot takes 6 s and the longest run 12 s).
QEMU_CEILING = int(os.environ.get("KOVRA_QEMU_CEILING", "900"))


class Run:
    """One QEMU run: its exit status (None when it did not exit by itself), its console
    output, and the guest's key=value report, read from the console or from the semihosting
    file. `repeated` holds the keys reported more than once: a guest that restarted."""

    def __init__(self, returncode, output, timed_out, exited, semihosting=None):
        self.returncode = returncode
        self.output = output
        self.timed_out = timed_out
        self.exited = exited
        self.semihosting = semihosting
        self.report = {}
        self.repeated = set()
        for line in (output if semihosting is None else semihosting).splitlines():
            key, sep, value = line.strip().partition("=")
            if sep:
                if key in self.report:
                    self.repeated.add(key)
                self.report[key] = value

    def value(self, key):
        if key not in self.report:
            # The run's own words are what tells a hang from a halt or a wrong road.
            raise AssertionError(f"the guest reported no {key}=; its output ends:\n"
                                 + self.output[-4000:])
        return int(self.report[key], 16)


def run_qemu(args, timeout=QEMU_CEILING, until=None, *, semihosting_file=None, cwd=None):
    """Runs qemu-system-arm until the guest exits or, with `until`, until that text has
    appeared in its output; a guest that does neither within the ceiling shows as timed_out.
    `timeout` can only raise the ceiling. With `semihosting_file` the guest's semihosting
    output goes to that file, and the report is read from it; `cwd` is where the guest's
    semihosting file operations land."""
    semihosting = "enable=on,target=native"
    chardev = []
    if semihosting_file is not None:
        chardev = ["-chardev", f"file,id=kovra-semihosting,path={semihosting_file}"]
        semihosting += ",chardev=kovra-semihosting"
    cmd = ["qemu-system-arm", *QEMU_ARGS, *chardev, "-semihosting-config", semihosting,
           *map(str, args)]
    ceiling = max(timeout, QEMU_CEILING)
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=cwd)
    marker = until.encode() if until is not None else None
    output = bytearray()
    seen = closed = False
    while not (seen or closed):
        left = started + ceiling - time.monotonic()
        if left <= 0:
            break
        if select.select([proc.stdout], [], [], left)[0]:
            chunk = os.read(proc.stdout.fileno(), 65536)
            closed = not chunk
            output += chunk
            if marker is not None:
                seen = marker in output[-len(chunk) - len(marker):]
    try:
        # Output closed: QEMU is on its way out.
        proc.wait(timeout=max(started + ceiling - time.monotonic(), 1) if closed else 0)
    except subprocess.TimeoutExpired:
        pass
    exited = proc.poll() is not None
    if not exited:
        proc.kill()
        proc.wait()
    output += proc.stdout.read()
    proc.stdout.close()
    elapsed = time.monotonic() - started
    timed_out = not (seen or exited)
    if seen:
        outcome = f"saw {until!r}"
    elif exited:
        outcome = f"exited with status {proc.returncode}"
    else:
        outcome = f"no exit within the {ceiling} s ceiling: a hang"
    print(f"kovra_qemu: {shlex.join(cmd)}\nkovra_qemu: {outcome} after {elapsed:.1f} s",
          file=sys.stderr)
    report = None
    if semihosting_file is not None:
        path = Path(cwd or ".", semihosting_file)
        report = path.read_text("latin-1") if path.exists() else ""
    return Run(proc.returncode if exited and not seen else None, output.decode("latin-1"),
               timed_out, exited, report)


SHIM_ADDRESS_OFFSET = 0x0f000000  # above RAM start; the shim lives there
STAGING_OFFSET = 0x08000000       # where QEMU puts the image for the shim to copy
SHIM_LOAD, SHIM_R1, SHIM_R2, SHIM_MODE, SHIM_SCTLR, SHIM_PSR_CLEAR = 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c
SHIM_STAGING, SHIM_LENGTH = 0x20, 0x24
SHIM_ENTRY, SHIM_R0 = 0x34, 0x38


def boot_instructions(image, load, memory_mib=256):
    """Guest instructions from reset to kernel entry for `image` entered at `load` with
    r2 = 0, counted with -icount shift=0: the probe reads the generic counter at its first
    instruction, and at shift 0 a nanosecond of the virtual clock is one instruction."""
    run = run_qemu([
        "-M", "virt", "-cpu", "cortex-a15", "-m", str(memory_mib), "-icount", "shift=0",
        "-device", f"loader,file={image.path},addr={load:#x},force-raw=on",
        "-device", f"loader,addr={load:#x},cpu-num=0"])
    if run.report.get("crc") != "ok":
        sys.exit("the probe did not boot:\n" + run.output)
    return run.value("cntpct") * 1_000_000_000 // run.value("cntfrq")


def shim_args(tmp_path, ram_base, image, load, r1=0, r2=0, mode=0, sctlr_set=0, psr_clear=0,
              extra_files=(), entry=0, r0=0):
    """QEMU arguments that start the loader shim, which enters `image` placed at `load` (at
    its offset `entry`)."""
    shim = bytearray(SHIM_BIN.read_bytes())
    for offset, value in ((SHIM_LOAD, load), (SHIM_R1, r1), (SHIM_R2, r2), (SHIM_MODE, mode),
                          (SHIM_SCTLR, sctlr_set), (SHIM_PSR_CLEAR, psr_clear),
                          (SHIM_STAGING, ram_base + STAGING_OFFSET),
                          (SHIM_LENGTH, image.path.stat().st_size), (SHIM_ENTRY, entry),
                          (SHIM_R0, r0)):
        struct.pack_into("<I", shim, offset, value)
    shim_path = tmp_path / "shim.bin"
    shim_path.write_bytes(bytes(shim))
    shim_at = ram_base + SHIM_ADDRESS_OFFSET
    args = ["-device", f"loader,file={shim_path},addr={shim_at:#x},force-raw=on",
            "-device", f"loader,file={image.path},addr={ram_base + STAGING_OFFSET:#x},force-raw=on"]
    for path, address in extra_files:
        args += ["-device", f"loader,file={path},addr={address:#x},force-raw=on"]
    return args + ["-device", f"loader,addr={shim_at:#x},cpu-num=0"]


def assert_kernel_entry(run, kernel_address, r1, r2=None, mode="svc"):
    """What every boot must show: the probe ran intact at the kernel address with the
    registers of the hand-off, in the right mode, MMU and data cache off."""
    assert not run.timed_out, "no exit from the probe:\n" + run.output
    assert run.report.get("probe") == "end", run.output
    assert run.returncode == 0 and run.report["crc"] == "ok", run.output
    assert run.value("address") == kernel_address
    assert run.value("r0") == 0
    assert run.value("r1") == r1
    if r2 is not None:
        assert run.value("r2") == r2
    assert run.report["mode"] == mode
    cpsr = run.value("cpsr")
    if mode == "svc":
        assert cpsr & 0xc0 == 0xc0, "IRQ and FIQ must be masked"
    sctlr = run.value("sctlr")
    assert sctlr & 0x5 == 0, "MMU and data cache must be off"
    if mode == "hyp":
        assert run.value("hsctlr") == 0


LOADER_DATA = 2  # the UEFI memory type of what the stub allocates for the kernel


def uefi_memory_map(run):
    """The map the kernel got: (type, physical start, virtual start, pages) per descriptor."""
    return [tuple(int(v, 16) for v in run.report[f"uefi.mmap.0x{i:08x}"].split(","))
            for i in range(run.value("uefi.mmap.count"))]


def region_of(rows, address, length=1):
    """The type of the descriptor that holds all of [address, address + length), or None."""
    return next((kind for kind, phys, _, pages in rows
                 if phys <= address and address + length <= phys + pages * 4096), None)


def chosen_u64(run, name):
    high, low = (int(v, 16) for v in run.report["chosen." + name].split(","))
    return high << 32 | low


def assert_uefi_memory(run):
    """What the kernel must find after the stub: a real system table and the whole memory
    map, with the kernel, its tree and the map itself in memory allocated for the kernel.
    Returns the map."""
    assert run.report.get("uefi.system-table") != "bad", run.output
    size = int(run.report["chosen.kovra,uefi-mmap-size"], 16)
    desc_size = int(run.report["chosen.kovra,uefi-mmap-desc-size"], 16)
    assert run.report["chosen.kovra,uefi-mmap-desc-ver"] == "0x00000001"
    rows = uefi_memory_map(run)
    assert rows, run.output
    assert desc_size >= 40 and size % desc_size == 0 and len(rows) == size // desc_size
    assert region_of(rows, chosen_u64(run, "kovra,uefi-mmap-start"), size) == LOADER_DATA
    assert run.value("dtb.totalsize") > 0
    assert region_of(rows, run.value("r2"), run.value("dtb.totalsize")) == LOADER_DATA
    assert region_of(rows, run.value("address"), run.value("length")) == LOADER_DATA
    return rows


UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
# extlinux.conf that has U-Boot bootz /kovra.img.
EXTLINUX_CONF = b"default kovra\ntimeout 1\nlabel kovra\n    kernel /kovra.img\n"


def with_disk(machine, memory_mib, disk):
    return ["-M", machine, "-cpu", "cortex-a15", "-m", str(memory_mib),
            "-drive", f"if=none,file={disk},format=raw,id=hd0",
            "-device", "virtio-blk-device,drive=hd0"]


def run_edk2(tmp_path, files, extra=(), memory_mib=512, signature=0):
    """EDK2 (AAVMF32) on virt with a FAT disk of `files` ({name: bytes}) and its own copy of
    the variable store; `extra` QEMU arguments add devices."""
    disk = fat_disk(tmp_path / "esp.img", files, signature)
    variables = tmp_path / "vars.fd"
    shutil.copy(AAVMF_VARS, variables)
    return run_qemu(with_disk("virt", memory_mib, disk) +
                    ["-drive", f"if=pflash,format=raw,readonly=on,file={AAVMF_CODE}",
                     "-drive", f"if=pflash,format=raw,file={variables}"] + list(extra))


def run_uboot(tmp_path, files, machine="virt", memory_mib=512, signature=0):
    """U-Boot (qemu_arm) on `machine` with a FAT disk of `files` ({name: bytes})."""
    disk = fat_disk(tmp_path / "disk.img", files, signature)
    return run_qemu(with_disk(machine, memory_mib, disk) + ["-bios", UBOOT])


def uboot_script(tmp_path, text):
    """A U-Boot boot script image (mkimage) of `text`."""
    source, script = tmp_path / "boot.txt", tmp_path / "boot.scr"
    source.write_text(text)
    subprocess.run(["mkimage", "-A", "arm", "-T", "script", "-C", "none", "-d", str(source),
                    str(script)], check=True, capture_output=True)
    return script.read_bytes()


DISK_SIZE = 32 << 20
PARTITION_START = 2048  # sectors


def fat_disk(path, files, signature=0):
    """A disk with an MBR (disk `signature`) and one FAT partition holding `files`
    ({name: bytes})."""
    mbr = bytearray(512)
    mbr[0x1b8:0x1bc] = struct.pack("<I", signature)
    sectors = DISK_SIZE // 512 - PARTITION_START
    mbr[0x1be:0x1ce] = struct.pack("<B3sB3sII", 0x80, b"\0\0\0", 0x0c, b"\0\0\0",
                                   PARTITION_START, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(DISK_SIZE)
    subprocess.run(["mkfs.vfat", f"--offset={PARTITION_START}", str(path), str(sectors // 2)],
                   check=True, capture_output=True)
    part = f"{path}@@{PARTITION_START * 512}"
    for name, data in files.items():
        local = path.parent / name.replace("/", "_")
        local.write_bytes(data)
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            # An existing directory is fine: mmd then fails, and that is ignored.
            subprocess.run(["mmd", "-i", part, "::/" + "/".join(parts[:depth])],
                           capture_output=True)
        subprocess.run(["mcopy", "-i", part, str(local), "::/" + name], check=True,
                       capture_output=True)
    return path


def main(argv):
    parser = argparse.ArgumentParser(prog="kovra_qemu.py")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run qemu-system-arm through the test runner")
    run.add_argument("--expect", action="append", default=[], metavar="TEXT",
                     help="text the guest's output must contain")
    run.add_argument("qemu_args", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    qemu_args = options.qemu_args[1:] if options.qemu_args[:1] == ["--"] else options.qemu_args
    log = io.StringIO()
    with contextlib.redirect_stderr(log):
        result = run_qemu(qemu_args)
    sys.stdout.buffer.write(result.output.encode("latin-1"))
    sys.stdout.flush()
    missing = [text for text in options.expect if text not in result.output]
    status = 124 if result.timed_out else result.returncode or (1 if missing else 0)
    if status:  # the run's log only when it failed: benchmarks call this too
        sys.stderr.write(log.getvalue())
        for text in missing:
            print(f"kovra_qemu: {text!r} missing from the output", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
