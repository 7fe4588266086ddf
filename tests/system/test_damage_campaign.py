"""Damaged, cut and oversized boot images on the boot-loader road: every boot either enters
the intact kernel (the probe's CRC holds) or halts with a message on the debug UART; none
hangs in an abort loop, which the run's time limit would catch. A seeded campaign damages
one thing at a time across the image's trailer; the named cases pin the outcome of one
damage per class; large kernels meet the device tree QEMU places in the middle of RAM."""

import random
import re
import struct
import types

import pytest

from kovra_qemu import build_image, probe_kernel, run_qemu, shim_args

SEED = 9
UART = "pl011@0x09000000"
RAM = 0x40000000
KERNEL = RAM + 0x8000
HALTED = "\n\n -- System halted"
HALT_MARK = " -- System halted"  # the UART sends CR LF

DECODER_MESSAGES = {
    "XZ decompressor ran out of memory",
    "Input is not in the XZ format (wrong magic bytes)",
    "Input was encoded with settings that are not supported by this XZ decoder",
    "XZ-compressed data is corrupt",
    "Bug in the XZ decompressor",
    "decompressor returned an error",
}
SIZE_CORRUPT = "Kernel image size is corrupt"
GOT_CORRUPT = "Global offset table is corrupt"
COVERS_TREE = "Kernel image would overwrite the device tree"
NO_ROOM = "Not enough memory to move the boot image"
MESSAGES = DECODER_MESSAGES | {SIZE_CORRUPT, GOT_CORRUPT, COVERS_TREE, NO_ROOM}
INTACT = "intact"


KERNEL_SIZE = 0x3a5a5  # no zero byte in the low three of the size word: damage goes both ways


@pytest.fixture(scope="module")
def image():
    return build_image(probe_kernel(KERNEL_SIZE), "uart-campaign", debug_uart=UART)


def layout(image):
    s = image.symbols
    return types.SimpleNamespace(stream=s["payload_start"], size_word=s["payload_size_word"],
                                 got=s["kovra_got_start"], got_end=s["kovra_got_end"],
                                 file_end=s["kovra_file_end"])


def outcome(run):
    """INTACT, or the message the boot halted with; anything else fails the test."""
    assert not run.timed_out, "neither the kernel nor a halt:\n" + run.output
    text = run.output.replace("\r\n", "\n")
    if HALTED in text:
        assert "probe=" not in text, "the kernel ran and the boot halted:\n" + text
        m = re.search(r"\n\n([^\n]*)" + re.escape(HALTED), text)
        assert m and m.group(1) in MESSAGES, repr(text)
        return m.group(1)
    assert run.report.get("probe") == "end" and run.report.get("crc") == "ok", text
    assert run.returncode == 0, text
    return INTACT


def boot_kernel(path, memory=256):
    return run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", str(memory), "-kernel",
                     str(path)], until=HALT_MARK)


def damaged(tmp_path, data):
    path = tmp_path / "damaged.img"
    path.write_bytes(bytes(data))
    return path


def set_byte(data, offset, value):
    data[offset] = value
    return data


# --- The seeded campaign -------------------------------------------------------------------
# Each case draws its damage from its own seeded generator when it runs, so collection needs
# no image and every run damages the same bytes.

def damage_stream(rng, data, at):
    offset = rng.randrange(at.stream, at.size_word)
    return set_byte(data, offset, data[offset] ^ rng.randrange(1, 256)), offset


def damage_size_byte(n):
    def damage(rng, data, at):
        offset = at.size_word + n
        value = rng.choice([v for v in range(256) if v != data[offset]])
        return set_byte(data, offset, value), offset
    return damage


def damage_got_word(n):
    def damage(rng, data, at):
        offset = at.got + 4 * n + rng.randrange(4)
        return set_byte(data, offset, data[offset] ^ rng.randrange(1, 256)), offset
    return damage


def damage_data(rng, data, at):
    offset = rng.randrange(at.got_end, at.file_end)
    return set_byte(data, offset, data[offset] ^ rng.randrange(1, 256)), offset


def cut(k, of):
    def damage(rng, data, at):
        span = (at.file_end - at.stream) // of
        offset = at.stream + k * span + rng.randrange(span)
        return data[:offset], offset
    return damage


GOT_WORDS = 10
CUTS = 8
CAMPAIGN = ([(f"stream-{i}", "stream", damage_stream) for i in range(8)] +
            [(f"size-byte{n}-{i}", f"size word byte {n}", damage_size_byte(n))
             for n in range(4) for i in range(3)] +
            [(f"got-word{n}", "offset-table word", damage_got_word(n)) for n in range(GOT_WORDS)] +
            [(f"data-{i}", "data section after the table", damage_data) for i in range(4)] +
            [(f"cut-{k}", "truncation", cut(k, CUTS)) for k in range(CUTS)])


def expected_outcomes(kind, offset, at):
    """What a damage of this class may end in."""
    if kind == "stream":
        return DECODER_MESSAGES
    if kind.startswith("size word"):
        return {INTACT, SIZE_CORRUPT, COVERS_TREE, NO_ROOM} | DECODER_MESSAGES
    if kind == "offset-table word":
        return {GOT_CORRUPT}
    if kind == "truncation":
        return {GOT_CORRUPT} if offset < at.got_end else {INTACT}
    return {INTACT}  # the boot-loader road reads nothing there


