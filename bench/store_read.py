#!/usr/bin/python3
"""`cost-terms evaluate` on a zarr store: threads, a cluster's processes, and the same traces in memory.

Usage: /usr/bin/python3 bench/store_read.py [--sets 100000] [--length 1000]
           [--store-chunk 1024] [--compressor none|lz4|zstd|...] [--chunk-size N]
           [--repeats 5] [--baseline PYTHON_DIR] [--scheduler]
           [--build build/release] [--work DIR] [--json FILE]

Writes a store of --sets synthetic parameter sets (action potentials and
calcium transients, bench/host_threads.py's batch) in chunks of
--store-chunk rows with the given Blosc compressor, and the same traces as
a .npy (both kept in --work for the next run).  Then it times, each run in
a fresh process, around the command's own call (the interpreter's start
and the imports left out), the runs taking turns so that a burst of load
on the shared machine moves one run of each rather than one row:

  workers 1, workers 8        cost-terms evaluate STORE -o costs.npy --workers K
  .npy, workers 1 and 8       the same traces from the .npy (a memory map of the page cache)
  cluster of 1, cluster of 8  --scheduler tcp://... on a running LocalCluster of K
                              one-thread worker processes (--scheduler): the steady state
  baseline, workers 1 and 8   the store with the package in PYTHON_DIR (--baseline)
  memory, 1 and 8 threads     cost_terms.evaluate alone, on the traces read into memory

Each ratio is formed turn by turn and printed as its median and range.
Every run's costs are compared bit for bit with the first one's.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from host_threads import synthetic_batch  # noqa: E402

STORE_WRITE_ROWS = 4096


def write_store(path, sets, length, chunk, compressor):
    """A zarr group of `sets` synthetic sets; made once, kept for later runs."""
    import zarr
    from numcodecs import Blosc

    key = {"sets": sets, "length": length, "chunk": chunk, "compressor": compressor}
    if path.exists() and dict(zarr.open_group(str(path), mode="r").attrs) == key:
        return
    import shutil
    shutil.rmtree(path, ignore_errors=True)
    group = zarr.open_group(str(path), mode="w")
    codec = None if compressor == "none" else Blosc(cname=compressor, clevel=5,
                                                    shuffle=Blosc.SHUFFLE)
    out = group.zeros("traces", shape=(sets, 2, length), dtype="f8",
                      chunks=(chunk, 2, length), compressor=codec)
    step = max(chunk, STORE_WRITE_ROWS // chunk * chunk)
    t = None
    for start in range(0, sets, step):
        stop = min(start + step, sets)
        block, t = synthetic_batch(stop - start, length, seed=start)
        out[start:stop] = block
    group.array("t", t)
    group.attrs.update(key)


def npy_copy(store, folder):
    """The store's traces and time axis as .npy files beside it; made once."""
    import zarr
    traces, t = folder / f"{store.stem}.npy", folder / f"{store.stem}_t.npy"
    if not traces.exists():
        group = zarr.open_group(str(store), mode="r")
        tmp = folder / "partial.npy"
        np.save(tmp, group["traces"][...])
        np.save(t, group["t"][...])
        os.replace(tmp, traces)
    return traces, t


# Times the command's call in a fresh process, after the imports (Dask's
# among them, which the command makes when it is given --scheduler).
DRIVER = """
import sys, time
import numpy, zarr
if any(arg.startswith("--scheduler") for arg in sys.argv):
    import dask, dask.array, distributed
from cost_terms.cli.main import main
start = time.perf_counter()
status = main(sys.argv[1:])
print(time.perf_counter() - start)
sys.exit(status)
"""


def timed(argv, env):
    result = subprocess.run([sys.executable, "-c", DRIVER, *argv], env=env, check=True,
                            capture_output=True, text=True)
    return float(result.stdout.split()[-1])


def in_memory(store, workers):
    """Seconds of cost_terms.evaluate alone on the store's traces held in memory."""
    code = ("import sys, time, zarr, numpy as np, cost_terms\n"
            f"g = zarr.open_group({str(store)!r}, mode='r')\n"
            "traces, t = g['traces'][...], g['t'][...]\n"
            f"cost_terms.evaluate(traces[:64], t, workers={workers})\n"
            "start = time.perf_counter()\n"
            f"R = cost_terms.evaluate(traces, t, workers={workers})\n"
            "print(time.perf_counter() - start)\n")
    return code


