#!/usr/bin/env python3
"""Prints Google Benchmark JSON results as a table of our figures beside the baseline's.

Usage: report.py RESULT.json...

Pairing: a benchmark named "X/ours..." is paired with the benchmark of the same name
in which the first "/ours" is replaced by "/baseline" (for example
"Parse/ours/4096" with "Parse/baseline/4096"). A benchmark may have more baselines,
named with a label after "/baseline:" ("Parse/baseline:other/4096"); each gets rows of
its own, "vs baseline:other", below the first pair. For each pair the table shows the
real time per iteration and every counter (items_per_second, p50, p99, ...), ours
beside the baseline's, and the ratio ours / baseline. Benchmarks without a partner
are listed with their own figures only. When a run has repetitions, the median
aggregate stands for the run.
"""

import json
import math
import os
import sys

# Keys of a benchmark entry that are not counters.
NON_COUNTERS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
    "time_unit", "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
    "label", "skipped", "skip_message",
}
TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    """The runs of one result file, keyed by run name, in file order."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        print(f"{path}: {e}", file=sys.stderr)
        return {}
    if not text.strip():
        return {}
    try:
        doc = json.loads(text)
    except ValueError as e:
        print(f"{path}: not JSON ({e})", file=sys.stderr)
        return {}
    runs = {}
    for entry in doc.get("benchmarks", []):
        name = entry.get("run_name") or entry["name"]
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") != "median":
                continue
        elif name in runs and runs[name].get("run_type") == "aggregate":
            continue
        # Repetitions come before their aggregates, so the median replaces them.
        runs[name] = entry
    return runs


def figures(entry):
    """(metric, value in base units, unit kind) for one run."""
    if entry.get("error_occurred"):
        return None
    out = []
    scale = TIME_UNITS.get(entry.get("time_unit", "ns"), 1e-9)
    out.append(("real_time", entry["real_time"] * scale, "time"))
    for key, value in entry.items():
        if key in NON_COUNTERS or isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        out.append((key, float(value), "count"))
    return out


def fmt(value, kind):
    if value is None:
        return "-"
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        return str(value)
    if kind == "time":
        for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
            if abs(value) >= scale or unit == "ns":
                return f"{value / scale:.4g} {unit}"
    for suffix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(value) >= scale:
            return f"{value / scale:.4g}{suffix}"
    return f"{value:.4g}"


def ratio(ours, base):
    if ours is None or base is None or base == 0:
        return "-"
    return f"{ours / base:.3f}"


def labelled_baselines(name, runs):
    """The names of the "X/baseline:LABEL..." runs of "X/ours...", in file order."""
    at = name.index("/ours")
    head, tail = name[:at] + "/baseline:", name[at + len("/ours"):]
    return [other for other in runs
            if other.startswith(head) and other.endswith(tail)
            and len(other) > len(head) + len(tail) and "/" not in other[len(head):len(other) - len(tail)]]


def rows_for(runs):
    rows = []
    paired = set()
    for name, entry in runs.items():
        if "/ours" in name:
            base_name = name.replace("/ours", "/baseline", 1)
            base = runs.get(base_name)
            if base is not None:
                paired.add(base_name)
            rows.extend(pair_rows(name, entry, base))
            at, tail = name.index("/ours"), len(name) - name.index("/ours") - len("/ours")
            for other in labelled_baselines(name, runs):
                paired.add(other)
                rows.extend(pair_rows("  vs " + other[at + 1:len(other) - tail], entry, runs[other]))
    for name, entry in runs.items():
        if "/ours" not in name and name not in paired:
            rows.extend(pair_rows(name, entry, None))
    return rows


def pair_rows(name, ours, base):
    ours_f = figures(ours)
    if ours_f is None:
        return [(name, "error", ours.get("error_message", "error"), "-", "-")]
    base_f = {} if base is None else figures(base)
    if base_f is None:
        base_map, base_note = {}, "error: " + base.get("error_message", "")
    else:
        base_map, base_note = {m: v for m, v, _ in base_f}, None
    rows = []
    for i, (metric, value, kind) in enumerate(ours_f):
        b = base_map.get(metric)
        b_text = base_note if base_note and i == 0 else fmt(b, kind)
        rows.append((name if i == 0 else "", metric, fmt(value, kind), b_text, ratio(value, b)))
    return rows


def print_table(title, rows):
    header = ("benchmark", "figure", "ours", "baseline", "ratio")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join("{:<%d}" % w if i < 2 else "{:>%d}" % w for i, w in enumerate(widths))
    print(f"\n== {title}")
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r))


def main(paths):
    shown = False
    for path in paths:
        rows = rows_for(load(path))
        if rows:
            print_table(os.path.splitext(os.path.basename(path))[0], rows)
            shown = True
    if not shown:
        print("no benchmark results")
    else:
        print("\nratio = ours / baseline (times: below 1 is faster; rates: above 1 is faster);"
              " \"vs baseline:X\" rows compare ours with the baseline labelled X")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
