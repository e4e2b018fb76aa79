#!/usr/bin/python3
"""Stored size of integer datasets through the HDF5 filter plugin, against
HDF5's own shuffle + deflate and against numcodecs' Delta + Shuffle + Zstd at
the plugin's level, on monotone and noisy int16, int32 and int64 series.

    cmake --build build/release --target vesk_h5filter
    HDF5_PLUGIN_PATH=build/release/hdf5/plugin /usr/bin/python3 bench/hdf5_sizes.py \\
        [--mib 32] [--chunk-kib 1024] [--level 3] [--runs 3]

Every pipeline stores the same chunks (--chunk-kib of values each). HDF5
pipelines are written to and read back from a file through h5py, and the
size is the sum of the stored chunks; numcodecs encodes the same chunks in
memory. Each read is compared with the series. Times are medians over the
runs, the pipelines alternating within each run: read them as ratios taken
in the same run, not as absolute speeds. Prints a Markdown table
(docs/PERFORMANCE.md, "HDF5 filter plugin").
"""
import argparse
import os
import statistics
import tempfile
import time

import h5py
import numcodecs
import numpy as np

FILTER_ID = 38375  # hdf5/include/vesk_h5filter.h


def series(dtype, kind, count):
    """Monotone: a wrapping 16-bit counter rising by 0 to 2, a 32-bit event
    count rising by 0 to 99, nanosecond times from 1.7e18 rising by 0 to 999.
    Noisy: a slow wave around zero (amplitude 3000, 1e6, 1e9) plus Gaussian
    noise of sigma 40."""
    rng = np.random.default_rng(1)
    bits = np.iinfo(dtype).bits
    if kind == "monotone":
        start, top = {16: (0, 3), 32: (0, 100), 64: (1_700_000_000_000_000_000, 1000)}[bits]
        return (start + np.cumsum(rng.integers(0, top, size=count))).astype(dtype)
    amplitude = {16: 3000, 32: 1e6, 64: 1e9}[bits]
    wave = np.sin(np.arange(count) / 300.0) * amplitude
    return (wave + rng.normal(0, 40, size=count)).astype(dtype)


def hdf5_pipelines(level):
    return {
        "shuffle+deflate 4": dict(shuffle=True, compression="gzip", compression_opts=4),
        "shuffle+deflate 9": dict(shuffle=True, compression="gzip", compression_opts=9),
        f"vesk plugin {level}": dict(compression=FILTER_ID, compression_opts=(level,)),
    }


def run_hdf5(path, data, chunk, options):
    t0 = time.perf_counter()
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(chunk,), **options)
    t1 = time.perf_counter()
    with h5py.File(path, "r") as f:
        dset = f["x"]
        back = dset[()]
        size = sum(dset.id.get_chunk_info(i).size for i in range(dset.id.get_num_chunks()))
    t2 = time.perf_counter()
    if back.tobytes() != data.tobytes():
        raise SystemExit(f"{options}: read back differs")
    return size, t1 - t0, t2 - t1


def run_numcodecs(data, chunk, level):
    codecs = [numcodecs.Delta(data.dtype), numcodecs.Shuffle(data.dtype.itemsize),
              numcodecs.Zstd(level=level)]
    t0 = time.perf_counter()
    encoded = []
    for start in range(0, len(data), chunk):
        piece = data[start:start + chunk]
        for codec in codecs:
            piece = codec.encode(piece)
        encoded.append(piece)
    t1 = time.perf_counter()
    back = []
    for piece in encoded:
        for codec in reversed(codecs):
            piece = codec.decode(piece)
        back.append(np.frombuffer(piece, data.dtype))
    t2 = time.perf_counter()
    if np.concatenate(back).tobytes() != data.tobytes():
        raise SystemExit("numcodecs: decoded data differs")
    return sum(len(e) for e in encoded), t1 - t0, t2 - t1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=32)
    parser.add_argument("--chunk-kib", type=int, default=1024)
    parser.add_argument("--level", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not h5py.h5z.filter_avail(FILTER_ID):
        raise SystemExit("the vesk plugin is not on HDF5_PLUGIN_PATH")

    print("| series | pipeline | stored bytes | of input | write MB/s | read MB/s |")
    print("|---|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "bench.h5")
        for dtype in ["<i2", "<i4", "<i8"]:
            for kind in ["monotone", "noisy"]:
                data = series(dtype, kind, (args.mib << 20) // np.dtype(dtype).itemsize)
                chunk = (args.chunk_kib << 10) // data.dtype.itemsize
                runners = {name: (lambda o=options: run_hdf5(path, data, chunk, o))
                           for name, options in hdf5_pipelines(args.level).items()}
                runners[f"Delta+Shuffle+Zstd {args.level} (numcodecs)"] = (
                    lambda: run_numcodecs(data, chunk, args.level))
                results = {name: [] for name in runners}
                for _ in range(args.runs):
                    for name, runner in runners.items():
                        results[name].append(runner())
                label = f"int{data.dtype.itemsize * 8} {kind}"
                for name, runs in results.items():
                    size = runs[0][0]
                    write = statistics.median(r[1] for r in runs)
                    read = statistics.median(r[2] for r in runs)
                    mb = data.nbytes / 1e6
                    print(f"| {label} | {name} | {size:,} | {size / data.nbytes:.3f} "
                          f"| {mb / write:.0f} | {mb / read:.0f} |")


if __name__ == "__main__":
    main()