def spread(values):
    return [min(values), statistics.median(values), max(values)]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=int, default=100_000)
    p.add_argument("--length", type=int, default=1000)
    p.add_argument("--store-chunk", type=int, default=1024)
    p.add_argument("--compressor", default="lz4", help="Blosc cname, or none")
    p.add_argument("--chunk-size", type=int, help="--chunk-size of the command (its default)")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--baseline", type=Path, help="another package's python/ folder")
    p.add_argument("--scheduler", action="store_true", help="also --scheduler local:8")
    p.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    p.add_argument("--work", type=Path, default=ROOT / "build" / "bench-stores")
    p.add_argument("--json", type=Path, help="also write the figures here")
    args = p.parse_args()

    args.work.mkdir(parents=True, exist_ok=True)
    name = f"{args.sets}x{args.length}_{args.store_chunk}_{args.compressor}"
    store = args.work / f"{name}.zarr"
    write_store(store, args.sets, args.length, args.store_chunk, args.compressor)
    library = str(args.build / "src" / "libcost_terms.so")

    def env(python_dir):
        return dict(os.environ, PYTHONPATH=str(python_dir), COST_TERMS_LIBRARY=library)

    def cli(inputs, out, *options):
        argv = ["evaluate", *map(str, inputs), "-o", str(out), "--no-progress", *options]
        return argv + (["--chunk-size", str(args.chunk_size)] if args.chunk_size else [])

    current = ROOT / "python"
    npy, npy_t = npy_copy(store, args.work)
    clusters = {}
    runs = {"workers 1": (current, ["--workers", "1"]),
            "workers 8": (current, ["--workers", "8"]),
            ".npy, workers 1": (current, ["--workers", "1"]),
            ".npy, workers 8": (current, ["--workers", "8"])}
    if args.scheduler:
        from distributed import Client, LocalCluster
        for k in (1, 8):
            clusters[k] = LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
            with Client(clusters[k]) as client:  # the workers import the package once
                client.run(lambda: __import__("cost_terms.stored"))
            runs[f"cluster of {k}"] = (current, ["--scheduler", clusters[k].scheduler_address])
    if args.baseline:
        runs["baseline, workers 1"] = (args.baseline, ["--workers", "1"])
        runs["baseline, workers 8"] = (args.baseline, ["--workers", "8"])
    seconds = {k: [] for k in list(runs) + ["memory, 1 thread", "memory, 8 threads"]}
    first = args.work / "costs_first.npy"
    out = args.work / "costs.npy"
    for turn in range(args.repeats):
        for label, (python_dir, options) in runs.items():
            inputs = [npy, "-t", npy_t] if label.startswith(".npy") else [store]
            seconds[label].append(timed(cli(inputs, out, *options), env(python_dir)))
            if turn == 0 and label == "workers 1":
                os.replace(out, first)
            elif not np.array_equal(np.load(first).view(np.uint64), np.load(out).view(np.uint64)):
                sys.exit(f"{label}: the costs differ from the first run's")
        for threads in (1, 8):
            result = subprocess.run([sys.executable, "-c", in_memory(store, threads)],
                                    env=env(current), check=True, capture_output=True, text=True)
            seconds[f"memory, {threads} thread{'s' if threads > 1 else ''}"].append(
                float(result.stdout))
        print(f"turn {turn + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in seconds.items()),
              file=sys.stderr)

    for cluster in clusters.values():
        cluster.close()

    def ratio(a, b):
        return spread([x / y for x, y in zip(seconds[a], seconds[b])])

    figures = {
        "command": " ".join(["bench/store_read.py"] + sys.argv[1:]),
        "sets": args.sets, "length": args.length, "store_chunk": args.store_chunk,
        "compressor": args.compressor, "chunk_size": args.chunk_size, "repeats": args.repeats,
        "cpus": os.cpu_count(),
        "rows": [{"run": k, "seconds": spread(seconds[k]),
                  "sets_per_s": args.sets / statistics.median(seconds[k])} for k in seconds],
        "ratios": {"workers 8 vs workers 1 (speed-up)": ratio("workers 1", "workers 8"),
                   "workers 8 / .npy, workers 8": ratio("workers 8", ".npy, workers 8"),
                   "workers 8 / memory, 8 threads": ratio("workers 8", "memory, 8 threads")},
    }
    if args.scheduler:
        figures["ratios"]["cluster of 8 vs cluster of 1 (speed-up)"] = ratio("cluster of 1",
                                                                              "cluster of 8")
        figures["ratios"]["cluster of 8 vs workers 1 (speed-up)"] = ratio("workers 1",
                                                                           "cluster of 8")
    if args.baseline:
        figures["ratios"]["workers 1 vs baseline (speed-up)"] = ratio("baseline, workers 1",
                                                                       "workers 1")
        figures["ratios"]["workers 8 vs baseline (speed-up)"] = ratio("baseline, workers 8",
                                                                       "workers 8")
    print(table(figures))
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")


def table(f):
    def text(s):
        return f"{s[1]:.2f} ({s[0]:.2f}–{s[2]:.2f})"

    lines = [f"{f['sets']:,} sets × 2 × {f['length']:,} samples, store chunks of "
             f"{f['store_chunk']:,} rows, Blosc {f['compressor']}, "
             f"--chunk-size {f['chunk_size'] or 'default'}; medians (min–max) of "
             f"{f['repeats']} turns of `{f['command']}`.", "",
             "| run | time (s) | sets/s |", "|---|---|---|"]
    for r in f["rows"]:
        lines.append(f"| {r['run']} | {text(r['seconds'])} | {r['sets_per_s']:,.0f} |")
    lines += ["", "| ratio of times, turn by turn | median (min–max) |", "|---|---|"]
    for k, s in f["ratios"].items():
        lines.append(f"| {k} | {text(s)} |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
