#!/usr/bin/python3
"""`vesk -d` before and after a change, beside `zstd -d`, as a user runs them.

For each NAME, NAME.vesk and NAME.zst must exist (packed from the same input,
e.g. the tars bench/compare_zstd.py makes). Every run times, alternating (the
order reverses each run): the BASE tool and the new one with default threads
and with -T1, and `zstd -d`, each reading the file on standard input and
writing to /dev/null. With --pipe the packed file comes through `cat |`
instead. Prints medians of wall time and of CPU time (user + system of the
command and its children, `cat` included with --pipe), each as a ratio to
zstd's in the same runs, peak RSS, and the load average before and after:
on a shared machine read the ratios, not the seconds.

  bench/unpack_ab.py --base OLD/vesk --vesk build/release/tools/vesk \\
      [--runs 9] [--pipe] build/compare-bench/include build/compare-bench/python3
"""

import argparse
import os
import statistics
import subprocess
import time


def run(shell, pipe_from=None, stdin_path=None):
    """Wall seconds, CPU seconds and peak RSS (MB) of one command."""
    start = time.perf_counter()
    if pipe_from is not None:
        proc = subprocess.Popen(["bash", "-o", "pipefail", "-c",
                                 f"cat '{pipe_from}' | {shell} > /dev/null"])
    else:
        with open(stdin_path, "rb") as fin, open(os.devnull, "wb") as out:
            proc = subprocess.Popen(shell.split(), stdin=fin, stdout=out)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"unpack_ab: {shell} failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss // 1024


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--base", required=True, help="the tool before the change")
    p.add_argument("--vesk", required=True, help="the tool after the change")
    p.add_argument("--runs", type=int, default=9)
    p.add_argument("--pipe", action="store_true", help="packed input through `cat |`")
    p.add_argument("names", nargs="+", help="NAME for NAME.vesk and NAME.zst")
    args = p.parse_args()
    for name in args.names:
        commands = {
            "before": (f"{args.base} -d -c", ".vesk"),
            "after": (f"{args.vesk} -d -c", ".vesk"),
            "before -T1": (f"{args.base} -d -c -T1", ".vesk"),
            "after -T1": (f"{args.vesk} -d -c -T1", ".vesk"),
            "zstd": ("zstd -q -d -c", ".zst"),
        }
        results = {tool: [] for tool in commands}
        order = list(commands)
        load_before = os.getloadavg()[0]
        for i in range(args.runs):
            for tool in order if i % 2 == 0 else order[::-1]:
                shell, suffix = commands[tool]
                path = name + suffix
                results[tool].append(run(shell, pipe_from=path if args.pipe else None,
                                         stdin_path=path))
        median = statistics.median
        zstd_wall = median(r[0] for r in results["zstd"])
        zstd_cpu = median(r[1] for r in results["zstd"])
        how = "from a pipe" if args.pipe else "from a file"
        print(f"{os.path.basename(name)}, {how}: {args.runs} runs, "
              f"load {load_before:.1f} -> {os.getloadavg()[0]:.1f}")
        for tool, rows in results.items():
            wall = median(r[0] for r in rows)
            cpu = median(r[1] for r in rows)
            rss = max(r[2] for r in rows)
            print(f"  {tool:11s} wall {wall:6.3f} s {wall / zstd_wall:5.2f}x   "
                  f"cpu {cpu:6.3f} s {cpu / zstd_cpu:5.2f}x   peak RSS {rss} MB", flush=True)


if __name__ == "__main__":
    main()
