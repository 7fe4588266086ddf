"""The boot managers that start EFI kernels on ARM distributions, as peers of the image in
QEMU: systemd-boot, GRUB, systemd-stub and EDK2's own shell under EDK2 (AAVMF32), and U-Boot's
boot manager. One table of peers and one runner; each row says how its disk is laid out, what
it should hand the kernel as "bootargs" and which road the initial RAM disk takes.
scripts/setup unpacks the armhf peers into build/peers; a row whose peer is not there skips
and says so."""

import random
import shutil
import struct
import subprocess
import sys
import uuid
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import kovra_qemu
from kovra_qemu import BUILD, ROOT, run_edk2, run_uboot, uboot_script

sys.path.insert(0, str(ROOT / "image"))
import build_uki  # noqa: E402

PEERS = BUILD / "peers"
SYSTEMD_EFI = PEERS / "systemd-boot-efi" / "usr" / "lib" / "systemd" / "boot" / "efi"
SYSTEMD_BOOT = SYSTEMD_EFI / "systemd-bootarm.efi"
SYSTEMD_STUB = SYSTEMD_EFI / "linuxarm.efi.stub"
GRUB_MODULES = PEERS / "grub-efi-arm-bin" / "usr" / "lib" / "grub" / "arm-efi"
# 1 GiB of RAM, so that the 512 MiB above the kernel that the RAM disk must stay below ends
# inside RAM, and firmware that allocates from the top would cross it.
MEMORY_MIB = 1024
INITRD_MEDIA_GUID = uuid.UUID("5568e427-68fc-4f3d-ac74-ca555231cc68")
LOAD_OPTION_ACTIVE = 1
MBR_SIGNATURE = 0x4b4f5652


def ramdisk(size, seed=3):
    """`size` bytes that end in the CRC32 of the bytes before them: the probe's CRC over the
    whole RAM disk is then the fixed residue, so it can tell by itself that all arrived."""
    rng = random.Random(seed)
    data = rng.randbytes(size - 4)
    return data + struct.pack("<I", zlib.crc32(data))


def ramdisk_limit(kernel_address):
    """The stub keeps the RAM disk below 512 MiB above the kernel, rounded down to 4 MiB."""
    return (kernel_address & ~0x3fffff) + 0x20000000


@dataclass
class Boot:
    """What one boot puts on the disk and what the kernel should get."""
    image: bytes       # the boot image as the boot manager starts it
    initrd: bytes
    options: str       # the kernel options the boot manager is given
    tmp: Path


def systemd_boot_disk(boot):
    entry = (f"title Kovra\nlinux /kovra.efi\ninitrd /initrd.img\n"
             f"options {boot.options}\n")
    return {"EFI/BOOT/BOOTARM.EFI": SYSTEMD_BOOT.read_bytes(),
            "loader/loader.conf": b"default kovra.conf\ntimeout 0\n",
            "loader/entries/kovra.conf": entry.encode(),
            "kovra.efi": boot.image, "initrd.img": boot.initrd}


def grub_config(options):
    return ("set timeout=0\ninsmod part_msdos\ninsmod fat\n"
            "search --no-floppy --file --set=root /kovra.efi\n"
            f"linux /kovra.efi {options}\ninitrd /initrd.img\nboot\n")


def grub_disk(boot):
    config = boot.tmp / "grub.cfg"
    config.write_text(grub_config(boot.options))
    grub = boot.tmp / "grub.efi"
    subprocess.run(["grub-mkstandalone", "-O", "arm-efi", "-d", str(GRUB_MODULES),
                    "-o", str(grub), "--locales=", "--fonts=", "--themes=",
                    f"boot/grub/grub.cfg={config}"], check=True, capture_output=True)
    return {"EFI/BOOT/BOOTARM.EFI": grub.read_bytes(), "kovra.efi": boot.image,
            "initrd.img": boot.initrd}


def unified_image_disk(boot):
    """The unified image as `make uki` builds it."""
    kernel, initrd, uki = (boot.tmp / n for n in ("kovra.efi", "initrd.img", "kovra-uki.efi"))
    kernel.write_bytes(boot.image)
    initrd.write_bytes(boot.initrd)
    subprocess.run(["make", "-s", "-C", str(ROOT), "uki", f"STUB={SYSTEMD_STUB}",
                    f"KERNEL={kernel}", f"INITRD={initrd}", f"CMDLINE={boot.options}",
                    f"OUT={uki}"], check=True, capture_output=True)
    return {"EFI/BOOT/BOOTARM.EFI": uki.read_bytes()}


def edk2_shell_disk(boot):
    """EDK2's shell offers the file that its initrd command names through LoadFile2."""
    script = f"fs0:\r\ninitrd \\initrd.img\r\n\\kovra.efi {boot.options}\r\n"
    return {"startup.nsh": script.encode(), "kovra.efi": boot.image, "initrd.img": boot.initrd}


