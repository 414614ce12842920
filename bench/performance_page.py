#!/usr/bin/python3
"""Measures the figures of docs/performance-figures.md and writes the page from them.

Usage:
  /usr/bin/python3 bench/performance_page.py measure [--build build/release]
                                     [--stores [--baseline DIR] | --store-figures JSON...]
      runs the benchmarks (a few minutes; --stores adds the store runs, about
      five more, or takes those bench/store_read.py --json recorded), records
      them in bench/performance_figures.json, writes the page
  /usr/bin/python3 bench/performance_page.py --write
      writes docs/performance-figures.md from the recorded figures
  /usr/bin/python3 bench/performance_page.py --check
      exits 1 when docs/performance-figures.md is not what --write writes
(`render` and `check` are the older spellings of --write and --check.)

Every figure on the page comes from the recorded file, which names the
machine, the date and the commands; the tests run `check`.
"""
import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

import host_threads  # noqa: E402
from machine import cpu_model  # noqa: E402
import ratios  # noqa: E402
import store_read  # noqa: E402

FIGURES = ROOT / "bench" / "performance_figures.json"
PAGE = ROOT / "docs" / "performance-figures.md"
# The hot loops whose machine code is checked for stores (spills).
LOOPS = {"bench/pass_bench": ["extremes_avx2", "extremes_avx512"],
         "src/libcost_terms.so": ["wide_block_summaries", "wide_area_steps",
                                  "first_pair<"]}
STORE_RUNS = [("none", 1024), ("lz4", 1024)]
# The goals the page measures against, as ratios.
GOALS = {"one thread": 1.3, "beyond the caches": 1.5, "eight threads from Python": 1.15}


def run_json(argv):
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "figures.json"
        subprocess.run(argv + ["--json", str(out)], check=True, stdout=subprocess.DEVNULL)
        return json.loads(out.read_text())


def measure(args):
    build = args.build.resolve()
    env_note = f"COST_TERMS_LIBRARY={build}/src/libcost_terms.so"
    os.environ["COST_TERMS_LIBRARY"] = str(build / "src" / "libcost_terms.so")
    figures = {
        "machine": f"{cpu_model()}, {os.cpu_count()} CPUs",
        "date": datetime.date.today().isoformat(),
        "commands": ["/usr/bin/python3 bench/performance_page.py " + " ".join(sys.argv[1:])],
        "passes": ratios.measure_passes(str(build / "bench" / "pass_bench")),
        "batch": ratios.measure_batch(str(build / "bench" / "cost_terms_bench"), 5,
                                      "--benchmark_filter=/5000/|threads"),
        "loops": {},
    }
    for binary, names in LOOPS.items():
        out = subprocess.run([sys.executable, str(ROOT / "bench" / "loop_stores.py"),
                              str(build / binary), *names], capture_output=True, text=True).stdout
        figures["loops"][binary] = out.splitlines()
    figures["host_threads"] = run_json([sys.executable, str(ROOT / "bench" / "host_threads.py"),
                                        "--repeats", "11"])
    figures["host_threads"]["environment"] = env_note
    if args.store_figures:  # recorded by bench/store_read.py --json, commands included
        figures["stores"] = [json.loads(Path(p).read_text()) for p in args.store_figures]
    elif args.stores:
        figures["stores"] = [
            run_json([sys.executable, str(ROOT / "bench" / "store_read.py"), "--repeats", "5",
                      "--compressor", compressor, "--store-chunk", str(chunk), "--scheduler",
                      "--build", str(args.build)] + (["--baseline", str(args.baseline)]
                                                     if args.baseline else []))
            for compressor, chunk in STORE_RUNS]
    elif FIGURES.exists():
        figures["stores"] = json.loads(FIGURES.read_text()).get("stores", [])
    FIGURES.write_text(json.dumps(figures, indent=1) + "\n")
    PAGE.write_text(render(figures))


def by_label(passes, name):
    return next((r for r in passes["rows"] if r["name"] == name), None)


def spread_text(s):
    return ratios.spread_text(s)


