#!/usr/bin/env python3
"""Throughput of `cost-terms evaluate` on a zarr store, across processes and threads.

Usage: /usr/bin/python3 bench/scale_out.py [--sets 100000] [--workers 1 2 4 8]
                                           [--chunk 1024] [--repeat 3]
                                           [--build build/release] [--work DIR]

Simulates a real population of 256 Luo-Rudy cells with the build's
lr91_population, tiles it into a zarr store of --sets parameter sets (kept
in --work for the next run), then times, each in a fresh process:

  threads   cost-terms evaluate STORE --workers K     (reads in one thread)
  dask      cost_terms.dask.evaluate on dask's threaded scheduler, K threads
  local:K   cost-terms evaluate STORE --scheduler local:K   (K worker processes,
            cluster start-up included)

and prints a Markdown table of the medians of --repeat runs, the
configurations taking turns, so that a burst of load on a shared machine
moves one run, not a row.  Each configuration also runs on the 256 sets
alone, a store of one chunk: that time is its start-up (interpreter, imports,
cluster), and the steady rate is the extra sets over the extra time.  All
figures come from one run: absolute times drift with the machine's load, the
ratios much less.  Every run's output is checked bit for bit against the
first one's.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from machine import cpu_model

ROOT = Path(__file__).resolve().parent.parent


def population(build, work):
    """traces (256, 2, L), t, mask of a simulated population, made once."""
    folder = work / "population"
    if not (folder / "traces.npy").exists():
        folder.mkdir(parents=True, exist_ok=True)
        sets = folder / "sets.csv"
        subprocess.run([sys.executable, "-m", "examples.population.draw_sets",
                        "--sets", "256", "--out", str(sets)], check=True, cwd=ROOT)
        subprocess.run([str(build / "examples" / "luo_rudy" / "lr91_population"),
                        "--params", str(sets), "--out", str(folder), "--quiet"], check=True)
    return (np.load(folder / "traces.npy"), np.load(folder / "t.npy"),
            np.load(folder / "mask.npy"))


def tiled_store(path, sets, traces, t, mask, chunk):
    """A zarr group of `sets` parameter sets, the population repeated; made once."""
    import zarr
    from tqdm import tqdm

    if path.exists() and zarr.open_group(str(path), mode="r").attrs.get("sets") == sets:
        return
    tmp = path.with_name(path.name + ".partial")
    group = zarr.open_group(str(tmp), mode="w")
    out = group.zeros("traces", shape=(sets, 2, traces.shape[2]), dtype="f8",
                      chunks=(chunk, 2, traces.shape[2]))
    group.array("t", t)
    group.array("mask", np.resize(mask, sets))
    for start in tqdm(range(0, sets, chunk), desc="tiling the store", unit="chunk",
                      file=sys.stderr):
        stop = min(start + chunk, sets)
        out[start:stop] = traces[np.arange(start, stop) % len(traces)]
    group.attrs["sets"] = sets
    if path.exists():
        import shutil
        shutil.rmtree(path)
    os.replace(tmp, path)


def dask_threads(store, threads, out):
    """The store through cost_terms.dask.evaluate on `threads` dask threads."""
    import dask.array as da
    import zarr

    import cost_terms.dask
    group = zarr.open_group(store, mode="r")
    R = cost_terms.dask.evaluate(da.from_zarr(group["traces"]), group["t"][...],
                                 group["mask"][...])
    np.save(out, R.compute(scheduler="threads", num_workers=threads))


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def same_bits(a, b, rows=4096):
    x, y = np.load(a, mmap_mode="r"), np.load(b, mmap_mode="r")
    return x.shape == y.shape and all(
        np.array_equal(x[i:i + rows].view(np.uint64), y[i:i + rows].view(np.uint64))
        for i in range(0, len(x), rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=100_000)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--chunk", type=int, default=1024,
                        help="parameter sets per store chunk and per task")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of every configuration; the median is shown")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-scale-out")
    parser.add_argument("--dask-threads", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dask_threads:
        store, threads, out = args.dask_threads
        return dask_threads(store, int(threads), out)

    args.work.mkdir(parents=True, exist_ok=True)
    traces, t, mask = population(args.build, args.work)
    store = args.work / f"tiled_{args.sets}_by_{args.chunk}.zarr"
    tiled_store(store, args.sets, traces, t, mask, args.chunk)
    small = args.work / f"tiled_{len(traces)}.zarr"
    tiled_store(small, len(traces), traces, t, mask, args.chunk)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"),
               COST_TERMS_LIBRARY=str(args.build / "src" / "libcost_terms.so"))

    def command(kind, k, source, out):
        if kind == "dask":
            return [sys.executable, __file__, "--dask-threads", str(source), str(k), str(out)]
        cli = [sys.executable, "-m", "cost_terms", "evaluate", str(source), "-o", str(out),
               "--no-progress", "--chunk-size", str(args.chunk)]
        return cli + (["--workers", str(k)] if kind == "threads"
                      else ["--scheduler", f"local:{k}"])

    names = {"threads": "threads, --workers {}", "dask": "dask threads, {}",
             "local": "--scheduler local:{}"}
    configurations = [(label.format(k), kind, k) for k in args.workers
                      for kind, label in names.items()]
    times = {name: ([], []) for name, _, _ in configurations}
    first = None
    for turn in range(args.repeat):
        for name, kind, k in configurations:
            out = args.work / "costs.npy"
            startup = timed(command(kind, k, small, out), env)
            seconds = timed(command(kind, k, store, out), env)
            if first is None:
                first = args.work / "costs_first.npy"
                os.replace(out, first)
            elif not same_bits(first, out):
                sys.exit(f"{name}: the costs differ from the first run's")
            times[name][0].append(seconds)
            times[name][1].append(startup)
            print(f"turn {turn + 1}, {name}: {seconds:.2f} s, start-up {startup:.2f} s",
                  file=sys.stderr)
    rows = []
    for name, _, _ in configurations:
        seconds, startup = (float(np.median(x)) for x in times[name])
        steady = (args.sets - len(traces)) / max(seconds - startup, 1e-9)
        rows.append((name, seconds, startup, steady))

    base = rows[0][1]
    base_steady = rows[0][3]
    print(f"{args.sets} parameter sets x 2 x {traces.shape[2]} samples "
          f"({args.sets * traces[0].nbytes / 1e9:.1f} GB of traces, zarr default "
          f"compressor, {args.chunk} sets a chunk); {os.cpu_count()} CPUs, {cpu_model()}; "
          f"medians of {args.repeat} runs; every run's costs identical bit for bit.\n")
    print("| configuration | time (s) | sets/s | vs threads, --workers 1 | start-up (s) "
          "| steady sets/s | steady vs threads, --workers 1 |")
    print("|---|---|---|---|---|---|---|")
    for name, seconds, startup, steady in rows:
        print(f"| {name} | {seconds:.2f} | {args.sets / seconds:,.0f} | {base / seconds:.2f} "
              f"| {startup:.2f} | {steady:,.0f} | {steady / base_steady:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
