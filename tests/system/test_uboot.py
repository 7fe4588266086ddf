"""U-Boot (Debian's u-boot-qemu, qemu_arm) boots the image with bootz from a virtio disk, as a
user would: through extlinux.conf, or through a boot script, with U-Boot's own device tree."""

import subprocess

import pytest

from kovra_qemu import UBOOT, assert_kernel_entry, build_image, fat_disk, probe_kernel, run_qemu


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
