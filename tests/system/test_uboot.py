"""U-Boot (Debian's u-boot-qemu, qemu_arm) boots the image with bootz from a virtio disk, as a
user would: through extlinux.conf, or through a boot script, with U-Boot's own device tree."""

import struct
import subprocess

import pytest

from kovra_qemu import assert_kernel_entry, build_image, probe_kernel, run_qemu

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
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


def boot_script(tmp_path, text):
    src = tmp_path / "boot.txt"
    src.write_text(text)
    out = tmp_path / "boot.scr"
    subprocess.run(["mkimage", "-A", "arm", "-T", "script", "-C", "none", "-d", str(src),
                    str(out)], check=True, capture_output=True)
    return out.read_bytes()


@pytest.fixture(scope="module")
def image():
    return build_image(probe_kernel(64 * 1024), "probe64k")


def run_uboot(disk):
    return run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-bios", UBOOT,
                     "-drive", f"if=none,file={disk},format=raw,id=hd0",
                     "-device", "virtio-blk-device,drive=hd0"])


def test_uboot_extlinux_bootz(tmp_path, image):
    conf = b"default kovra\ntimeout 1\nlabel kovra\n    kernel /kovra.img\n"
    disk = fat_disk(tmp_path / "disk.img", {"kovra.img": image.path.read_bytes(),
                                            "extlinux/extlinux.conf": conf})
    run = run_uboot(disk)
    # U-Boot hands over its board's machine number (0) and its own tree.
    assert_kernel_entry(run, 0x40008000, r1=0)
    assert "chosen.u-boot,version" in run.report
    assert run.report["memory.memory@40000000.reg"] == "0x00000000,0x40000000,0x00000000,0x20000000"


def test_uboot_boot_script_bootz(tmp_path, image):
    script = boot_script(tmp_path, "setenv machid 0x1234\n"
                                   "load virtio 0:1 ${kernel_addr_r} /kovra.img\n"
                                   "bootz ${kernel_addr_r} - ${fdt_addr}\n")
    disk = fat_disk(tmp_path / "disk.img", {"kovra.img": image.path.read_bytes(),
                                            "boot.scr": script})
    run = run_uboot(disk)
    assert_kernel_entry(run, 0x40008000, r1=0x1234)
    assert "chosen.u-boot,version" in run.report
