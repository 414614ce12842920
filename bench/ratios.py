#!/usr/bin/env python3
"""Runs cost_terms_bench and prints the ratios that matter, as Markdown.

Usage: /usr/bin/python3 bench/ratios.py BUILD_DIR/bench/cost_terms_bench [extra flags]

All figures come from one run (medians of three repetitions): absolute
times drift with the machine's load, the ratios much less.  pass_bench,
when it lies beside cost_terms_bench, adds where one trace's time goes.
"""
import json
import os
import subprocess
import sys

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


def aggregates(exe, statistic, *flags):
    """{run name: (real time, threads)} of one statistic over the repetitions."""
    out = subprocess.run(
        [exe, "--benchmark_format=json", "--benchmark_report_aggregates_only=true", *flags],
        check=True, capture_output=True, text=True).stdout
    return {b["run_name"]: (b["real_time"], b["threads"])
            for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == statistic}


def pass_table(exe):
    """Per-pass times of one trace in cache, fastest of 20 repetitions."""
    found = aggregates(exe, "min", "--benchmark_repetitions=20", "--benchmark_min_time=0.02")
    times = {name: time / 16 / 1e3 for name, (time, _) in found.items()}  # us per trace
    chains = times["BM_four_chain_sum"]
    print()
    print("| passes, one trace of 5,000 samples in cache | us per trace | / four-chain sum |")
    print("|---|---|---|")
    for name, label in PASSES:
        if name not in times:  # a floor this processor cannot run
            continue
        print(f"| {label} | {times[name]:.2f} | {times[name] / chains:.2f} |")
    print(f"| the four-chain summing pass | {chains:.2f} | 1.00 |")


def main():
    exe, extra = sys.argv[1], sys.argv[2:]
    times, threads = {}, {}
    for run_name, (time, count) in aggregates(exe, "median", "--benchmark_repetitions=3",
                                              *extra).items():
        name, L, N = run_name.split("/")[:3]
        times[(name, int(L), int(N))] = time  # ms per batch
        threads[(name, int(L), int(N))] = count

    print("| L | N | fast traces/s | plain traces/s | fast vs plain | "
          "fast / ordered sum | fast / four-chain sum | fast / vector sum | "
          "fast ns per sample |")
    print("|---|---|---|---|---|---|---|---|---|")
    threaded = []
    for (name, L, N), fast in sorted(times.items(), key=lambda kv: (kv[0][1], kv[0][2])):
        if name == "BM_batch_fast_threads":
            threaded.append((L, N, threads[(name, L, N)],
                             fast / times[("BM_read_pass_threads", L, N)]))
        if name != "BM_batch_fast":
            continue
        rate = lambda ms: 2 * N / (ms / 1e3)
        plain = times.get(("BM_batch_plain", L, N))
        seq = times[("BM_summing_pass", L, N)]
        chains = times[("BM_summing_pass_chains", L, N)]
        vec = times[("BM_summing_pass_vector", L, N)]
        plain_cols = f"{rate(plain):,.0f} | {plain / fast:.1f}x" if plain else "- | -"
        print(f"| {L} | {N} | {rate(fast):,.0f} | {plain_cols} | {fast / seq:.2f} | "
              f"{fast / chains:.2f} | {fast / vec:.2f} | {fast * 1e6 / (2 * N * L):.2f} |")
    if threaded:
        print()
        print("| L | N | threads | fast / read pass, both on all threads |")
        print("|---|---|---|---|")
        for L, N, count, ratio in threaded:
            print(f"| {L} | {N} | {count} | {ratio:.2f} |")
    passes = os.path.join(os.path.dirname(exe), "pass_bench")
    if os.path.exists(passes):
        pass_table(passes)


if __name__ == "__main__":
    main()
