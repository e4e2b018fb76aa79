"""`vesk.decompress` against `zstandard.decompress` on the first 8 MiB of a file.

Run with the interpreter of the venv that scripts/test_python.sh makes:

  build/python-venv/bin/python bench/py_decompress.py FILE [--runs 3] [--calls 15] [--parts]

Both inputs are packed once (vesk with threads=1, zstandard at level 3) and
checked to round-trip; then each run alternates the calls (the order
reverses each call) and prints medians of wall and of thread CPU time and
their ratios, with the load average. zstandard writes no content checksum
unless asked, where vesk's frames and the zstd tool's carry one: the CPU
ratio to a frame with one ("checked") is printed too. With --parts, the
pieces vesk's call is made of are timed beside them: Zstandard of the STX1
stream (a level-3 frame with a checksum) and the one-shot decoder.
"""

import argparse
import os
import statistics
import time

import vesk
import zstandard


def alternate(calls, runs, count):
    """For each run, the medians of wall and of thread CPU time of each call,
    {name: seconds} twice; the calls alternate, their order reversing each time."""
    for _ in range(runs):
        wall = {name: [] for name in calls}
        cpu = {name: [] for name in calls}
        order = list(calls)
        for i in range(count):
            for name in order if i % 2 == 0 else order[::-1]:
                start, start_cpu = time.perf_counter(), time.thread_time()
                calls[name]()
                wall[name].append(time.perf_counter() - start)
                cpu[name].append(time.thread_time() - start_cpu)
        yield ({name: statistics.median(v) for name, v in wall.items()},
               {name: statistics.median(v) for name, v in cpu.items()})


def report(run, w, c, vesk_name, zstd_name, parts):
    """One run's line: vesk against zstandard (and a frame with a checksum),
    then each part timed beside them."""
    print(f"run {run}: {vesk_name} {w['vesk'] * 1e3:.2f} ms (cpu {c['vesk'] * 1e3:.2f}), "
          f"{zstd_name} {w['zstandard'] * 1e3:.2f} ms (cpu {c['zstandard'] * 1e3:.2f}): "
          f"{w['vesk'] / w['zstandard']:.2f}x wall, {c['vesk'] / c['zstandard']:.2f}x cpu; "
          f"checked {c['checked'] * 1e3:.2f} ms cpu: {c['vesk'] / c['checked']:.2f}x; "
          f"load {os.getloadavg()[0]:.1f}")
    for name in parts:
        if name in c:
            print(f"  {name}: cpu {c[name] * 1e3:.2f} ms, {c[name] / c['zstandard']:.2f}x")


def arguments(doc):
    """The command line both scripts take, and the first 8 MiB of its file."""
    p = argparse.ArgumentParser(description=doc.split("\n")[0])
    p.add_argument("file")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--calls", type=int, default=15)
    p.add_argument("--parts", action="store_true", help="time the pieces of vesk's call too")
    args = p.parse_args()
    with open(args.file, "rb") as f:
        return args, f.read(8 << 20)


def main():
    args, data = arguments(__doc__)
    packed = vesk.compress(data, threads=1)
    frame = zstandard.ZstdCompressor(level=3).compress(data)
    checked = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(data)
    if any(d != data for d in (vesk.decompress(packed), zstandard.decompress(frame),
                               zstandard.decompress(checked))):
        raise SystemExit("py_decompress: a round trip differs")
    calls = {"vesk": lambda: vesk.decompress(packed), "zstandard": lambda: zstandard.decompress(frame),
             "checked": lambda: zstandard.decompress(checked)}
    if args.parts:
        stream = vesk.encode(data, sample_bytes=4 << 20)
        stream_frame = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(stream)
        calls["zstd of the stream"] = lambda: zstandard.decompress(stream_frame)
        calls["decode"] = lambda: vesk.decode(stream, len(data))
    for run, (w, c) in enumerate(alternate(calls, args.runs, args.calls)):
        report(run, w, c, "vesk.decompress", "zstandard.decompress",
               ("zstd of the stream", "decode"))


if __name__ == "__main__":
    main()
