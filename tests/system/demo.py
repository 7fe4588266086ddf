#!/usr/bin/python3
"""make demo: wraps the probe kernel into the boot image and boots it in QEMU through QEMU's
own loader, through U-Boot (bootz from a virtio disk), as a UEFI application under EDK2 and
from U-Boot's boot manager with an initial RAM disk, printing what the kernel saw."""

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kovra_qemu  # noqa: E402
import boot_managers  # noqa: E402

SHOWN = ("r0", "r1", "r2", "mode", "sctlr", "address", "crc")


def show(title, run):
    print(f"\n== {title}")
    if run.report.get("probe") != "end":
        print(run.output)
        print("the probe kernel did not report")
        return False
    for key in SHOWN:
        print(f"  {key:8} {run.report[key]}")
    for key, value in run.report.items():
        if key.startswith(("memory.", "chosen.bootargs", "chosen.stdout", "chosen.kovra,")):
            print(f"  {key} = {value}")
    if "initrd" in run.report:
        print(f"  RAM disk: {run.value('initrd.size')} bytes at {run.report['initrd.start']}, "
              f"{run.report['initrd']}")
    return run.returncode == 0 and run.report["crc"] == "ok"


def main():
    kovra_qemu.ensure_built()
    image = kovra_qemu.build_image(kovra_qemu.probe_kernel(4 << 20), "demo")
    print(f"image: {image.path} ({image.path.stat().st_size} bytes around a 4 MiB kernel)")
    ok = show("QEMU -kernel, virt, cortex-a15",
              kovra_qemu.run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "256",
                                   "-kernel", str(image.path)]))
    with tempfile.TemporaryDirectory() as tmp:
        files = {"kovra.img": image.path.read_bytes(),
                 "extlinux/extlinux.conf": kovra_qemu.EXTLINUX_CONF}
        ok &= show("U-Boot bootz (extlinux.conf on a virtio disk)",
                   kovra_qemu.run_uboot(Path(tmp), files))
        ok &= show("EDK2 (AAVMF32), \\EFI\\BOOT\\BOOTARM.EFI on a virtio disk",
                   kovra_qemu.run_edk2(Path(tmp), {"EFI/BOOT/BOOTARM.EFI": image.path.read_bytes()}))
        initrd = boot_managers.ramdisk(1 << 20)
        run = boot_managers.boot_with(boot_managers.peer_named("uboot-bootmgr"), Path(tmp),
                                      image.path.read_bytes(), initrd, "console=ttyAMA0 demo=1")
        ok &= show("U-Boot bootefi bootmgr, Boot0001 with a 1 MiB initial RAM disk", run)
        ok &= run.report.get("initrd") == "intact" and run.value("initrd.size") == len(initrd)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
