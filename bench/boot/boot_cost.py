#!/usr/bin/python3
"""Boot figures: the image's overhead (bytes that are not payload, from the inspector) and
the guest instructions from image entry to kernel entry for a 16 MiB probe kernel, with
and without a move, counted with -icount shift=0 (one instruction per nanosecond of the
virtual clock, read by the probe from the generic timer at its first instruction)."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
import kovra_qemu  # noqa: E402

RAM = 0x40000000
KERNEL_SIZE = 16 << 20


def main():
    kovra_qemu.ensure_built()
    image = kovra_qemu.build_image(kovra_qemu.probe_kernel(KERNEL_SIZE), "bench16m")
    report = subprocess.run([str(kovra_qemu.INSPECT), str(image.path)], check=True,
                            capture_output=True, text=True).stdout
    overhead = int(re.search(r"overhead \(not payload\)\s+0x([0-9a-f]+)", report).group(1), 16)
    payload = int(re.search(r"payload stream length\s+0x([0-9a-f]+)", report).group(1), 16)
    print(f"image overhead (headers, code, constant data, data section): {overhead} bytes "
          f"({overhead:#x}); payload {payload + 4} bytes for a {KERNEL_SIZE} byte kernel")
    # Loaded 32 MiB up the kernel ends below the running code: no move. Loaded 1 MiB up
    # it would overwrite the image: it moves above the kernel first.
    for name, load in (("no move", RAM + 0x2000000), ("with move", RAM + 0x100000)):
        count = kovra_qemu.boot_instructions(image, load)
        print(f"boot cost {name:9}: {count} guest instructions, "
              f"{count / KERNEL_SIZE:.2f} per output byte")


if __name__ == "__main__":
    main()