def device_path_node(kind, subtype, body=b""):
    return struct.pack("<BBH", kind, subtype, 4 + len(body)) + body


def partition_file_path(name):
    """Short form: the MBR partition of fat_disk, then the file on it."""
    sectors = kovra_qemu.DISK_SIZE // 512 - kovra_qemu.PARTITION_START
    partition = device_path_node(4, 1, struct.pack("<IQQI12xBB", 1, kovra_qemu.PARTITION_START,
                                                   sectors, MBR_SIGNATURE, 1, 1))
    return partition + device_path_node(4, 4, (name + "\0").encode("utf-16-le"))


def load_option(description, kernel, initrd, options):
    """An EFI_LOAD_OPTION whose device-path list has two instances: the kernel's file, then
    the RAM disk's file behind the vendor media node that names it as the initrd."""
    paths = (partition_file_path(kernel) + device_path_node(0x7f, 0x01) +
             device_path_node(4, 3, INITRD_MEDIA_GUID.bytes_le) + partition_file_path(initrd) +
             device_path_node(0x7f, 0xff))
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(paths)) +
            (description + "\0").encode("utf-16-le") + paths +
            (options + "\0").encode("utf-16-le"))


def uboot_bootmgr_disk(boot):
    """This U-Boot has no efidebug: the script stores a prepared Boot0001 and BootOrder
    with setenv -e, then lets the boot manager pick the option."""
    script = uboot_script(boot.tmp, "load virtio 0:1 ${loadaddr} /boot0001.bin\n"
                                    "setenv -e -bs -rt -i ${loadaddr}:${filesize} Boot0001\n"
                                    "load virtio 0:1 ${loadaddr} /bootorder.bin\n"
                                    "setenv -e -bs -rt -i ${loadaddr}:${filesize} BootOrder\n"
                                    "bootefi bootmgr ${fdtcontroladdr}\n")
    return {"boot.scr": script,
            "boot0001.bin": load_option("Kovra", "\\kovra.efi", "\\initrd.img", boot.options),
            "bootorder.bin": struct.pack("<H", 1),
            "kovra.efi": boot.image, "initrd.img": boot.initrd}


@dataclass
class Peer:
    name: str
    needs: tuple            # files that must exist (from the armhf packages)
    firmware: str           # "edk2" or "uboot"
    disk: Callable          # Boot -> {path on the disk: bytes}
    bootargs: Callable      # options -> the exact "bootargs" the kernel must get
    initrd_road: str        # "loadfile2": the stub loads it; "tree": the boot manager's tree


PEER_TABLE = [
    # systemd-boot offers the entry's initrd through LoadFile2 and puts initrd= in front.
    Peer("systemd-boot", (SYSTEMD_BOOT,), "edk2", systemd_boot_disk,
         lambda options: "initrd=\\initrd.img " + options, "loadfile2"),
    # GRUB 2.06 has no LoadFile2: its "initrd" goes into the firmware's tree.
    Peer("grub", (GRUB_MODULES / "linux.mod",), "edk2", grub_disk,
         lambda options: "BOOT_IMAGE=/kovra.efi " + options, "tree"),
    # The shell passes the whole command line, the program's own name first.
    Peer("edk2-shell", (), "edk2", edk2_shell_disk, lambda options: "\\kovra.efi " + options,
         "loadfile2"),
    Peer("uboot-bootmgr", (), "uboot", uboot_bootmgr_disk, lambda options: options,
         "loadfile2"),
    # systemd-stub with the image as .linux: .cmdline and .initrd reach the kernel.
    Peer("unified-image", (SYSTEMD_STUB,), "edk2", unified_image_disk,
         lambda options: options, "loadfile2"),
]


def missing(peer):
    """Why `peer` cannot run here, or None."""
    for path in peer.needs:
        if not Path(path).exists():
            return (f"{peer.name}: {path} is missing; scripts/setup unpacks the armhf "
                    "boot managers there (it needs armhf in dpkg and Debian's mirror)")
    if peer.name == "grub" and not shutil.which("grub-mkstandalone"):
        return "grub: grub-mkstandalone (grub-common) is not installed"
    return None


def boot_with(peer, tmp_path, image, initrd, options):
    """Boots `image` (bytes) through `peer`; the QEMU run."""
    files = peer.disk(Boot(image, initrd, options, tmp_path))
    run = run_uboot if peer.firmware == "uboot" else run_edk2
    # The disk carries the signature that the load option's partition node names.
    return run(tmp_path, files, memory_mib=MEMORY_MIB, signature=MBR_SIGNATURE)


def peer_named(name):
    return next(p for p in PEER_TABLE if p.name == name)
