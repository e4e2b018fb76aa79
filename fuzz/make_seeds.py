#!/usr/bin/env python3
"""Writes seed corpora for the fuzz targets: small valid STX1 streams (and a
few broken ones) wrapped in each target's parameter prefix, and small
containers of both versions for the container and capi targets.

usage: make_seeds.py OUT_DIR [TARGET...]
"""
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import container_bytes  # noqa: E402
from container_bytes import delta_transpose, zstd_frame  # noqa: E402

START = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"
WORD = START + b"0123456789"


def token(rng):
    length = rng.choice([3, 4, 5, 7, 12, 64])
    return bytes([rng.choice(START)]) + bytes(rng.choice(WORD) for _ in range(length - 1))


def valid_stream(rng, max_units=120):
    """Returns (stream, text) for a random valid stream."""
    entries = []
    for _ in range(rng.choice([0, 1, 2, 5, 30, 254])):
        t = token(rng)
        if t not in entries:
            entries.append(t)
    out = bytearray(b"STX1" + struct.pack(">H", len(entries)))
    for e in entries:
        out += bytes([len(e)]) + e
    text = bytearray()
    for _ in range(rng.randrange(0, max_units)):
        kind = rng.randrange(10)
        if kind < 3 and entries:
            k = rng.randrange(len(entries))
            out += bytes([0xFF, k])
            text += entries[k]
        elif kind == 3:
            out += b"\xff\xfe"
            text += b"\xff"
        else:
            b = rng.randrange(255)
            out.append(b)
            text.append(b)
    return bytes(out), bytes(text)


def text_sample(rng):
    words = [b"static", b"const", b"uint32_t", b"return", b"value", b"_field", b"x", b"id"]
    return b" ".join(rng.choice(words) for _ in range(rng.randrange(0, 200))) + bytes(
        rng.randrange(256) for _ in range(rng.randrange(0, 8)))


def container(rng):
    """A small container of version 2 (sometimes 1): text blocks transformed
    or not, or integer blocks."""
    ints = rng.random() < 0.3
    blocks = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        stream, text = valid_stream(rng)
        if ints:
            text = bytes(rng.randrange(4) for _ in range(rng.randrange(1, 200)))
            stream = delta_transpose(text)
        if not text:
            continue
        transformed = rng.random() < 0.6
        blocks.append((text, stream if transformed else text, transformed))
    if rng.random() < 0.2:
        text, stream, transformed = blocks[0] if blocks else (b"", b"", False)
        return container_bytes.v1_container(int(ints), transformed, text, stream)
    return container_bytes.container(
        int(ints), 1 << 20,
        [(int(transformed), text, len(stream), zstd_frame(stream)) for text, stream, transformed in blocks])


def h5chunk(rng, i):
    """A mode byte, then for odd modes a stored chunk of the HDF5 plugin
    (hdf5/chunk.hpp) whose frame holds any bytes (the planes of some values),
    for even ones the values themselves."""
    data = text_sample(rng)[: rng.randrange(0, 2000)]
    mode = rng.randrange(256)
    if i % 4 == 0:
        return bytes([mode & 0xFE]) + data
    width = rng.choice([2, 4, 8])
    variant = 2 if width == 8 else 1
    header = b"VKH" + bytes([1, width, variant, i % 3, 0]) + struct.pack("<I", len(data))
    return bytes([mode | 1]) + header + struct.pack("<I", zlib.crc32(header)) + zstd_frame(data)


def seeds_for(target, rng):
    for i in range(40):
        # Bodies long enough for the vector fast paths where they are fuzzed.
        stream, text = valid_stream(rng, 600 if target == "kernels" else 120)
        if i % 8 == 7:  # a broken variant
            stream = stream[: rng.randrange(len(stream) + 1)] + b"\xff"
        n = struct.pack(">H", len(text) & 0xFFFF)
        if target == "decode":
            yield n + stream
        elif target == "channels":
            yield n + bytes([i % 2]) + struct.pack(">H", rng.randrange(65536)) + stream
        elif target == "stream":
            yield n + bytes([0]) + bytes(rng.randrange(256) for _ in range(4)) + stream
        elif target == "zstd":
            mode = 2 if i % 4 else 0x81  # exact stream length; sometimes raw bytes
            yield n + bytes([mode]) + struct.pack(">H", rng.randrange(65536)) + stream
        elif target == "differential":
            yield n + bytes(rng.randrange(256) for _ in range(4)) + stream
        elif target == "encode":
            yield bytes([rng.randrange(256), rng.randrange(256), rng.randrange(256)]) + text_sample(rng)
        elif target == "kernels":
            cap_cut = rng.randrange(32768) * 2  # even: room for the whole text
            yield n + struct.pack(">H", cap_cut) + bytes(rng.randrange(256) for _ in range(4)) + stream
        elif target == "delta":
            yield bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
        elif target == "container":
            # Every fourth seed two or three containers one after another.
            members = 1 + (i % 4 == 3) * rng.randrange(1, 3)
            yield bytes([rng.randrange(256)]) + b"".join(container(rng) for _ in range(members))
        elif target == "capi":
            yield struct.pack(">H", rng.randrange(65536)) + container(rng)
        elif target == "h5chunk":
            yield h5chunk(rng, i)


def main():
    out_dir = sys.argv[1]
    targets = sys.argv[2:] or ["decode", "channels", "delta", "stream", "zstd", "differential", "encode",
                               "kernels", "container", "capi", "h5chunk"]
    rng = random.Random(20261215)
    for target in targets:
        folder = os.path.join(out_dir, target)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds_for(target, rng)):
            with open(os.path.join(folder, "seed_%03d" % i), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
