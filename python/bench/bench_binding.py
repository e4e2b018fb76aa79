"""What the Python binding costs on top of the C library, and how threads scale.

For encode, decode and delta_transpose on 1 KiB and 8 MiB inputs it times
- the bare C call in a C loop, with one output buffer made beforehand
  (vesk._vesk._c_call_seconds: the same compiled library as the binding),
- the binding from a Python loop, returning a new bytes object each call,
- the binding from a Python loop writing into one out= buffer,
interleaved within each repetition so a busy machine slows all alike, and
reports medians. Then it runs each operation on 8 MiB in one thread and in
two threads at once and reports the speed-up (2.0 is perfect scaling).

Targets: on 1 KiB, under 2 us added per call; on 8 MiB, at least 0.95 of the
C library's throughput; two threads close to 2x one thread.

usage: python3 bench_binding.py [--repeats N] [--markdown]
"""

import argparse
import os
import random
import resource
import statistics
import threading
import time

import vesk
from vesk import _vesk


def make_text(size: int, seed: int = 3) -> bytes:
    # Source-like text: recurring identifiers among punctuation.
    rng = random.Random(seed)
    names = [f"{rng.choice(['list', 'node', 'value', 'buffer'])}_{i}" for i in range(400)]
    lines = []
    total = 0
    while total < size:
        a, b, c = rng.choices(names, k=3)
        line = f"static int {a}(struct {b} *self, const char *{c}, size_t n);\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def make_ints(size: int, seed: int = 4) -> bytes:
    rng = random.Random(seed)
    value = 0
    words = bytearray()
    for _ in range(size // 4):
        value = (value + rng.randrange(100)) & 0xFFFFFFFF
        words += value.to_bytes(4, "little")
    return bytes(words)


def calls_for(seconds: float, one_call) -> int:
    """How many calls take about `seconds`."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            one_call()
        took = time.perf_counter() - start
        if took > seconds / 10:
            return max(1, int(n * seconds / took))
        n *= 4


def python_seconds(function, n: int) -> float:
    start = time.perf_counter()
    for _ in range(n):
        function()
    return time.perf_counter() - start


def faults_per_call(function, n: int) -> float:
    """Minor page faults per call: memory the allocator gave back and took again."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(n):
        function()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / n


def cases(size: int):
    text = make_text(size)
    stream = vesk.encode(text)
    ints = make_ints(size)
    out_stream = bytearray(2 * size + 6)
    out_text = bytearray(size)
    return [
        ("encode", text, 0, lambda: vesk.encode(text),
         lambda: vesk.encode(text, out=out_stream)),
        ("decode", stream, len(text), lambda: vesk.decode(stream, len(text)),
         lambda: vesk.decode(stream, len(text), out=out_text)),
        ("delta_transpose", ints, 0, lambda: vesk.delta_transpose(ints),
         lambda: vesk.delta_transpose(ints, out=out_text)),
    ]


def overhead(repeats: int):
    rows = []
    for size in (1024, 8 << 20):
        for name, data, text_len, call, call_out in cases(size):
            n = calls_for(0.2, call)
            c, py, py_out = [], [], []
            for _ in range(repeats):
                c.append(_vesk._c_call_seconds(name, data, text_len, n) / n)
                py.append(python_seconds(call, n) / n)
                py_out.append(python_seconds(call_out, n) / n)
            rows.append((name, size, statistics.median(c), statistics.median(py),
                         statistics.median(py_out), faults_per_call(call, n)))
    return rows


def in_threads(count: int, work) -> float:
    """Seconds for `count` threads each running work() at once."""
    threads = [threading.Thread(target=work) for _ in range(count)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def scaling(repeats: int):
    # One thread runs in a worker too, so both cases allocate from thread
    # arenas alike.
    rows = []
    for name, _data, _len, call, _call_out in cases(8 << 20):
        n = calls_for(0.3, call)

        def run():
            for _ in range(n):
                call()

        one, two = [], []
        for _ in range(repeats):
            one.append(in_threads(1, run))
            two.append(in_threads(2, run))
        rows.append((name, 2 * statistics.median(one) / statistics.median(two)))
    return rows


def size_name(size: int) -> str:
    return f"{size // 1024} KiB" if size < 1 << 20 else f"{size >> 20} MiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()

    load = os.getloadavg()[0]
    rows = overhead(args.repeats)
    scale = scaling(args.repeats)

    head = ["operation", "size", "C call", "binding", "binding, out=", "added per call",
            "C / binding", "page faults per call"]
    lines = []
    for name, size, c, py, py_out, faults in rows:
        lines.append([name, size_name(size), f"{c * 1e6:.2f} us", f"{py * 1e6:.2f} us",
                      f"{py_out * 1e6:.2f} us", f"{(py - c) * 1e6:+.2f} us",
                      f"{c / py:.3f} ({c / py_out:.3f} out=)", f"{faults:.0f}"])
    if args.markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for line in lines:
            print("| " + " | ".join(line) + " |")
        print()
        print("| operation on 8 MiB | two threads / one thread |")
        print("|---|---|")
        for name, speedup in scale:
            print(f"| {name} | {speedup:.2f}x |")
    else:
        widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
        print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
        for line in lines:
            print("  ".join(v.ljust(w) for v, w in zip(line, widths)))
        print()
        for name, speedup in scale:
            print(f"two threads / one thread, {name} 8 MiB: {speedup:.2f}x")
    print(f"\nload average at start: {load:.2f}, medians of {args.repeats} repetitions")


if __name__ == "__main__":
    main()
