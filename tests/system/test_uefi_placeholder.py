"""UEFI firmware (EDK2, AAVMF32) accepts the image's PE/COFF headers, loads it from the
removable-media path and starts it. Until the UEFI stub is linked in, the entry point is a
placeholder that returns EFI_UNSUPPORTED, which the firmware reports before moving on."""

import shutil

from kovra_qemu import build_image, fat_disk, probe_kernel, run_qemu

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
REFUSED = 'failed to start Boot0001 "UEFI Misc Device"'


def test_firmware_loads_and_starts_the_image(tmp_path):
    image = build_image(probe_kernel(64 * 1024), "probe64k")
    disk = fat_disk(tmp_path / "esp.img", {"EFI/BOOT/BOOTARM.EFI": image.path.read_bytes()})
    variables = tmp_path / "vars.fd"
    shutil.copy(AAVMF_VARS, variables)
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                    "-drive", f"if=pflash,format=raw,readonly=on,file={AAVMF_CODE}",
                    "-drive", f"if=pflash,format=raw,file={variables}",
                    "-drive", f"if=none,file={disk},format=raw,id=hd0",
                    "-device", "virtio-blk-device,drive=hd0"], timeout=60, until="EFI Internal Shell")
    assert 'starting Boot0001 "UEFI Misc Device"' in run.output, run.output
    assert REFUSED + " from VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,003E000A00000000): Unsupported" in run.output
