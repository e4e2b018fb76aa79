#!/usr/bin/python3
"""A range read against the whole file: 1 KiB at the end (and at the start)
of a container of repeated /usr/include headers, against unpacking all of it,
with the vesk command and with vesk.open(...).seek. Runs alternate; prints a
Markdown table of medians.

    /usr/bin/python3 bench/range_bench.py [--size MIB] [--runs N]

Environment: VESK (default build/release/tools/vesk), VESK_BENCH_DIR (default
build/range-bench) for the input and the container. The Python rows need the
package importable (scripts/test_python.sh's venv, or PYTHONPATH).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20


def make_input(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    headers = []
    for top, dirs, files in os.walk("/usr/include"):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".h"):
                with open(os.path.join(top, name), "rb") as f:
                    headers.append(f.read())
    corpus = b"".join(headers)
    with open(path, "wb") as out:
        left = size
        while left:
            piece = corpus[:left]
            out.write(piece)
            left -= len(piece)


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def python_range(container, offset, length):
    code = ("import sys, vesk\n"
            "with vesk.open(sys.argv[1]) as f:\n"
            "    f.seek(int(sys.argv[2]))\n"
            "    assert len(f.read(int(sys.argv[3]))) == int(sys.argv[3])\n")
    return [sys.executable, "-c", code, container, str(offset), str(length)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1024, help="MiB of text (default 1024)")
    parser.add_argument("--runs", type=int, default=5)
    opts = parser.parse_args()
    vesk = os.environ.get("VESK", os.path.join(ROOT, "build/release/tools/vesk"))
    bench_dir = os.environ.get("VESK_BENCH_DIR", os.path.join(ROOT, "build/range-bench"))
    os.makedirs(bench_dir, exist_ok=True)
    size = opts.size * MIB
    text = os.path.join(bench_dir, "headers")
    container = text + ".vesk"
    make_input(text, size)
    if not os.path.exists(container) or os.path.getmtime(container) < os.path.getmtime(text):
        subprocess.run([vesk, "-q", "-f", "-B", "32MiB", text, "-o", container], check=True)
    # The last block's text as a container of its own: one block's decode,
    # what a range in that block should cost.
    last_start = (size - 1) // (32 * MIB) * 32 * MIB
    last = os.path.join(bench_dir, "last-block")
    with open(text, "rb") as f:
        f.seek(last_start)
        last_text = f.read()
        tail = last_text[-1024:]
    with open(last, "wb") as out:
        out.write(last_text)
    subprocess.run([vesk, "-q", "-f", "-B", "32MiB", last, "-o", last + ".vesk"], check=True)
    got = subprocess.run([vesk, "-d", "--range", f"{size - 1024}:1K", "-c", container],
                         check=True, stdout=subprocess.PIPE).stdout
    assert got == tail, "the range differs from the original"

    rows = {
        "vesk -d --range END-1KiB:1K -c": [vesk, "-d", "--range", f"{size - 1024}:1K", "-c",
                                          container],
        "vesk -d --range 0:1K -c": [vesk, "-d", "--range", "0:1K", "-c", container],
        "vesk -d --range LAST-BLOCK -c (32 MiB out)": [
            vesk, "-d", "--range", f"{last_start}", "-c", container],
        "vesk -l (the index alone: start-up and the index)": [vesk, "-l", container],
        "vesk -d -T1 -c, the last block alone as its own container": [
            vesk, "-d", "-T1", "-c", last + ".vesk"],
        "vesk -d -T1 -c (whole file)": [vesk, "-d", "-T1", "-c", container],
        "vesk -d -c (whole file)": [vesk, "-d", "-c", container],
    }
    try:
        subprocess.run([sys.executable, "-c", "import vesk"], check=True,
                       stderr=subprocess.DEVNULL)
        rows["python: seek(END-1KiB), read(1024)"] = python_range(container, size - 1024, 1024)
        rows["python: import vesk only"] = [sys.executable, "-c", "import vesk"]
    except subprocess.CalledProcessError:
        print("(vesk not importable: no Python rows)", file=sys.stderr)
    times = {name: [] for name in rows}
    for args in rows.values():
        timed(args)  # warm-up, and the container into the page cache
    for _ in range(opts.runs):
        for name, args in rows.items():
            times[name].append(timed(args))
    blocks = (size + 32 * MIB - 1) // (32 * MIB)
    print(f"{opts.size} MiB of /usr/include headers repeated, {blocks} blocks of 32 MiB, "
          f"container {os.path.getsize(container)} bytes; medians of {opts.runs} runs, "
          f"load average {os.getloadavg()[0]:.1f}\n")
    print("| what | wall (ms) | min (ms) |")
    print("|---|---:|---:|")
    for name, values in times.items():
        print(f"| {name} | {statistics.median(values) * 1e3:.1f} | {min(values) * 1e3:.1f} |")


if __name__ == "__main__":
    main()
