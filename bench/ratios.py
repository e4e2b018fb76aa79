#!/usr/bin/env python3
"""Prints every benchmark figure, per size, as a ratio to its references in the same run.

Reads Google Benchmark JSON (--benchmark_format=json or --benchmark_out=FILE), or
the JSON of bench/run_host_bench.py (the same layout), from the files given or
from standard input. A benchmark is named "<name>/<size in bytes>"; rows are
grouped by that size. Its label says what it is held to, as whitespace-separated
key=value fields:

    ref=<full name of a reference benchmark, size included>   (any number of them)
    min=<least acceptable ratio to the ref= before it>        (optional: a target)
    faults=0          page faults per call (the counter "faults") must be 0

Benchmarks without ref= are references or stand alone and are listed with their
throughput only. With repetitions, each figure is the median over them (the
"median" aggregate, or the median of the repetitions when those are present),
and the spread column shows their coefficient of variation so noise stays
visible. Page faults per call are the mean over the repetitions, with the most
any one call took where the input says (max_faults, from run_host_bench.py). The throughput
is bytes_per_second, or items_per_second where a benchmark counts items instead;
"per call" is the size divided by the throughput.

Exit status: 0, or 1 with --check when a target is missed.
"""

import argparse
import json
import signal
import statistics
import sys

METRICS = ("bytes_per_second", "items_per_second")


def parse_label(label):
    """Returns ([(reference, least or None)], faults target or None)."""
    references = []
    faults = None
    for token in (label or "").split():
        key, sep, value = token.partition("=")
        if not sep:
            continue
        if key == "ref":
            references.append([value, None])
        elif key == "min" and references:
            references[-1][1] = float(value)
        elif key == "faults":
            faults = float(value)
    return [tuple(pair) for pair in references], faults


def metric_of(row):
    for metric in METRICS:
        if metric in row:
            return metric, float(row[metric])
    return None, None


def size_of(name):
    last = name.rsplit("/", 1)[-1]
    return int(last) if last.isdigit() else None


def collect(documents):
    """Returns {run_name: figure} in the order the benchmarks appear."""
    figures = {}
    for number, document in enumerate(documents):
        for row in document.get("benchmarks", []):
            name = row.get("run_name", row["name"])
            metric, value = metric_of(row)
            if metric is None:
                continue
            references, faults_target = parse_label(row.get("label"))
            figure = figures.setdefault(
                name,
                {"metric": metric, "samples": [], "median": None, "cv": None,
                 "faults": [], "mean_faults": None, "max_faults": None,
                 "references": references, "faults_target": faults_target,
                 # Random interleaving shuffles the output; registration order does not change.
                 "order": (number, row.get("family_index", 0),
                           row.get("per_family_instance_index", 0))},
            )
            if row.get("run_type") == "aggregate":
                aggregate = row.get("aggregate_name")
                if aggregate == "median":
                    figure["median"] = value
                elif aggregate == "cv":
                    figure["cv"] = value
                elif aggregate == "mean" and "faults" in row:
                    figure["mean_faults"] = float(row["faults"])
            else:
                figure["samples"].append(value)
                if "faults" in row:
                    figure["faults"].append(float(row["faults"]))
                if "max_faults" in row:
                    figure["max_faults"] = max(figure["max_faults"] or 0, row["max_faults"])
    for figure in figures.values():
        samples = figure["samples"]
        if samples:
            figure["median"] = statistics.median(samples)
            if len(samples) > 1 and figure["median"]:
                figure["cv"] = statistics.stdev(samples) / statistics.mean(samples)
        if figure["faults"]:
            figure["mean_faults"] = statistics.mean(figure["faults"])
    return figures


def human(value, metric):
    unit = "B/s" if metric == "bytes_per_second" else "/s"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.2f} {prefix}{unit}"
    return f"{value:.2f} {unit}"


def human_time(seconds):
    for scale, unit in ((1, "s"), (1e-3, "ms"), (1e-6, "us")):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def human_size(size):
    if size is None:
        return "no size"
    for scale, unit in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} bytes"


def rows_of(name, figure, figures):
    """One row per reference (one for none); returns (rows, targets missed)."""
    size = size_of(name)
    spread = f"{figure['cv'] * 100:.1f}%" if figure["cv"] is not None else ""
    per_call = ""
    if size and figure["metric"] == "bytes_per_second":
        per_call = human_time(size / figure["median"])
    faults = ""
    missed = 0
    if figure["mean_faults"] is not None:
        faults = f"{figure['mean_faults']:.2f}".rstrip("0").rstrip(".")
        if figure["max_faults"]:
            faults += f", max {figure['max_faults']}"
        if figure["faults_target"] is not None:
            met = figure["mean_faults"] <= figure["faults_target"]
            faults += f" (<= {figure['faults_target']:g}: {'met' if met else 'MISSED'})"
            missed += not met
    head = [name.rsplit("/", 1)[0] if size is not None else name, per_call,
            human(figure["median"], figure["metric"]), spread, faults]
    rows = []
    for reference_name, least in figure["references"] or [("", None)]:
        ratio = target = verdict = ""
        if reference_name:
            reference = figures.get(reference_name)
            if reference is None or not reference["median"]:
                ratio = "no reference"
            else:
                value = figure["median"] / reference["median"]
                ratio = f"{value:.2f}x"
                if least is not None:
                    target = f">= {least:.2f}x"
                    verdict = "met" if value >= least else "MISSED"
                    missed += verdict == "MISSED"
        shown_reference = reference_name.rsplit("/", 1)[0] if size is not None else reference_name
        rows.append(head + [shown_reference, ratio, target, verdict])
        head = [""] * len(head)
    return rows, missed


def print_table(rows, markdown):
    header = ("benchmark", "per call", "throughput", "spread", "faults/call", "reference",
              "ratio", "target", "")
    if markdown:
        print("| " + " | ".join(header[:-1]) + " | |")
        print("|" + "---|" * len(header))
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print()
        return
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    print()


def report(documents, markdown=False):
    """Prints the tables; returns how many targets were missed."""
    for document in documents:
        context = document.get("context", {})
        if context:
            print(f"{'- ' if markdown else '# '}{context.get('executable', '?')} on "
                  f"{context.get('host_name', '?')}: {context.get('num_cpus', '?')} CPUs at "
                  f"{context.get('mhz_per_cpu', '?')} MHz, load average "
                  f"{context.get('load_avg', '?')}, {context.get('date', '')}")
    print()
    figures = collect(documents)
    by_size = {}
    for name, figure in sorted(figures.items(), key=lambda item: item[1]["order"]):
        if figure["median"] is not None:
            by_size.setdefault(size_of(name), []).append(name)
    missed = 0
    for size in sorted(by_size, key=lambda s: (s is None, s or 0)):
        print(f"{'### ' if markdown else '## '}{human_size(size)}")
        if markdown:
            print()
        rows = []
        for name in by_size[size]:
            more, more_missed = rows_of(name, figures[name], figures)
            rows += more
            missed += more_missed
        print_table(rows, markdown)
    if missed:
        print(f"# {missed} target(s) missed")
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", help="JSON output files (default: stdin)")
    parser.add_argument("--check", action="store_true", help="exit 1 if a target is missed")
    parser.add_argument("--markdown", action="store_true", help="print Markdown tables")
    args = parser.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head

    documents = []
    for path in args.files or ["-"]:
        with (sys.stdin if path == "-" else open(path, encoding="utf-8")) as stream:
            documents.append(json.load(stream))
    missed = report(documents, args.markdown)
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
