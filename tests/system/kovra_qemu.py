"""Helpers of the QEMU system tests, the demo and the boot benchmark: building boot images
around the probe kernel (each one checked by the inspector), running QEMU with a hard time
limit, and reading the probe's key=value report."""

import fcntl
import hashlib
import json
import os
import select
import re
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
QEMU_TIMEOUT = 60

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


class Image:
    """A built boot image with its ELF (for symbol offsets) and the kernel inside it."""

    def __init__(self, path, kernel):
        self.path = path
        self.elf = path.with_suffix(".elf")
        self.kernel = kernel
        self._symbols = None

    @property
    def symbols(self):
        if self._symbols is None:
            out = subprocess.run(["arm-none-eabi-nm", str(self.elf)], check=True,
                                 capture_output=True, text=True).stdout
            self._symbols = {}
            for line in out.splitlines():
                parts = line.split()
                if len(parts) == 3:
                    self._symbols[parts[2]] = int(parts[0], 16)
        return self._symbols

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


class Run:
    def __init__(self, returncode, output, timed_out):
        self.returncode = returncode
        self.output = output
        self.timed_out = timed_out
        self.report = {}
        for line in output.splitlines():
            key, sep, value = line.strip().partition("=")
            if sep:
                self.report[key] = value

    def value(self, key):
        return int(self.report[key], 16)


def run_qemu(args, timeout=QEMU_TIMEOUT, until=None):
    """Runs qemu-system-arm with a hard time limit; a hang shows as timed_out. With `until`,
    QEMU is stopped as soon as that text has appeared in its output."""
    # No audio backend: probing the host for one (vexpress has a codec) can stall a run.
    cmd = ["qemu-system-arm", "-nographic", "-monitor", "none", "-net", "none", "-semihosting",
           "-audiodev", "none,id=snd0"] + args
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    output = b""
    seen = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([proc.stdout], [], [], min(left, 1.0))
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
            if until is not None and until.encode() in output:
                seen = True
                break
    timed_out = False
    if not seen:
        try:
            proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            timed_out = True
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    output += proc.stdout.read()
    proc.stdout.close()
    return Run(None if (timed_out or seen) else proc.returncode, output.decode("latin-1"),
               timed_out)


SHIM_ADDRESS_OFFSET = 0x0f000000  # above RAM start; the shim lives there
STAGING_OFFSET = 0x08000000       # where QEMU puts the image for the shim to copy
SHIM_LOAD, SHIM_R1, SHIM_R2, SHIM_MODE, SHIM_SCTLR, SHIM_PSR_CLEAR = 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c
SHIM_STAGING, SHIM_LENGTH = 0x20, 0x24
SHIM_ENTRY, SHIM_R0 = 0x34, 0x38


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


UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
EDK2_TIMEOUT = 120  # a TCG boot of EDK2 takes seconds; this only catches a hang


def run_edk2(tmp_path, files, extra=()):
    """EDK2 (AAVMF32) on virt with a FAT disk of `files` ({name: bytes}) and its own copy of
    the variable store; `extra` QEMU arguments add devices."""
    disk = fat_disk(tmp_path / "esp.img", files)
    variables = tmp_path / "vars.fd"
    shutil.copy(AAVMF_VARS, variables)
    return run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                     "-drive", f"if=pflash,format=raw,readonly=on,file={AAVMF_CODE}",
                     "-drive", f"if=pflash,format=raw,file={variables}",
                     "-drive", f"if=none,file={disk},format=raw,id=hd0",
                     "-device", "virtio-blk-device,drive=hd0"] + list(extra),
                    timeout=EDK2_TIMEOUT)
DISK_SIZE = 32 << 20
PARTITION_START = 2048  # sectors


def fat_disk(path, files):
    """A disk with an MBR and one FAT partition holding `files` ({name: bytes})."""
    mbr = bytearray(512)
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
