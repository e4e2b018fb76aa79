#!/usr/bin/python3
"""The vesk tool against zstd as a user runs them, on inputs no one here wrote.

Text: tars of /usr/include and /usr/lib/python3 made reproducibly and cut to
--size MiB (or to what exists), packed at levels 1, 3, 6, 9 and 19 (19 on the
first --slice19 MiB) by `vesk -L -c` and `zstd -L -T0 -c`, and unpacked by
`vesk -d -c` and `zstd -d -c`. Integers: 64 MiB of int32 readings (a seeded
random walk with noise) through `vesk --ints`, `zstd -T0` and numcodecs'
Delta + Shuffle + Zstd at the same level (numcodecs runs in this process,
one thread).

Every command runs --runs times, vesk and zstd alternating (the one that goes
first swaps each run), and the median wall time is kept; peak RSS comes from
wait4. Packed output goes to a file under --work (the unpacked input is
compared once, untimed), unpacked output to /dev/null. The load average is
recorded beside every input because the machine may be shared.

Writes a JSON of every run, a Markdown table and a PNG of size against time
(pack and unpack panels, one marker per level). Use Debian's /usr/bin/python3
(numpy, numcodecs, matplotlib).

  bench/compare_zstd.py [--vesk PATH] [--runs N] [--size MIB] [--quick]
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MIB = 1 << 20


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(argv, stdin_path, stdout_path, rss_file):
    """Wall seconds and peak RSS (KiB) of one command. The RSS comes from
    /usr/bin/time: a child forked from this process would report this
    process's size as its peak."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + argv,
                              stdin=fin, stdout=fout, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"compare_zstd: {' '.join(argv)} failed ({proc.returncode}): "
                 f"{proc.stderr.decode()}")
    return wall, int(Path(rss_file).read_text().split()[-1])


def digest(path_or_argv, stdin_path=None):
    h = hashlib.sha256()
    if stdin_path is None:
        with open(path_or_argv, "rb") as f:
            for chunk in iter(lambda: f.read(MIB), b""):
                h.update(chunk)
        return h.hexdigest()
    with open(stdin_path, "rb") as fin:
        proc = subprocess.Popen(path_or_argv, stdin=fin, stdout=subprocess.PIPE)
        for chunk in iter(lambda: proc.stdout.read(MIB), b""):
            h.update(chunk)
        if proc.wait() != 0:
            sys.exit(f"compare_zstd: {' '.join(path_or_argv)} failed")
    return h.hexdigest()


