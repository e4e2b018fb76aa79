#!/usr/bin/env python3
"""Writes seed corpora for the fuzz targets: small valid STX1 streams (and a
few broken ones) wrapped in each target's parameter prefix.

usage: make_seeds.py OUT_DIR [TARGET...]
"""
import os
import random
import struct
import sys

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


def main():
    out_dir = sys.argv[1]
    targets = sys.argv[2:] or ["decode", "channels", "delta", "stream", "zstd", "differential", "encode",
                               "kernels"]
    rng = random.Random(20261215)
    for target in targets:
        folder = os.path.join(out_dir, target)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds_for(target, rng)):
            with open(os.path.join(folder, "seed_%03d" % i), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
