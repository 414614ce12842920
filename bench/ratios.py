#!/usr/bin/env python3
"""Runs cost_terms_bench and prints the ratios that matter, as Markdown.

Usage: /usr/bin/python3 bench/ratios.py BUILD_DIR/bench/cost_terms_bench [--repetitions R]
                                        [extra benchmark flags]

All figures come from one run, the repetitions of every benchmark taking
turns in random order (Google Benchmark's random interleaving), so that a
burst of load on the shared machine moves one repetition of each rather
than one row.  Each ratio is formed repetition by repetition (the i-th
repetition of one benchmark over the i-th of the other) and printed as its
median with the min-max range.  pass_bench, when it lies beside
cost_terms_bench, adds where one trace's time goes.
"""
import argparse
import json
import os
import statistics
import subprocess

PASSES = [
    ("BM_extremes_only/256", "floor: the trace's extremes alone, AVX2, no blocks"),
    ("BM_extremes_only/512", "floor: the trace's extremes alone, AVX-512, no blocks"),
    ("BM_passes/0", "block summaries (extremes, rises, steepest block)"),
    ("BM_passes/1", "+ trough and window peaks"),
    ("BM_passes/2", "+ steepest slope"),
    ("BM_passes/3", "+ crossing searches of 17 levels each way"),
    ("BM_whole_trace/0", "every term but the area sums"),
    ("BM_whole_trace/1", "every term"),
]
TRACES_PER_PASS_RUN = 16  # pass_bench's traces per iteration


def repetitions(exe, count, *flags):
    """{run name: [real time of repetition 0, 1, ...]}, {run name: threads}."""
    out = subprocess.run(
        [exe, "--benchmark_format=json", f"--benchmark_repetitions={count}",
         "--benchmark_enable_random_interleaving=true", *flags],
        check=True, capture_output=True, text=True).stdout
    times, threads = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        times.setdefault(b["run_name"], {})[b.get("repetition_index", 0)] = b["real_time"]
        threads[b["run_name"]] = b["threads"]
    return {name: [v[i] for i in sorted(v)] for name, v in times.items()}, threads


def spread(values):
    """(min, median, max)."""
    return min(values), statistics.median(values), max(values)


def ratio_spread(a, b):
    """(min, median, max) of a[i] / b[i] over the repetitions."""
    return spread([x / y for x, y in zip(a, b)])


def measure_batch(exe, count=5, *flags):
    """Figures of cost_terms_bench: rows of one L and N, and the threaded rows."""
    found, counts = repetitions(exe, count, *flags)
    times, threads = {}, {}
    for run_name, v in found.items():  # NAME/L/N[/real_time/threads:T]
        name, L, N = run_name.split("/")[:3]
        times[name, int(L), int(N)] = v
        threads[name, int(L), int(N)] = counts[run_name]

    rows, threaded = [], []
    for (name, L, N), v in times.items():
        if name == "BM_batch_fast":
            fast = v
            plain = times.get(("BM_batch_plain", L, N))
            rows.append({
                "L": L, "N": N,
                "fast_traces_per_s": 2 * N / (statistics.median(fast) / 1e3),
                "plain_traces_per_s": plain and 2 * N / (statistics.median(plain) / 1e3),
                "fast_vs_plain": plain and ratio_spread(plain, fast),
                "fast_over_ordered": ratio_spread(fast, times["BM_summing_pass", L, N]),
                "fast_over_chains": ratio_spread(fast, times["BM_summing_pass_chains", L, N]),
                "fast_over_vector": ratio_spread(fast, times["BM_summing_pass_vector", L, N]),
                "ns_per_sample": statistics.median(fast) * 1e6 / (2 * N * L),
            })
        elif name == "BM_batch_fast_threads":
            threaded.append({"L": L, "N": N, "threads": threads[name, L, N],
                             "fast_over_read": ratio_spread(
                                 v, times["BM_read_pass_threads", L, N])})
    rows.sort(key=lambda r: (r["L"], r["N"]))
    return {"repetitions": count, "rows": rows, "threaded": threaded}


def measure_passes(exe, count=20):
    """Per-pass times of one trace in cache against the four-chain pass."""
    times, _ = repetitions(exe, count, "--benchmark_min_time=0.02")
    chains = times["BM_four_chain_sum"]
    rows = [{"name": name, "label": label,
             "us_per_trace": statistics.median(times[name]) / TRACES_PER_PASS_RUN / 1e3,
             "over_chains": ratio_spread(times[name], chains)}
            for name, label in PASSES if name in times]  # a floor this processor lacks
    return {"repetitions": count,
            "chains_us_per_trace": statistics.median(chains) / TRACES_PER_PASS_RUN / 1e3,
            "rows": rows}


def spread_text(s, digits=2):
    lo, mid, hi = s
    return f"{mid:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


def batch_table(f):
    lines = [f"Medians (min–max) of {f['repetitions']} interleaved repetitions.", "",
             "| L | N | fast traces/s | plain traces/s | fast vs plain | fast / ordered sum | "
             "fast / four-chain sum | fast / vector sum | fast ns per sample |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in f["rows"]:
        plain = (f"{r['plain_traces_per_s']:,.0f} | {spread_text(r['fast_vs_plain'], 0)}×"
                 if r["plain_traces_per_s"] else "– | –")
        lines.append(f"| {r['L']:,} | {r['N']:,} | {r['fast_traces_per_s']:,.0f} | {plain} | "
                     f"{spread_text(r['fast_over_ordered'])} | "
                     f"{spread_text(r['fast_over_chains'])} | "
                     f"{spread_text(r['fast_over_vector'])} | {r['ns_per_sample']:.2f} |")
    if f["threaded"]:
        lines += ["", "| L | N | threads | fast / read pass, both on all threads |",
                  "|---|---|---|---|"]
        for r in f["threaded"]:
            lines.append(f"| {r['L']:,} | {r['N']:,} | {r['threads']} | "
                         f"{spread_text(r['fast_over_read'])} |")
    return "\n".join(lines)


def pass_table(f):
    lines = [f"Medians (min–max) of {f['repetitions']} interleaved repetitions.", "",
             "| passes, one trace of 5,000 samples in cache | µs per trace | / four-chain sum |",
             "|---|---|---|"]
    for r in f["rows"]:
        lines.append(f"| {r['label']} | {r['us_per_trace']:.2f} | "
                     f"{spread_text(r['over_chains'])} |")
    lines.append(f"| the four-chain summing pass | {f['chains_us_per_trace']:.2f} | 1.00 |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("exe")
    p.add_argument("--repetitions", type=int, default=5)
    args, extra = p.parse_known_args()
    print(batch_table(measure_batch(args.exe, args.repetitions, *extra)))
    passes = os.path.join(os.path.dirname(args.exe), "pass_bench")
    if os.path.exists(passes):
        print()
        print(pass_table(measure_passes(passes)))


if __name__ == "__main__":
    main()
