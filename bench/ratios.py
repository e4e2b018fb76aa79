#!/usr/bin/env python3
"""Prints every benchmark figure as a ratio to its reference in the same run.

Reads Google Benchmark JSON (--benchmark_format=json or --benchmark_out=FILE)
from the files given, or from standard input. A benchmark names its reference
in its label, as whitespace-separated key=value fields:

    ref=<full name of the reference benchmark, size included>
    min=<least acceptable ratio>          (optional: a target)

Benchmarks without ref= are references or stand alone and are listed with
their throughput only. With repetitions, each figure is the median over them
(the "median" aggregate, or the median of the repetitions when those are
present), and the spread column shows the coefficient of variation so noise
stays visible. The throughput is bytes_per_second, or items_per_second where a
benchmark counts items instead.

Exit status: 0, or 1 with --check when a target is missed.
"""

import argparse
import json
import signal
import statistics
import sys

METRICS = ("bytes_per_second", "items_per_second")


def parse_label(label):
    fields = {}
    for token in (label or "").split():
        key, sep, value = token.partition("=")
        if sep:
            fields[key] = value
    return fields


def metric_of(row):
    for metric in METRICS:
        if metric in row:
            return metric, float(row[metric])
    return None, None


def collect(documents):
    """Returns {run_name: figure} in the order the benchmarks are registered."""
    figures = {}
    for document in documents:
        for row in document.get("benchmarks", []):
            name = row.get("run_name", row["name"])
            metric, value = metric_of(row)
            if metric is None:
                continue
            figure = figures.setdefault(
                name,
                {"metric": metric, "samples": [], "median": None, "cv": None,
                 "label": parse_label(row.get("label")),
                 # Random interleaving shuffles the output; registration order does not change.
                 "order": (row.get("family_index", 0), row.get("per_family_instance_index", 0))},
            )
            if row.get("run_type") == "aggregate":
                aggregate = row.get("aggregate_name")
                if aggregate == "median":
                    figure["median"] = value
                elif aggregate == "cv":
                    figure["cv"] = value
            else:
                figure["samples"].append(value)
    for figure in figures.values():
        samples = figure["samples"]
        if samples:
            figure["median"] = statistics.median(samples)
            if len(samples) > 1 and figure["median"]:
                figure["cv"] = statistics.stdev(samples) / statistics.mean(samples)
    return figures


def human(value, metric):
    unit = "B/s" if metric == "bytes_per_second" else "/s"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.2f} {prefix}{unit}"
    return f"{value:.2f} {unit}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", help="JSON output files (default: stdin)")
    parser.add_argument("--check", action="store_true", help="exit 1 if a target is missed")
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    args = parser.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head

    documents = []
    for path in args.files or ["-"]:
        with (sys.stdin if path == "-" else open(path, encoding="utf-8")) as stream:
            documents.append(json.load(stream))
    figures = collect(documents)

    context = documents[0].get("context", {}) if documents else {}
    if context:
        print(f"{'' if args.markdown else '# '}{context.get('host_name', '?')}: {context.get('num_cpus', '?')} CPUs at "
              f"{context.get('mhz_per_cpu', '?')} MHz, load average "
              f"{context.get('load_avg', '?')}, {context.get('date', '')}")

    if context and args.markdown:
        print()
    header = ("benchmark", "throughput", "spread", "reference", "ratio", "target", "")
    rows = []
    missed = 0
    for name, figure in sorted(figures.items(), key=lambda item: item[1]["order"]):
        if figure["median"] is None:
            continue
        spread = f"{figure['cv'] * 100:.1f}%" if figure["cv"] is not None else ""
        reference_name = figure["label"].get("ref")
        ratio = target = verdict = ""
        if reference_name:
            reference = figures.get(reference_name)
            if reference is None or not reference["median"]:
                ratio = "no reference"
            else:
                value = figure["median"] / reference["median"]
                ratio = f"{value:.2f}x"
                if "min" in figure["label"]:
                    least = float(figure["label"]["min"])
                    target = f">= {least:.2f}x"
                    verdict = "met" if value >= least else "MISSED"
                    missed += verdict == "MISSED"
        rows.append((name, human(figure["median"], figure["metric"]), spread,
                     reference_name or "", ratio, target, verdict))

    if args.markdown:
        print("| " + " | ".join(header[:-1]) + " | |")
        print("|" + "---|" * len(header))
        for row in rows:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
        for row in [header] + rows:
            print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    if missed:
        print(f"# {missed} target(s) missed")
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
