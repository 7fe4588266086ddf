"""U-Boot (Debian's u-boot-qemu, qemu_arm) boots the image with bootz from a virtio disk, as a
user would: through extlinux.conf, or through a boot script, with U-Boot's own device tree."""

import pytest

from kovra_qemu import (EXTLINUX_CONF, assert_kernel_entry, build_image, probe_kernel, run_uboot,
                        uboot_script)


@pytest.fixture(scope="module")
def image():
    return build_image(probe_kernel(64 * 1024), "probe64k")


def test_uboot_extlinux_bootz(tmp_path, image):
    run = run_uboot(tmp_path, {"kovra.img": image.path.read_bytes(),
                               "extlinux/extlinux.conf": EXTLINUX_CONF})
    # U-Boot hands over its board's machine number (0) and its own tree.
    assert_kernel_entry(run, 0x40008000, r1=0)
    assert "chosen.u-boot,version" in run.report
    assert run.report["memory.memory@40000000.reg"] == "0x00000000,0x40000000,0x00000000,0x20000000"


def test_uboot_boot_script_bootz(tmp_path, image):
    script = uboot_script(tmp_path, "setenv machid 0x1234\n"
                                    "load virtio 0:1 ${kernel_addr_r} /kovra.img\n"
                                    "bootz ${kernel_addr_r} - ${fdt_addr}\n")
    run = run_uboot(tmp_path, {"kovra.img": image.path.read_bytes(), "boot.scr": script})
    assert_kernel_entry(run, 0x40008000, r1=0x1234)
    assert "chosen.u-boot,version" in run.report
