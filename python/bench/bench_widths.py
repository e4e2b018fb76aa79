"""Integers of 2 and 8 bytes: DeltaTranspose(dtype) + Zstd against numcodecs'
Delta(dtype) + Shuffle(width) + Zstd and against Zstd alone, at the same level.

Run with the package installed (scripts/test_python.sh makes build/python-venv):
    build/python-venv/bin/python python/bench/bench_widths.py [--mib 64] [--runs 5]
Each pipeline encodes and decodes the series in chunks of 1 MiB, as Zarr would
(each chunk encoded, decoded and dropped before the next); the pipelines
alternate within each run, and the table shows the medians. Prints a Markdown
table (docs/PERFORMANCE.md, "Integers of 2 and 8 bytes"); the filters alone
(no Zstandard) are timed as well. With --vesk PATH, a second table: the
command on the whole series, `vesk --ints=W` against `vesk --ints` (4-byte
words), `zstd -T0` and numcodecs' Delta+Shuffle+Zstd in this process on chunks
of the command's block size (32 MiB), at the same level: wall time of packing
a file and unpacking it, each from a file to a file, the process started each
time, and the CPU time (user and system) each took.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

import numcodecs
import numpy as np

from vesk.numcodecs import DeltaTranspose

CHUNK = 1 << 20


def series(dtype, kind, n):
    # Monotone: nanosecond times (8 bytes), a wrapping counter (2 bytes).
    # Noisy: a slow wave plus Gaussian noise, around zero.
    rng = np.random.default_rng(1)
    info = np.iinfo(dtype)
    if kind == "monotone":
        start = 1_700_000_000_000_000_000 if info.bits == 64 else 0
        steps = rng.integers(0, 1000 if info.bits == 64 else 3, size=n)
        return (start + np.cumsum(steps)).astype(dtype)
    # "wide": a wave over most of the range, whose differences are as wide as
    # the values.
    amplitude = {"noisy": 3000 if info.bits == 16 else 1e9, "wide": info.max / 8}[kind]
    wave = np.sin(np.arange(n) / 300.0) * amplitude
    return (wave + rng.normal(0, 40, size=n)).astype(dtype)


def pipelines(dtype, level):
    width = np.dtype(dtype).itemsize
    zstd = numcodecs.Zstd(level=level)
    return {
        "Zstd": [zstd],
        "Delta+Shuffle+Zstd": [numcodecs.Delta(dtype), numcodecs.Shuffle(width), zstd],
        "DeltaTranspose+Zstd": [DeltaTranspose(dtype=dtype), zstd],
        "Delta+Shuffle alone": [numcodecs.Delta(dtype), numcodecs.Shuffle(width)],
        "DeltaTranspose alone": [DeltaTranspose(dtype=dtype)],
    }


def run(codecs, chunks):
    # Each chunk encoded, decoded and dropped before the next, as a Zarr
    # writer and reader would, so that no pipeline pays for holding all of
    # its output in fresh memory.
    # Returns (bytes, encode s, decode s, encode CPU s, decode CPU s).
    size = 0
    times = [0.0] * 4
    for chunk in chunks:
        t0, c0 = time.perf_counter(), time.process_time()
        data = chunk
        for codec in codecs:
            data = codec.encode(data)
        t1, c1 = time.perf_counter(), time.process_time()
        size += len(data)
        for codec in reversed(codecs):
            data = codec.decode(data)
        t2, c2 = time.perf_counter(), time.process_time()
        back = np.frombuffer(data, chunk.dtype) if not isinstance(data, np.ndarray) else data
        if back.tobytes() != chunk.tobytes():
            raise SystemExit("a pipeline did not give its input back")
        for i, spent in enumerate((t1 - t0, t2 - t1, c1 - c0, c2 - c1)):
            times[i] += spent
    return (size, *times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", type=int, default=3)
    parser.add_argument("--vesk", help="the vesk command, for the second table")
    args = parser.parse_args()
    if args.vesk:
        return tool_table(args)
    print("| series | pipeline | stored bytes | of input | encode MB/s | decode MB/s |")
    print("|---|---|---:|---:|---:|---:|")
    for dtype in (np.int16, np.int64):
        for kind in ("monotone", "noisy", "wide"):
            values = series(dtype, kind, (args.mib << 20) // np.dtype(dtype).itemsize)
            per_chunk = CHUNK // values.itemsize
            chunks = [values[i:i + per_chunk] for i in range(0, len(values), per_chunk)]
            found = {}
            for _ in range(args.runs):
                for name, codecs in pipelines(dtype, args.level).items():
                    found.setdefault(name, []).append(run(codecs, chunks))
            mb = values.nbytes / 1e6
            for name, results in found.items():
                size = results[0][0]
                enc = statistics.median(r[1] for r in results)
                dec = statistics.median(r[2] for r in results)
                print(f"| {np.dtype(dtype).name} {kind} | {name} | {size:,} | "
                      f"{size / values.nbytes:.3f} | {mb / enc:.0f} | {mb / dec:.0f} |")


def numcodecs_whole(dtype, level, values):
    # Delta+Shuffle+Zstd on chunks of the command's block size, in process:
    # (bytes, encode s, encode CPU s, decode s, decode CPU s).
    codecs = pipelines(dtype, level)["Delta+Shuffle+Zstd"]
    per_chunk = (32 << 20) // values.itemsize
    chunks = [values[i:i + per_chunk] for i in range(0, len(values), per_chunk)]
    size, encoding, decoding, encoding_cpu, decoding_cpu = run(codecs, chunks)
    return size, encoding, encoding_cpu, decoding, decoding_cpu


def timed(command, source, target):
    # Wall and CPU (user + system) time of one process reading a file and
    # writing a file, as a user runs it (not through this process's pipes).
    # On a shared machine the CPU time moves far less than the wall time.
    with open(source, "rb") as stdin, open(target, "wb") as stdout:
        t0 = time.perf_counter()
        process = subprocess.Popen(command, stdin=stdin, stdout=stdout)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{command} failed")
    return wall, usage.ru_utime + usage.ru_stime


def tool_table(args):
    print("| series | command | packed bytes | of input | pack s | unpack s | pack CPU s | "
          "unpack CPU s |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        plain, packed, back = (os.path.join(tmp, name) for name in ("in", "packed", "back"))
        for dtype in (np.int16, np.int64):
            width = np.dtype(dtype).itemsize
            for kind in ("monotone", "noisy"):
                values = series(dtype, kind, (args.mib << 20) // width)
                data = values.tobytes()
                with open(plain, "wb") as f:
                    f.write(data)
                level = f"-{args.level}"
                commands = {
                    f"vesk --ints={width}": ([args.vesk, level, f"--ints={width}", "-c"],
                                             [args.vesk, "-d", "-c"]),
                    "vesk --ints": ([args.vesk, level, "--ints", "-c"], [args.vesk, "-d", "-c"]),
                    "zstd -T0": (["zstd", "-q", level, "-T0", "-c"], ["zstd", "-q", "-d", "-c"]),
                }
                found = {}
                for _ in range(args.runs):
                    for name, (pack, unpack) in commands.items():
                        pack_s = timed(pack, plain, packed)
                        unpack_s = timed(unpack, packed, back)
                        with open(back, "rb") as f:
                            if f.read() != data:
                                raise SystemExit(f"{name} did not give its input back")
                        found.setdefault(name, []).append(
                            (os.path.getsize(packed), *pack_s, *unpack_s))
                    found.setdefault("Delta+Shuffle+Zstd (numcodecs)", []).append(
                        numcodecs_whole(dtype, args.level, values))
                for name, results in found.items():
                    wall_pack, cpu_pack, wall_unpack, cpu_unpack = (
                        statistics.median(r[i] for r in results) for i in (1, 2, 3, 4))
                    print(f"| {np.dtype(dtype).name} {kind} | `{name}` | {results[0][0]:,} | "
                          f"{results[0][0] / len(data):.3f} | {wall_pack:.2f} | "
                          f"{wall_unpack:.2f} | {cpu_pack:.2f} | {cpu_unpack:.2f} |")


if __name__ == "__main__":
    main()