def make_tar(source, path, size):
    """A tar of /SOURCE with fixed order, times and owners, cut to SIZE bytes."""
    if path.exists() and path.stat().st_size > 0:
        return
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as out:
        tar = subprocess.Popen(
            ["tar", "-c", "--sort=name", "--mtime=@0", "--owner=0", "--group=0",
             "--numeric-owner", "-C", "/", source],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        left = size
        while left > 0:
            chunk = tar.stdout.read(min(left, 4 * MIB))
            if not chunk:
                break
            out.write(chunk)
            left -= len(chunk)
        tar.kill()
        tar.wait()
    tmp.rename(path)


def make_slice(src, path, size):
    if path.exists() and path.stat().st_size == min(size, src.stat().st_size):
        return
    with open(src, "rb") as fin, open(path, "wb") as fout:
        fout.write(fin.read(size))


def make_ints(path, size):
    """Monotone readings with noise: a random walk of small positive steps."""
    import numpy as np

    if path.exists() and path.stat().st_size == size:
        return
    rng = np.random.default_rng(20240611)
    n = size // 4
    steps = rng.integers(0, 8, n, dtype=np.int64)
    noise = rng.normal(0, 3, n).round().astype(np.int64)
    values = 1_000_000 + np.cumsum(steps) + noise
    values.astype("<i4").tofile(path)


def timed_pair(commands, runs, rss_file):
    """commands: {tool: (argv, stdin, stdout)}; runs them alternating."""
    walls = {t: [] for t in commands}
    rss = {t: 0 for t in commands}
    order = list(commands)
    for i in range(runs):
        for tool in order if i % 2 == 0 else order[::-1]:
            argv, fin, fout = commands[tool]
            wall, peak = run(argv, fin, fout, rss_file)
            walls[tool].append(wall)
            rss[tool] = max(rss[tool], peak)
    return walls, rss


def measure(args, name, level, src, sha, work, flags=()):
    """Pack and unpack SRC with both tools: one row per tool."""
    packed = {"vesk": work / f"{name}-{level}.vesk", "zstd": work / f"{name}-{level}.zst"}
    load_before = load()
    pack_walls, pack_rss = timed_pair({
        "vesk": ([args.vesk, *flags, f"-{level}", "-c"], src, packed["vesk"]),
        "zstd": (["zstd", "-q", f"-{level}", "-T0", "-c"], src, packed["zstd"]),
    }, args.runs, work / "rss")
    if digest([args.vesk, "-d", "-c"], packed["vesk"]) != sha:
        sys.exit(f"compare_zstd: vesk -d of {packed['vesk']} differs from the input")
    unpack_walls, unpack_rss = timed_pair({
        "vesk": ([args.vesk, "-d", "-c"], packed["vesk"], "/dev/null"),
        "zstd": (["zstd", "-q", "-d", "-c"], packed["zstd"], "/dev/null"),
    }, args.runs, work / "rss")
    rows = []
    for tool in ("vesk", "zstd"):
        rows.append({
            "input": name, "level": level, "tool": tool, "in_bytes": src.stat().st_size,
            "out_bytes": packed[tool].stat().st_size,
            "pack_s": statistics.median(pack_walls[tool]), "pack_runs": pack_walls[tool],
            "pack_rss_kib": pack_rss[tool],
            "unpack_s": statistics.median(unpack_walls[tool]),
            "unpack_runs": unpack_walls[tool], "unpack_rss_kib": unpack_rss[tool],
            "load": f"{load_before} -> {load()}",
        })
        packed[tool].unlink()
    return rows


def bench_text(args, name, path, levels, work):
    rows = []
    data_sha = {}
    for level in levels:
        src = path
        if level >= 19:
            src = work / f"{name}-{args.slice19}M.tar"
            make_slice(path, src, args.slice19 * MIB)
        if src not in data_sha:
            data_sha[src] = digest(src)
        rows += measure(args, name, level, src, data_sha[src], work)
        v, z = rows[-2], rows[-1]
        print(f"{name} -{level}: size {v['out_bytes'] / z['out_bytes']:.3f}  pack "
              f"{v['pack_s']:.2f}/{z['pack_s']:.2f}s  unpack {v['unpack_s']:.2f}/"
              f"{z['unpack_s']:.2f}s  load {v['load']}", flush=True)
    return rows


NUMCODECS = r"""
import sys, time, numpy as np, numcodecs
src, level, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = np.fromfile(src, dtype="<i4")
filters = [numcodecs.Delta(dtype="<i4"), numcodecs.Shuffle(elementsize=4)]
zstd = numcodecs.Zstd(level=level)
def enc(a):
    for f in filters:
        a = f.encode(a)
    return zstd.encode(a)
def dec(b):
    b = zstd.decode(b)
    for f in reversed(filters):
        b = f.decode(b)
    return np.frombuffer(b, dtype="<i4") if not isinstance(b, np.ndarray) else b
packs, unpacks = [], []
for _ in range(runs):
    t = time.perf_counter(); out = enc(data); packs.append(time.perf_counter() - t)
    t = time.perf_counter(); back = dec(out); unpacks.append(time.perf_counter() - t)
assert np.array_equal(np.asarray(back).view("<i4"), data)
print(len(out), ",".join(map(str, packs)), ",".join(map(str, unpacks)))
"""


def bench_ints(args, path, levels, work):
    rows = []
    in_bytes = path.stat().st_size
    data_sha = digest(path)
    for level in levels:
        rows += measure(args, "int32", level, path, data_sha, work, ["--ints"])
        result = subprocess.run(["/usr/bin/python3", "-c", NUMCODECS, str(path), str(level),
                                 str(args.runs)], check=True, capture_output=True, text=True)
        size, packs, unpacks = result.stdout.split()
        packs = [float(x) for x in packs.split(",")]
        unpacks = [float(x) for x in unpacks.split(",")]
        rows.append({
            "input": "int32", "level": level, "tool": "numcodecs", "in_bytes": in_bytes,
            "out_bytes": int(size), "pack_s": statistics.median(packs), "pack_runs": packs,
            "pack_rss_kib": None, "unpack_s": statistics.median(unpacks),
            "unpack_runs": unpacks, "unpack_rss_kib": None, "load": load(),
        })
        v, z, n = rows[-3:]
        print(f"int32 -{level}: size vesk {v['out_bytes']} zstd {z['out_bytes']} numcodecs "
              f"{n['out_bytes']}  pack {v['pack_s']:.2f}/{z['pack_s']:.2f}/{n['pack_s']:.2f}s"
              f"  unpack {v['unpack_s']:.2f}/{z['unpack_s']:.2f}/{n['unpack_s']:.2f}s",
              flush=True)
    return rows


def table(rows):
    by_key = {(r["input"], r["level"], r["tool"]): r for r in rows}

    def rss(r):
        return f"{r['pack_rss_kib'] // 1024} / {r['unpack_rss_kib'] // 1024}"

    lines = [
        "| input | level | vesk size | zstd size | vesk / zstd size | vesk pack | zstd -T0 pack "
        "| vesk / zstd pack | vesk -d | zstd -d | vesk / zstd unpack | peak RSS MiB pack / "
        "unpack, vesk; zstd |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for (name, level, tool), v in by_key.items():
        if tool != "vesk" or name == "int32":
            continue
        z = by_key[(name, level, "zstd")]
        lines.append(
            f"| {name} ({v['in_bytes'] / MIB:.0f} MiB) | {level} | {v['out_bytes'] / MIB:.2f} MiB"
            f" | {z['out_bytes'] / MIB:.2f} MiB | {v['out_bytes'] / z['out_bytes']:.3f} | "
            f"{v['pack_s']:.2f} s | {z['pack_s']:.2f} s | {v['pack_s'] / z['pack_s']:.2f} | "
            f"{v['unpack_s']:.2f} s | {z['unpack_s']:.2f} s | "
            f"{v['unpack_s'] / z['unpack_s']:.2f} | {rss(v)}; {rss(z)} |")
    ints = [(level, v) for (name, level, tool), v in by_key.items()
            if name == "int32" and tool == "vesk"]
    if ints:
        lines += [
            "",
            "| int32 | level | vesk --ints | zstd -T0 | numcodecs Delta+Shuffle+Zstd | "
            "pack vesk / zstd / numcodecs | unpack vesk / zstd / numcodecs |",
            "|---|---|---|---|---|---|---|",
        ]
        for level, v in ints:
            z = by_key[("int32", level, "zstd")]
            n = by_key[("int32", level, "numcodecs")]
            lines.append(
                f"| {v['in_bytes'] / MIB:.0f} MiB | {level} | {v['out_bytes'] / MIB:.2f} MiB | "
                f"{z['out_bytes'] / MIB:.2f} MiB | {n['out_bytes'] / MIB:.2f} MiB | "
                f"{v['pack_s']:.2f} / {z['pack_s']:.2f} / {n['pack_s']:.2f} s | "
                f"{v['unpack_s']:.2f} / {z['unpack_s']:.2f} / {n['unpack_s']:.2f} s |")
    return "\n".join(lines) + "\n"


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    inputs = list(dict.fromkeys(r["input"] for r in rows))
    fig, axes = plt.subplots(len(inputs), 2, figsize=(11, 3.6 * len(inputs)), squeeze=False)
    style = {"vesk": ("o", "tab:blue"), "zstd": ("s", "tab:orange"),
             "numcodecs": ("^", "tab:green")}
    for i, name in enumerate(inputs):
        full = max(r["in_bytes"] for r in rows if r["input"] == name)
        for j, phase in enumerate(("pack", "unpack")):
            ax = axes[i][j]
            for tool, (marker, color) in style.items():
                pts = sorted((r for r in rows if r["input"] == name and r["tool"] == tool),
                             key=lambda r: r["level"])
                # Level 19, packed from a slice, is in the table only: on one axis with
                # the others it would squeeze them into a corner.
                pts = [r for r in pts if r["in_bytes"] == full]
                if not pts:
                    continue
                label = {"zstd": "zstd -T0" if phase == "pack" else "zstd -d",
                         "numcodecs": "numcodecs Delta+Shuffle+Zstd"}.get(tool, "vesk")
                xs = [r[f"{phase}_s"] for r in pts]
                ys = [100 * r["out_bytes"] / r["in_bytes"] for r in pts]
                ax.plot(xs, ys, marker=marker, color=color, linestyle=":", label=label)
                for x, y, r in zip(xs, ys, pts):
                    ax.annotate(f"-{r['level']}", (x, y), textcoords="offset points",
                                xytext=(4, 3), fontsize=7, color=color)
            ax.set_xlim(left=0)
            ax.set_title(f"{name} ({full / MIB:.0f} MiB): {phase}", fontsize=10)
            ax.set_xlabel(f"{phase} wall time, s (median)")
            ax.set_ylabel("output, % of input")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vesk", default=str(ROOT / "build/release/tools/vesk"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--size", type=int, default=256, help="MiB of each tar")
    p.add_argument("--slice19", type=int, default=32, help="MiB packed at level 19")
    p.add_argument("--ints-size", type=int, default=64, help="MiB of int32")
    p.add_argument("--levels", default="1,3,6,9,19")
    p.add_argument("--ints-levels", default="1,3,9")
    p.add_argument("--work", default=str(ROOT / "build/compare-bench"))
    p.add_argument("--out", default=str(ROOT / "docs/vesk-vs-zstd"),
                   help="writes OUT.json, OUT.md and OUT.png")
    p.add_argument("--replot", metavar="JSON",
                   help="only redraw OUT.md and OUT.png from a JSON this script wrote")
    p.add_argument("--quick", action="store_true",
                   help="2 MiB inputs, one run, levels 1 and 19 (a smoke test)")
    args = p.parse_args()
    out = Path(args.out)
    if args.replot:
        rows = json.loads(Path(args.replot).read_text())["rows"]
        out.with_suffix(".md").write_text(table(rows))
        plot(rows, out.with_suffix(".png"))
        return
    if args.quick:
        args.size, args.slice19, args.ints_size, args.runs = 2, 1, 2, 1
        args.levels, args.ints_levels = "1,19", "1"
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    if not os.access(args.vesk, os.X_OK):
        sys.exit(f"compare_zstd: no vesk at {args.vesk} (build the vesk target)")

    started = time.time()
    rows = []
    levels = [int(x) for x in args.levels.split(",")]
    for name, source in (("usr-include.tar", "usr/include"),
                         ("usr-lib-python3.tar", "usr/lib/python3")):
        tar = work / f"{name[:-4]}-{args.size}M.tar"
        make_tar(source, tar, args.size * MIB)
        rows += bench_text(args, name, tar, levels, work)
    ints = work / f"int32-{args.ints_size}M.bin"
    make_ints(ints, args.ints_size * MIB)
    rows += bench_ints(args, ints, [int(x) for x in args.ints_levels.split(",")], work)

    out.parent.mkdir(parents=True, exist_ok=True)
    meta = {"runs": args.runs, "cores": os.cpu_count(), "seconds": round(time.time() - started),
            "vesk": os.path.relpath(args.vesk, ROOT), "load_end": load(), "zstd": subprocess.run(["zstd", "--version"], capture_output=True,
                                                     text=True).stdout.strip()}
    out.with_suffix(".json").write_text(json.dumps({"meta": meta, "rows": rows}, indent=1) + "\n")
    out.with_suffix(".md").write_text(table(rows))
    plot(rows, out.with_suffix(".png"))
    print(table(rows))
    print(f"wrote {out}.json, .md and .png in {meta['seconds']} s")


if __name__ == "__main__":
    main()
