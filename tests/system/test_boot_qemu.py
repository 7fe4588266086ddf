"""Boots the real image through QEMU's own loader (-kernel) on the machines a user has:
virt with several processors and RAM sizes, virt in HYP mode, and the vexpress boards whose
RAM lies elsewhere and which pass a boot tag list instead of a device tree."""

import pytest

from kovra_qemu import assert_kernel_entry, build_image, probe_kernel, run_qemu

VIRT_RAM = 0x40000000
VEXPRESS_BOARD_ID = 0x8e0


@pytest.fixture(scope="module")
def small_image():
    return build_image(probe_kernel(64 * 1024), "probe64k")


@pytest.fixture(scope="module")
def large_image():
    return build_image(probe_kernel(24 << 20), "probe24m")


def memory_reg(run):
    cells = [int(c, 16) for c in run.report["memory.memory@40000000.reg"].split(",")]
    return (cells[0] << 32 | cells[1], cells[2] << 32 | cells[3])


@pytest.mark.parametrize("cpu,megabytes", [("cortex-a15", 128), ("cortex-a7", 256),
                                           ("cortex-a15", 1024), ("cortex-a7", 2048)])
def test_virt_qemu_loader(small_image, cpu, megabytes):
    run = run_qemu(["-M", "virt", "-cpu", cpu, "-m", str(megabytes), "-kernel", str(small_image.path)])
    assert_kernel_entry(run, VIRT_RAM + 0x8000, r1=0xffffffff)
    # r2 reached the kernel unchanged: it still names QEMU's tree, which describes this RAM.
    assert memory_reg(run) == (VIRT_RAM, megabytes << 20)


def test_virt_largest_kernel(large_image):
    """24 MiB of kernel over an image QEMU loads just above the kernel address: the image
    moves above the kernel, and the whole kernel arrives intact."""
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-kernel", str(large_image.path)])
    assert_kernel_entry(run, VIRT_RAM + 0x8000, r1=0xffffffff)
    assert run.value("length") == 24 << 20


def test_virt_hyp_entry(small_image):
    """QEMU enters in HYP; the kernel is entered in HYP through the hand-off vectors of the
    moved copy (QEMU's load address lies just above the kernel address)."""
    run = run_qemu(["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "256",
                    "-kernel", str(small_image.path)])
    assert_kernel_entry(run, VIRT_RAM + 0x8000, r1=0xffffffff, mode="hyp")
    sym = small_image.symbols
    load = VIRT_RAM + 0x10000
    kernel_end = VIRT_RAM + 0x8000 + len(small_image.kernel)
    destination = (kernel_end + 0x900) & ~0xff
    source = (load + sym["relocate_if_overlapping"]) & ~31
    assert run.value("hvbar") == load + sym["hyp_handoff_vectors"] + destination - source


@pytest.mark.parametrize("machine,cpu,ram", [("vexpress-a9", "cortex-a9", 0x60000000),
                                             ("vexpress-a15", "cortex-a15", 0x80000000)])
def test_vexpress_boot_tags(small_image, machine, cpu, ram):
    """No device tree: r2 points at QEMU's boot tag list and the 128 MiB guess stands."""
    run = run_qemu(["-M", machine, "-cpu", cpu, "-m", "256", "-kernel", str(small_image.path)])
    assert_kernel_entry(run, ram + 0x8000, r1=VEXPRESS_BOARD_ID, r2=ram + 0x100)
    assert run.report["dtb"] == "none"
