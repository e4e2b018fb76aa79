"""`vesk.compress` against `zstandard` at level 3 on the first 8 MiB of a file.

Run with the interpreter of the venv that scripts/test_python.sh makes:

  build/python-venv/bin/python bench/py_compress.py FILE [--runs 3] [--calls 15] [--parts]

vesk runs with threads=1 and its defaults (level 3, the tool's sample), and
zstandard's ZstdCompressor(level=3) in one thread, without and with a content
checksum (vesk's frames carry one, as the zstd tool's do). Both outputs are
checked to round-trip; then each run alternates the calls (the order reverses
each call) and prints medians of wall and of thread CPU time, their ratios,
the sizes and the load average. With --parts, the pieces vesk's call is made
of are timed beside them: the encoder alone and Zstandard of its stream.
"""

import vesk
import zstandard

from py_decompress import alternate, arguments, report


def main():
    args, data = arguments(__doc__)
    plain = zstandard.ZstdCompressor(level=3)
    checked = zstandard.ZstdCompressor(level=3, write_checksum=True)
    packed = vesk.compress(data, threads=1)
    frame = plain.compress(data)
    if vesk.decompress(packed) != data or zstandard.decompress(frame) != data:
        raise SystemExit("py_compress: a round trip differs")
    calls = {"vesk": lambda: vesk.compress(data, threads=1), "zstandard": lambda: plain.compress(data),
             "checked": lambda: checked.compress(data)}
    if args.parts:
        stream = vesk.encode(data, sample_bytes=4 << 20)
        calls["encode"] = lambda: vesk.encode(data, sample_bytes=4 << 20)
        calls["zstd of the stream"] = lambda: checked.compress(stream)
    print(f"sizes: vesk {len(packed)}, zstandard {len(frame)} ({len(packed) / len(frame):.3f})")
    for run, (w, c) in enumerate(alternate(calls, args.runs, args.calls)):
        report(run, w, c, "vesk.compress", "zstandard", ("encode", "zstd of the stream"))


if __name__ == "__main__":
    main()
