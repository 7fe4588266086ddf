"""Builds probe-kernel images for the system tests: the probe binary, padded to a chosen
size with words shaped like A32 code (so that it compresses like a kernel, not like zeros),
with its length, the addresses it should report and its CRC32 stamped into its header."""

import random
import struct
import zlib

HEADER_LENGTH, HEADER_CRC, HEADER_WATCH_COUNT, HEADER_WATCH = 0x08, 0x0c, 0x10, 0x14
MAX_WATCH = 8


def code_like_words(count, seed):
    """A32-shaped instruction words: a few instruction classes, mostly low registers,
    small immediates and branch offsets, as compiled code has."""
    rng = random.Random(seed)
    regs = [0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 12, 13, 14]
    out = bytearray()
    for _ in range(count):
        kind = rng.random()
        rd, rn, rm = rng.choice(regs), rng.choice(regs), rng.choice(regs)
        if kind < 0.30:
            op = rng.choice([0x4, 0x2, 0xd, 0xa, 0x0, 0xc, 0x1])  # add sub mov cmp and orr eor
            s = 1 if op == 0xa else 0
            if rng.random() < 0.5:
                word = 0xe2000000 | op << 21 | s << 20 | rn << 16 | rd << 12 | rng.choice([1, 2, 4, 8, 0xff, 0x10])
            else:
                word = 0xe0000000 | op << 21 | s << 20 | rn << 16 | rd << 12 | rng.choice([0, 0, 0x100, 0x080]) | rm
        elif kind < 0.60:
            load = rng.random() < 0.6
            word = (0xe5900000 if load else 0xe5800000) | rn << 16 | rd << 12 | rng.choice([0, 4, 8, 12, 16, 20, 24, 0x30])
        elif kind < 0.72:
            word = 0xeb000000 | (rng.randint(-0x800, 0x800) & 0xffffff)
        elif kind < 0.80:
            cond = rng.choice([0x0, 0x1, 0xa, 0xb, 0xc, 0xe])
            word = cond << 28 | 0x0a000000 | (rng.randint(-40, 40) & 0xffffff)
        elif kind < 0.88:
            word = 0xe92d4000 | rng.choice([0x10, 0x30, 0x70, 0xf0, 0x1f0]) if rng.random() < 0.5 else 0xe8bd8000 | rng.choice([0x10, 0x30, 0x70, 0xf0])
        elif kind < 0.94:
            word = 0xe3a00000 | rd << 12 | rng.randint(0, 255)
        else:
            word = rng.choice([0, 0, 0xffffffff, 0x00000001]) if rng.random() < 0.5 else rng.getrandbits(16)
        out += struct.pack("<I", word & 0xffffffff)
    return bytes(out)


def code_like_padding(length, seed):
    """`length` bytes of code-shaped data: runs copied from a 64 KiB vocabulary of A32-shaped
    words, a few words of each run changed, so that it repeats the way compiled code does."""
    rng = random.Random(seed)
    vocabulary = code_like_words(16384, seed)
    out = bytearray()
    while len(out) < length:
        start = rng.randrange(0, 16384 - 128) * 4
        run = bytearray(vocabulary[start:start + rng.randint(4, 32) * 4])
        for _ in range(1 + len(run) // 24):
            at = rng.randrange(0, len(run) // 4) * 4
            run[at:at + 2] = rng.getrandbits(16).to_bytes(2, "little")
        out += run
    return bytes(out[:length])


def make_probe(base, size=None, watch=(), seed=1, padding=None):
    """The probe image: `base` (the linked probe binary), padded to `size` bytes, or followed
    by the bytes of `padding` when given."""
    if len(watch) > MAX_WATCH:
        raise ValueError("at most %d watched addresses" % MAX_WATCH)
    image = bytearray(base)
    if padding is not None:
        image += padding
    elif size is not None:
        if size < len(image):
            raise ValueError("the probe itself is %d bytes" % len(image))
        pad = size - len(image)
        image += code_like_padding(pad, seed)
    struct.pack_into("<I", image, HEADER_LENGTH, len(image))
    struct.pack_into("<I", image, HEADER_WATCH_COUNT, len(watch))
    for i, address in enumerate(watch):
        struct.pack_into("<I", image, HEADER_WATCH + 4 * i, address)
    struct.pack_into("<I", image, HEADER_CRC, 0)
    struct.pack_into("<I", image, HEADER_CRC, zlib.crc32(bytes(image)) & 0xffffffff)
    return bytes(image)