def render(f):
    passes, batch = f["passes"], f["batch"]
    whole = by_label(passes, "BM_whole_trace/1")
    floor = by_label(passes, "BM_extremes_only/256")
    row = next((r for r in batch["rows"] if (r["L"], r["N"]) == (5000, 256)), None)
    out = [
        "# Measured ratios",
        "",
        "What the fast path and the store reading cost, as ratios measured in one",
        "run, each with the median and the range (min–max) over repetitions that",
        "take turns, so that a burst of load on the shared machine moves one",
        "repetition of each rather than one row. This page is written by",
        "`bench/performance_page.py` from the figures it recorded in",
        "`bench/performance_figures.json`:",
        "",
        f"- machine: {f['machine']}",
        f"- date: {f['date']}",
        "- command: " + "; ".join(f"`{c}`" for c in f["commands"]),
        "",
        "## Goals",
        "",
        goals_table(f),
        "",
        "## One thread: where a trace's time goes",
        "",
        "`bench/pass_bench` runs the passes of the fast path one on top of the",
        "other on 16 traces of 5,000 samples (8 action potentials, 8 calcium",
        "transients) against the four-chain summing pass over the same traces.",
        "",
        ratios.pass_table(passes),
        "",
    ]
    if whole:
        out += [f"Every term takes {spread_text(whole['over_chains'])} of the four-chain "
                f"pass; the goal is {GOALS['one thread']}.", ""]
    if floor:
        out += [
            "The floor row keeps only each trace's smallest and largest sample, four",
            "vector registers a side, with nothing else: "
            f"{spread_text(floor['over_chains'])} of the four-chain pass.", ""]
    out += ["Machine-code checks (`bench/loop_stores.py`, stores inside each loop of the",
            "function; a store in a hot loop is a spill):", ""]
    for binary, lines in f["loops"].items():
        for line in lines:
            out.append(f"- `{binary}`: {line}")
    out += ["",
            "The stores in the loops of `wide_block_summaries` are its results (lo, hi",
            "and rise of two blocks); the outer loops of `wide_area_steps` that hold",
            "stores are its one-step tail, not the transposed four-step loop.", "",
            "## The batch entry", "",
            "`bench/ratios.py` on `cost_terms_bench` (L samples, N parameter sets, two",
            "traces each; the threaded row runs 8 threads on contiguous shares):", "",
            ratios.batch_table(batch), ""]
    if row:
        out += [f"At L = 5,000 and N = 256 the batch takes "
                f"{spread_text(row['fast_over_chains'])} of the four-chain pass over the "
                f"same block, which lies beyond the caches (the goal there is "
                f"{GOALS['beyond the caches']}).", ""]
    h = f["host_threads"]
    out += ["## Eight threads from Python", "",
            "`bench/host_threads.py`: `cost_terms.evaluate` on W threads against a read",
            "pass of the same block on W threads (`np.add.reduce` of contiguous",
            "ranges), taking turns; the goal on eight threads is "
            f"{GOALS['eight threads from Python']}.", "",
            host_threads.table(h), ""]
    if f.get("stores"):
        out += ["## Stores", "",
                "`bench/store_read.py`: `cost-terms evaluate STORE` in fresh processes on",
                "synthetic stores, against the same traces evaluated in memory. Each",
                "thread of `--workers` reads its own chunks into a buffer it reuses and",
                "evaluates them; chunk files of raw rows (no compressor) are read a few",
                "MB at a time with `preadv` and evaluated while in the caches, compressed",
                "chunks are memory-mapped and decoded straight into the buffer.", ""]
        for s in f["stores"]:
            out += [store_read.table(s), ""]
        out += ["Each run of the command also opens the store and writes the 60 costs of",
                "every set to a .npy, synced to disk, which the call in memory does not:",
                "the `.npy` rows, the same command on the same traces from a memory map,",
                "carry those costs too, and on eight threads they are most of the time.",
                "A running cluster adds its own per-run costs (connecting, checking the",
                "workers, sending each task and fetching each block of results) that",
                "sets of 1,000 samples do not amortise.", ""]
        out += store_choices(f["stores"])
    return "\n".join(out).rstrip() + "\n"


