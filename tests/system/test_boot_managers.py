"""The image started by real boot managers (the table in boot_managers): the probe kernel
checks the RAM disk's bytes and place, "bootargs" byte for byte, the UEFI properties of
"/chosen" and the entry state. Also the unified image's layout and a signed image."""

import subprocess
import zlib

import pytest

from boot_managers import (PEER_TABLE, SYSTEMD_STUB, boot_with, build_uki, missing, peer_named,
                           ramdisk, ramdisk_limit)
from kovra_qemu import (LOADER_DATA, assert_kernel_entry, assert_uefi_memory, build_image,
                        probe_kernel, region_of)

OPTIONS = 'console=ttyAMA0 kovra.peer=1 "quoted words" last'
# Not a whole number of pages, so a RAM disk padded to its pages would show.
INITRD_SIZE = 700_001


@pytest.fixture(scope="module")
def image():
    return build_image(probe_kernel(256 * 1024), "probe256k")


@pytest.fixture(scope="module")
def initrd():
    return ramdisk(INITRD_SIZE)


def assert_booted_with(run, peer, initrd, options):
    """What every boot manager's boot must give the kernel."""
    address = run.value("address")
    assert_kernel_entry(run, address, r1=0xffffffff, mode="svc")
    rows = assert_uefi_memory(run)
    # bootargs byte for byte (the probe shows a value as text only when it is printable and
    # ends in its NUL).
    assert run.report.get("chosen.bootargs") == peer.bootargs(options), run.output
    # The RAM disk: every byte, its exact size, in memory allocated for the kernel.
    assert run.report.get("initrd") == "intact", run.output
    assert run.value("initrd.size") == len(initrd)
    assert run.value("initrd.crc") == zlib.crc32(initrd)
    start = run.value("initrd.start")
    assert region_of(rows, start, len(initrd)) == LOADER_DATA
    stub_names = "chosen.kovra,initrd-start" in run.report
    loader_names = "chosen.linux,initrd-start" in run.report
    if peer.initrd_road == "loadfile2":
        # The stub fetched it through LoadFile2 and placed it below its limit.
        assert stub_names and not loader_names, run.output
        assert "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path" in run.output
        assert start % 4096 == 0 and start + len(initrd) <= ramdisk_limit(address)
    else:
        # No LoadFile2: the stub finds none, and carries the boot manager's tree properties.
        assert loader_names and not stub_names, run.output
        assert "Loaded initrd" not in run.output


@pytest.mark.parametrize("peer", PEER_TABLE, ids=[p.name for p in PEER_TABLE])
def test_boot_manager(tmp_path, image, initrd, peer):
    reason = missing(peer)
    if reason:
        pytest.skip(reason)
    run = boot_with(peer, tmp_path, image.path.read_bytes(), initrd, OPTIONS)
    assert_booted_with(run, peer, initrd, OPTIONS)


def section_table(data):
    pe = build_uki.Pe(data)
    return {name: (vsize, address, rsize, rptr) for _, name, vsize, address, rsize, rptr
            in pe.sections()}, pe


def test_unified_image_layout(image, initrd):
    """The stub's code moves up whole pages, unchanged; the new sections hold exactly their
    contents at systemd's addresses, inside the declared image, headers covering the table."""
    if not SYSTEMD_STUB.exists():
        pytest.skip(missing(peer_named("unified-image")))
    stub = SYSTEMD_STUB.read_bytes()
    kernel = image.path.read_bytes()
    uki = build_uki.build_uki(stub, kernel, initrd, OPTIONS)
    before, old = section_table(stub)
    after, new = section_table(uki)
    _, text_address, text_size, text_raw = before[".text"]
    _, moved_address, moved_size, moved_raw = after[".text"]
    delta = moved_address - text_address
    assert delta > 0 and delta % 4096 == 0 and moved_size == text_size
    assert uki[moved_raw:moved_raw + text_size] == stub[text_raw:text_raw + text_size]
    assert new.u32(new.opt + 16) == old.u32(old.opt + 16) + delta  # the entry point
    for name, content, address in ((".cmdline", OPTIONS.encode(), 0x30000),
                                   (".linux", kernel, 0x2000000), (".initrd", initrd, 0x3000000)):
        vsize, at, rsize, raw = after[name]
        assert (at, vsize) == (address, len(content)) and uki[raw:raw + vsize] == content, name
        assert raw % new.file_alignment == 0 and rsize % new.file_alignment == 0
    size_of_image, size_of_headers = new.u32(new.opt + 56), new.u32(new.opt + 60)
    assert size_of_image >= 0x3000000 + len(initrd)
    assert new.table + 40 * len(after) <= size_of_headers <= moved_raw


def test_unified_image_refuses_a_signed_stub(tmp_path, image):
    """Signing comes last: sections added to a signed stub would void its signature."""
    if not SYSTEMD_STUB.exists():
        pytest.skip(missing(peer_named("unified-image")))
    key, cert = throwaway_key(tmp_path)
    signed = sign(tmp_path, SYSTEMD_STUB.read_bytes(), key, cert)
    with pytest.raises(build_uki.UkiError, match="signed"):
        build_uki.build_uki(signed, image.path.read_bytes(), None, OPTIONS)


def throwaway_key(tmp_path):
    key, cert = tmp_path / "test.key", tmp_path / "test.crt"
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=Kovra throwaway key/", "-days", "1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return key, cert


def sign(tmp_path, data, key, cert):
    unsigned, signed = tmp_path / "unsigned.efi", tmp_path / "signed.efi"
    unsigned.write_bytes(data)
    subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(signed),
                    str(unsigned)], check=True, capture_output=True)
    return signed.read_bytes()


def sbverify(*args):
    return subprocess.run(["sbverify", *map(str, args)], capture_output=True, text=True)


@pytest.fixture
def signed(tmp_path, image):
    """The image signed with a throwaway key: (signed bytes, certificate)."""
    key, cert = throwaway_key(tmp_path)
    return sign(tmp_path, image.path.read_bytes(), key, cert), cert


def test_signature_covers_the_image(tmp_path, image, signed):
    """sbverify reads the image; signed, it verifies, and a byte of the compressed kernel
    changed afterwards makes it fail."""
    listing = sbverify("--list", image.path)
    assert listing.returncode == 0 and "No signature table present" in listing.stderr
    data, cert = signed
    (tmp_path / "kovra.efi").write_bytes(data)
    listing = sbverify("--list", tmp_path / "kovra.efi")
    assert "signature 1" in listing.stdout and "/CN=Kovra throwaway key" in listing.stdout
    assert sbverify("--cert", cert, tmp_path / "kovra.efi").returncode == 0
    tampered = bytearray(data)
    tampered[image.symbols["payload_start"] + 0x100] ^= 1
    (tmp_path / "tampered.efi").write_bytes(tampered)
    assert sbverify("--cert", cert, tmp_path / "tampered.efi").returncode != 0


def test_signed_image_boots(tmp_path, initrd, signed):
    """systemd-boot boots the signed image as it boots the unsigned one."""
    peer = peer_named("systemd-boot")
    reason = missing(peer)
    if reason:
        pytest.skip(reason)
    run = boot_with(peer, tmp_path, signed[0], initrd, OPTIONS)
    assert_booted_with(run, peer, initrd, OPTIONS)
