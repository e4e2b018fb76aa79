#!/usr/bin/python3
"""Runs the minimal host for every function and size and prints the ratios.

Each (function, size) runs --repeat times, every time in a fresh process of
host_bench that does nothing but call that one function again and again; the
rounds go through all pairs in a shuffled order, so the slow phases of a shared
machine fall on every figure alike. A figure is the median over the processes
of each process's median call time (CPU time) after its first call, and the spread is
the coefficient of variation over the processes. Page faults per call are
those of the calls after the first, averaged. The inputs of each size (the
stream, its channels, the Zstandard frames) are made once, by host_bench
--prepare, into a temporary directory that every process of that size reads.

Writes the results as JSON in Google Benchmark's layout (one row per process,
named host/<function>/<size in bytes>) and prints them with bench/ratios.py.
Exit status: 0, or 1 with --check when a target is missed.
"""

import argparse
import datetime
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ratios  # noqa: E402

ENCODER = ["memcpy", "zstd_compress_1", "encode_sample_0", "encode_sample_1m"]
SWEEP_MIB = [0.0625, 0.25, 1, 4, 8, 16, 64, 256]


def calls_for(mib):
    """Enough calls for a steady median without a long run: 160 at 64 KiB, 6 at 64 MiB."""
    return max(4, min(160, round(48 / math.sqrt(mib))))


def cpu_mhz():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("cpu MHz"):
                    return round(float(line.split(":")[1]))
    except OSError:
        pass
    return "?"


def run_jobs(args, jobs, listed, every_size, scratch):
    """Prepares the inputs of each size, then runs every job --repeat times."""
    inputs = {}
    for mib in every_size:
        inputs[mib] = os.path.join(scratch, f"inputs_{mib:g}m.bin")
        subprocess.run([args.program, "--prepare", f"{mib:g}", inputs[mib]]
                       + [function for function, at in jobs if at == mib], check=True)
    rows = []
    order = random.Random(args.seed)
    for repetition in range(args.repeat):
        round_jobs = list(jobs)
        order.shuffle(round_jobs)
        for function, mib in round_jobs:
            command = [args.program, function, f"{mib:g}", str(calls_for(mib)), inputs[mib]]
            finished = subprocess.run(command, capture_output=True, text=True)
            if finished.returncode != 0:
                sys.exit(f"{' '.join(command)} failed: {finished.stderr.strip()}")
            result = json.loads(finished.stdout)
            size = result["size"]
            name = f"host/{function}/{size}"
            rows.append({
                "name": name, "run_name": name, "run_type": "iteration",
                "repetition_index": repetition,
                "family_index": listed.index(function),
                "per_family_instance_index": every_size.index(mib),
                "iterations": result["iterations"],
                "real_time": result["median_seconds"] * 1e3, "time_unit": "ms",
                "bytes_per_second": size / result["median_seconds"],
                "wall_time": result["wall_median_seconds"] * 1e3,
                "faults": result["faults"], "max_faults": result["max_faults"],
                "first_seconds": result["first_seconds"],
                "first_faults": result["first_faults"],
                "label": result["label"],
            })
            print(f"[{len(rows)}/{len(jobs) * args.repeat}] {function} {mib:g} MiB: "
                  f"{result['median_seconds'] * 1e3:.3f} ms per call, "
                  f"{result['faults']:g} faults per call after the first",
                  file=sys.stderr, flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default="build/release/bench/vesk_host_bench",
                        help="the host_bench program (default: %(default)s)")
    parser.add_argument("--sizes", default="1,8,64", help="sizes in MiB (default: %(default)s)")
    parser.add_argument("--functions", help="comma-separated (default: every function)")
    parser.add_argument("--encoder-sweep", action="store_true",
                        help="also the encoder and its references at 64 KiB to 256 MiB")
    parser.add_argument("--repeat", type=int, default=3, help="processes per figure")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order")
    parser.add_argument("--out", default="host_bench.json", help="JSON output file")
    parser.add_argument("--scratch", help="where the prepared inputs go (default: a new "
                        "directory under $TMPDIR, removed afterwards)")
    parser.add_argument("--check", action="store_true", help="exit 1 if a target is missed")
    parser.add_argument("--markdown", action="store_true", help="print Markdown tables")
    args = parser.parse_args()

    listed = subprocess.run([args.program, "--list"], check=True, capture_output=True,
                            text=True).stdout.split()
    functions = args.functions.split(",") if args.functions else listed
    sizes = [float(mib) for mib in args.sizes.split(",")]
    jobs = [(function, mib) for function in functions for mib in sizes]
    if args.encoder_sweep:
        jobs += [(function, mib) for function in ENCODER for mib in SWEEP_MIB
                 if (function, mib) not in jobs]
    every_size = sorted({mib for _, mib in jobs})

    started = time.monotonic()
    context = {
        "executable": os.path.basename(args.program) + " (a fresh process per figure)",
        "host_name": os.uname().nodename,
        "num_cpus": os.cpu_count(),
        "mhz_per_cpu": cpu_mhz(),
        "load_avg": [round(load, 2) for load in os.getloadavg()],
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }
    scratch = args.scratch or tempfile.mkdtemp(prefix="vesk_host_inputs_")
    try:
        rows = run_jobs(args, jobs, listed, every_size, scratch)
    finally:
        if not args.scratch:
            shutil.rmtree(scratch)
    context["load_avg_at_end"] = [round(load, 2) for load in os.getloadavg()]
    context["seconds"] = round(time.monotonic() - started)
    document = {"context": context, "benchmarks": rows}
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
    missed = ratios.report([document], args.markdown)
    print(f"# {context['seconds']} s, load average {context['load_avg']} at the start and "
          f"{context['load_avg_at_end']} at the end; results in {args.out}")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
