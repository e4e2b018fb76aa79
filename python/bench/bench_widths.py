"""Integers of 2 and 8 bytes: DeltaTranspose(dtype) + Zstd against numcodecs'
Delta(dtype) + Shuffle(width) + Zstd and against Zstd alone, at the same level.

Run with the package installed (scripts/test_python.sh makes build/python-venv):
    build/python-venv/bin/python python/bench/bench_widths.py [--mib 64] [--runs 5]
Each pipeline encodes and decodes the series in chunks of 1 MiB, as Zarr
would; the pipelines alternate within each run, and the table shows the
medians. Prints a Markdown table (docs/PERFORMANCE.md, "Integers of 2 and 8
bytes").
"""
import argparse
import statistics
import time

import numcodecs
import numpy as np

from vesk.numcodecs import DeltaTranspose

CHUNK = 1 << 20


def series(dtype, kind, n):
    # Monotone: nanosecond times (8 bytes), a wrapping counter (2 bytes).
    # Noisy: a slow wave plus Gaussian noise, around zero for signed types.
    rng = np.random.default_rng(1)
    info = np.iinfo(dtype)
    if kind == "monotone":
        start = 1_700_000_000_000_000_000 if info.bits == 64 else 0
        steps = rng.integers(0, 1000 if info.bits == 64 else 3, size=n)
        return (start + np.cumsum(steps)).astype(dtype)
    wave = np.sin(np.arange(n) / 300.0) * (info.max / 8 if info.bits == 64 else 3000)
    return (wave + rng.normal(0, 40, size=n)).astype(dtype)


def pipelines(dtype, level):
    width = np.dtype(dtype).itemsize
    zstd = numcodecs.Zstd(level=level)
    return {
        "Zstd": [zstd],
        "Delta+Shuffle+Zstd": [numcodecs.Delta(dtype), numcodecs.Shuffle(width), zstd],
        "DeltaTranspose+Zstd": [DeltaTranspose(dtype=dtype), zstd],
    }


def run(codecs, chunks):
    t0 = time.perf_counter()
    encoded = []
    for chunk in chunks:
        data = chunk
        for codec in codecs:
            data = codec.encode(data)
        encoded.append(data)
    t1 = time.perf_counter()
    for data, chunk in zip(encoded, chunks):
        for codec in reversed(codecs):
            data = codec.decode(data)
        back = np.frombuffer(data, chunk.dtype) if not isinstance(data, np.ndarray) else data
        if back.tobytes() != chunk.tobytes():
            raise SystemExit("a pipeline did not give its input back")
    t2 = time.perf_counter()
    return sum(len(e) for e in encoded), t1 - t0, t2 - t1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", type=int, default=3)
    args = parser.parse_args()
    print(f"| series | pipeline | stored MB | of input | encode MB/s | decode MB/s |")
    print("|---|---|---:|---:|---:|---:|")
    for dtype in (np.int16, np.int64):
        for kind in ("monotone", "noisy"):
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
                print(f"| {np.dtype(dtype).name} {kind} | {name} | {size / 1e6:.2f} | "
                      f"{size / values.nbytes:.3f} | {mb / enc:.0f} | {mb / dec:.0f} |")


if __name__ == "__main__":
    main()