def goal_rows(f):
    """(goal, measured (min, median, max), bound, higher is better) of each goal measured."""
    rows = []
    whole = by_label(f["passes"], "BM_whole_trace/1")
    if whole:
        rows.append(("one thread, every term / four-chain pass, 16 traces of 5,000 samples",
                     whole["over_chains"], GOALS["one thread"], False))
    batch = next((r for r in f["batch"]["rows"] if (r["L"], r["N"]) == (5000, 256)), None)
    if batch:
        rows.append(("one thread, batch of L = 5,000, N = 256 / four-chain pass",
                     batch["fast_over_chains"], GOALS["beyond the caches"], False))
    eight = next((r for r in f["host_threads"]["rows"] if r["workers"] == 8), None)
    if eight:
        rows.append(("evaluate on 8 threads / read pass on 8 threads", eight["over_read"],
                     GOALS["eight threads from Python"], False))
    for s in f.get("stores", []):
        r = s["ratios"]
        name = f"store, Blosc {s['compressor']}: "
        for key, label, bound, up in [
                ("workers 8 vs workers 1 (speed-up)", "--workers 8 vs --workers 1", 5, True),
                ("workers 8 / .npy, workers 8", "--workers 8 / the same traces from .npy", 1.5,
                 False),
                ("workers 8 / memory, 8 threads", "--workers 8 / evaluate in memory", 1.5, False),
                ("workers 1 vs baseline (speed-up)", "--workers 1 vs the code before", 2, True),
                ("cluster of 8 vs cluster of 1 (speed-up)", "cluster of 8 vs cluster of 1",
                 0.8 * 8, True)]:
            if key in r:
                rows.append((name + label, r[key], bound, up))
    return rows


def goals_table(f):
    lines = ["| goal | bound | measured, median (min–max) | met (median) |", "|---|---|---|---|"]
    for label, measured, bound, up in goal_rows(f):
        met = measured[1] >= bound if up else measured[1] <= bound
        lines.append(f"| {label} | {'≥' if up else '≤'} {bound:g} | {spread_text(measured)} | "
                     f"{'yes' if met else 'no'} |")
    return "\n".join(lines)


def store_choices(runs):
    """The compressor stated from the store runs."""
    rate = {s["compressor"]: next(r["sets_per_s"] for r in s["rows"] if r["run"] == "workers 8")
            for s in runs}
    if not {"none", "lz4"} <= set(rate):
        return []
    best = max(rate, key=rate.get)
    chunk = runs[0]["store_chunk"]
    return ["Choices, from these runs: a trace store evaluated more than once reads",
            f"fastest {'without a compressor' if best == 'none' else 'with Blosc ' + best}"
            f" (eight threads: {rate['none']:,.0f} sets/s uncompressed, "
            f"{rate['lz4']:,.0f} with Blosc lz4),",
            f"in chunks of whole rows, `({chunk:,}, 2, L)`; the command's `--chunk-size`",
            "(its default unchanged) is the number of sets in flight, shared among the",
            "threads and rounded up to whole store chunks per thread.", ""]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("action", nargs="?", choices=["measure", "render", "check"],
                   help=argparse.SUPPRESS)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--write", dest="flag", action="store_const", const="render",
                      help="write the page from the recorded figures")
    mode.add_argument("--check", dest="flag", action="store_const", const="check",
                      help="exit 1 when the page is not what --write writes")
    p.add_argument("--build", type=Path, default=Path("build/release"))
    p.add_argument("--stores", action="store_true")
    p.add_argument("--baseline", type=Path, help="for the store runs: another python/ folder")
    p.add_argument("--store-figures", nargs="+", metavar="JSON",
                   help="store runs already recorded by bench/store_read.py --json")
    args = p.parse_args()
    if args.action and args.flag and args.action != args.flag:
        p.error(f"{args.action} and --{'write' if args.flag == 'render' else 'check'} disagree")
    args.action = args.action or args.flag
    if args.action is None:
        p.error("say measure, --write or --check")
    if args.action == "measure":
        return measure(args)
    page = render(json.loads(FIGURES.read_text()))
    if args.action == "render":
        PAGE.write_text(page)
        return 0
    if PAGE.read_text() != page:
        print(f"{PAGE}: differs from what bench/performance_page.py --write writes from "
              f"{FIGURES}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
