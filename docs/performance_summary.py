#!/usr/bin/python3
"""The summary table of docs/performance.md, from the figures the benchmarks
recorded in bench/performance_figures.json (bench/performance_page.py
measure), turned into what a user asks: how many sets a second, and how long
a study of a given size takes; and the same rates as a bar chart.

Usage: /usr/bin/python3 docs/performance_summary.py [--write | --check]
(--write puts the table into the page between its markers and draws the
chart, --check exits 1 when either differs; without either the table is
printed)."""
import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FIGURES = ROOT / "bench" / "performance_figures.json"
PAGE = ROOT / "docs" / "performance.md"
CHART = ROOT / "docs" / "performance" / "rates.png"
BEGIN, END = "<!-- performance:summary:begin -->", "<!-- performance:summary:end -->"
STUDY_SETS = (10_000, 1_000_000)


def _duration(seconds):
    if seconds < 60:
        return f"{seconds:.2g} s" if seconds < 10 else f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min"


def rows(figures):
    """(what, a short name for the chart, samples per trace, sets per second)
    of each measured route."""
    host = figures["host_threads"]
    for row in host["rows"]:
        threads = "1 thread" if row["workers"] == 1 else f"{row['workers']} threads"
        yield (f"`cost_terms.evaluate` in memory, {threads}", f"in memory, {threads}",
               host["length"], host["sets"] / (row["evaluate_ms"] / 1000))
    for store in figures["stores"]:
        kind = "uncompressed" if store["compressor"] == "none" else f"Blosc {store['compressor']}"
        for row in store["rows"]:
            if row["run"] in ("workers 1", "workers 8"):
                yield (f"`cost-terms evaluate` on a zarr store ({kind}), --{row['run']}",
                       f"zarr, {kind}, --{row['run']}", store["length"], row["sets_per_s"])
        for row in store["rows"]:
            if row["run"] == ".npy, workers 8" and store["compressor"] == "none":
                yield ("`cost-terms evaluate` on a `.npy` file, --workers 8", ".npy, --workers 8",
                       store["length"], row["sets_per_s"])


def table(figures):
    head = ["| route | samples per trace | sets per second | "
            + " | ".join(f"{n:,} sets" for n in STUDY_SETS) + " |",
            "|---|---:|---:|" + "---:|" * len(STUDY_SETS)]
    body = [f"| {what} | {length:,} | {rate:,.0f} | "
            + " | ".join(_duration(n / rate) for n in STUDY_SETS) + " |"
            for what, _, length, rate in rows(figures)]
    return "\n".join([f"Measured on {figures['machine']}, {figures['date']}:", "", *head, *body])


def chart(figures):
    """The PNG bytes of a bar chart of the rates, one bar per route."""
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    routes = list(rows(figures))[::-1]
    fig, ax = plt.subplots(figsize=(8, 0.4 * len(routes) + 1.2))
    labels = [f"{short} ({length:,} samples)" for _, short, length, _ in routes]
    ax.barh(labels, [rate for *_, rate in routes], color="#4c72b0")
    for k, (*_, rate) in enumerate(routes):
        ax.text(rate, k, f" {rate:,.0f}", va="center", fontsize=8)
    ax.set_xlabel("parameter sets per second (V and Ca)")
    ax.set_title(f"{figures['machine']}, {figures['date']}", fontsize=9)
    ax.tick_params(axis="y", labelsize=8)
    ax.set_xlim(0, 1.2 * max(rate for *_, rate in routes))
    fig.tight_layout()
    out = io.BytesIO()
    # No time stamp in the file, so that the same figures draw the same bytes.
    fig.savefig(out, format="png", dpi=100, metadata={"Software": None})
    plt.close(fig)
    return out.getvalue()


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
    figures = json.loads(FIGURES.read_text())
    summary = table(figures)
    if not (args.write or args.check):
        print(summary)
        return 0
    text = PAGE.read_text()
    wanted, drawn = page_with(text, summary), chart(figures)
    if args.write:
        PAGE.write_text(wanted)
        CHART.parent.mkdir(exist_ok=True)
        CHART.write_bytes(drawn)
        return 0
    stale = [path for path, same in ((PAGE, wanted == text),
                                     (CHART, CHART.is_file() and CHART.read_bytes() == drawn))
             if not same]
    for path in stale:
        print(f"{path}: differs from what docs/performance_summary.py writes from "
              f"{FIGURES.relative_to(ROOT)}; run it with --write", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
