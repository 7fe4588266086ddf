#!/usr/bin/python3
"""The target figure: guest instructions per output byte from image entry to kernel entry,
for a boot image whose kernel is the probe followed by the benchmark's input (QEMU virt,
-icount shift=0: the probe reads the generic counter at its first instruction, and one tick
of its 62.5 MHz is 16 instructions).

usage: boot_cost.py WORK_DIR   (unique.bin from make_payload.py in WORK_DIR)"""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tests" / "probe"))
import kovra_qemu  # noqa: E402
import probe_image  # noqa: E402

RAM = 0x40000000


def main():
    kovra_qemu.ensure_built()
    code = (Path(sys.argv[1]) / "unique.bin").read_bytes()
    kernel = probe_image.make_probe(kovra_qemu.PROBE_BIN.read_bytes(), padding=code)
    image = kovra_qemu.build_image(kernel, "bench-unique")
    # Loaded well above the kernel's end: the image stays where it is.
    load = RAM + ((len(kernel) + (8 << 20)) & ~0xfffff)
    count = kovra_qemu.boot_instructions(image, load, memory_mib=512)
    print(f"boot cost: {count / len(kernel):.1f} guest instructions per output byte "
          f"({count} for a {len(kernel)} byte kernel)")


if __name__ == "__main__":
    main()
