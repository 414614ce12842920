#!/usr/bin/python3
"""The summary table of docs/performance.md, from the figures the benchmarks
recorded in bench/performance_figures.json (bench/performance_page.py
measure), turned into what a user asks: how many sets a second, and how long
a study of a given size takes.

Usage: /usr/bin/python3 docs/performance_summary.py [--write | --check]
(--write puts the table into the page between its markers, --check exits 1
when the page differs; without either it is printed)."""
import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FIGURES = ROOT / "bench" / "performance_figures.json"
PAGE = ROOT / "docs" / "performance.md"
BEGIN, END = "<!-- performance:summary:begin -->", "<!-- performance:summary:end -->"
STUDY_SETS = (10_000, 1_000_000)


def _duration(seconds):
    if seconds < 60:
        return f"{seconds:.2g} s" if seconds < 10 else f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"


def rows(figures):
    """(what, samples per trace, sets per second) of each measured route."""
    host = figures["host_threads"]
    for row in host["rows"]:
        threads = "1 thread" if row["workers"] == 1 else f"{row['workers']} threads"
        yield (f"`cost_terms.evaluate` in memory, {threads}", host["length"],
               host["sets"] / (row["evaluate_ms"] / 1000))
    for store in figures["stores"]:
        kind = "uncompressed" if store["compressor"] == "none" else f"Blosc {store['compressor']}"
        for row in store["rows"]:
            if row["run"] in ("workers 1", "workers 8"):
                yield (f"`cost-terms evaluate` on a zarr store ({kind}), --{row['run']}",
                       store["length"], row["sets_per_s"])
        for row in store["rows"]:
            if row["run"] == ".npy, workers 8" and store["compressor"] == "none":
                yield ("`cost-terms evaluate` on a `.npy` file, --workers 8", store["length"],
                       row["sets_per_s"])


def table(figures):
    head = ["| route | samples per trace | sets per second | "
            + " | ".join(f"{n:,} sets" for n in STUDY_SETS) + " |",
            "|---|---:|---:|" + "---:|" * len(STUDY_SETS)]
    body = [f"| {what} | {length:,} | {rate:,.0f} | "
            + " | ".join(_duration(n / rate) for n in STUDY_SETS) + " |"
            for what, length, rate in rows(figures)]
    return "\n".join([f"Measured on {figures['machine']}, {figures['date']}:", "", *head, *body])


def page_with(text, summary):
    pattern = re.compile(re.escape(BEGIN) + r"\n.*?" + re.escape(END), re.S)
    if not pattern.search(text):
        raise SystemExit(f"{PAGE}: no {BEGIN} ... {END} block")
    return pattern.sub(lambda _: f"{BEGIN}\n{summary}\n{END}", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    args = parser.parse_args()
    summary = table(json.loads(FIGURES.read_text()))
    if not (args.write or args.check):
        print(summary)
        return 0
    text = PAGE.read_text()
    wanted = page_with(text, summary)
    if args.write:
        PAGE.write_text(wanted)
        return 0
    if wanted != text:
        print(f"{PAGE}: the summary differs from what docs/performance_summary.py writes "
              f"from {FIGURES.relative_to(ROOT)}; run it with --write", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