@pytest.mark.parametrize("name,kind,damage", CAMPAIGN, ids=[c[0] for c in CAMPAIGN])
def test_campaign(tmp_path, image, record_property, name, kind, damage):
    at = layout(image)
    assert (at.got_end - at.got) // 4 == GOT_WORDS
    rng = random.Random(f"{SEED}-{name}")
    data, offset = damage(rng, bytearray(image.path.read_bytes()), at)
    result = outcome(boot_kernel(damaged(tmp_path, data)))
    record_property("campaign", f"{kind}|{offset:#x}|{result}")
    assert result in expected_outcomes(kind, offset, at), (hex(offset), result)


# --- One named case per class ----------------------------------------------------------------

def got_word_of(image, symbol):
    """The offset of the table word that holds `symbol`'s link-time address."""
    at = layout(image)
    for offset in range(at.got, at.got_end, 4):
        if image.word(offset) == image.symbols[symbol]:
            return offset
    raise AssertionError(symbol + " has no table word")


def size_word(data, at, value):
    struct.pack_into("<I", data, at.size_word, value)
    return data


NAMED = [
    ("stream magic byte", lambda image, d, at: set_byte(d, at.stream, d[at.stream] ^ 1),
     "Input is not in the XZ format (wrong magic bytes)"),
    ("size word top byte 0xff", lambda image, d, at: set_byte(d, at.size_word + 3, 0xff),
     SIZE_CORRUPT),
    ("size word past RAM's end", lambda image, d, at: size_word(d, at, 0x50000000 - KERNEL + 1),
     SIZE_CORRUPT),
    ("size word over the tree", lambda image, d, at: size_word(d, at, 0x0f000000), COVERS_TREE),
    ("size word too small", lambda image, d, at: size_word(d, at, 0x1000),
     "XZ-compressed data is corrupt"),
    ("size word larger, inside RAM", lambda image, d, at: size_word(d, at, 0x00400000), INTACT),
    ("table word of the halt", lambda image, d, at: set_byte(
        d, got_word_of(image, "halt_with_message"), d[got_word_of(image, "halt_with_message")] ^ 4),
     GOT_CORRUPT),
    ("table word of heap_cursor aimed at the code", lambda image, d, at: struct.pack_into(
        "<I", d, got_word_of(image, "heap_cursor"), image.symbols["unpack_kernel_image"]) or d,
     GOT_CORRUPT),
    ("cut at the size word", lambda image, d, at: d[:at.size_word], GOT_CORRUPT),
    ("cut in the table", lambda image, d, at: d[:at.got + 6], GOT_CORRUPT),
    ("cut after the table", lambda image, d, at: d[:at.got_end], INTACT),
    ("data byte after the table", lambda image, d, at: set_byte(d, at.got_end, 0x5a), INTACT),
]


@pytest.mark.parametrize("damage,expected", [c[1:] for c in NAMED], ids=[c[0] for c in NAMED])
def test_named_damage(tmp_path, image, damage, expected):
    data = damage(image, bytearray(image.path.read_bytes()), layout(image))
    assert outcome(boot_kernel(damaged(tmp_path, data))) == expected


def test_copy_that_does_not_fit_halts(tmp_path, image):
    """No tree (r2 = 0): the reach is the 256 MiB window. A size word that lets the kernel end
    just inside it leaves no room for the moved copy above."""
    data = size_word(bytearray(image.path.read_bytes()), layout(image), 0x50000000 - KERNEL - 0x100)
    path = damaged(tmp_path, data)
    args = shim_args(tmp_path, RAM, types.SimpleNamespace(path=path), RAM + 0x10000, r1=7, r2=0)
    run = run_qemu(["-M", "virt", "-cpu", "cortex-a15", "-m", "512"] + args,
                   until=HALT_MARK)
    assert outcome(run) == NO_ROOM


# --- Large kernels and the tree QEMU places at half of RAM ---------------------------------

BIG = 7 << 20


@pytest.fixture(scope="module")
def big_image():
    return build_image(probe_kernel(BIG), "uart-big", debug_uart=UART)


def test_moved_copy_goes_above_the_tree(big_image):
    """-m 16 puts the tree at 8 MiB, where the copy above a 7 MiB kernel would lie."""
    image_end = KERNEL + BIG + big_image.path.stat().st_size
    assert KERNEL + BIG < RAM + (8 << 20) < image_end, "the copy must reach the tree"
    run = boot_kernel(big_image.path, memory=16)
    assert outcome(run) == INTACT
    assert run.value("r2") == RAM + (8 << 20)
    assert run.report["memory.memory@40000000.reg"] == "0x00000000,0x40000000,0x00000000,0x01000000"
    assert run.report["chosen.stdout-path"] == "/pl011@9000000", "the tree reached the kernel whole"


def test_kernel_over_the_tree_halts(big_image):
    """-m 8 puts the tree at 4 MiB, inside the 7 MiB kernel's extent."""
    assert outcome(boot_kernel(big_image.path, memory=8)) == COVERS_TREE
