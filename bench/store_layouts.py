#!/usr/bin/env python3
"""Which store layout `cost-terms evaluate` reads fastest, against the same traces in memory.

Usage: /usr/bin/python3 bench/store_layouts.py [--sets 100000]
           [--layouts none:1024 blosc:1024 ...] [--configs memory:8 workers:1 ...]
           [--chunk-size N] [--repeat 5] [--tree NAME=DIR] [--work DIR]
           [--traces NPY --t NPY] [--build build/release]

Tiles a population (256 Luo-Rudy cells from the build's lr91_population, or
--traces and --t) into a zarr group of --sets parameter sets for every
--layouts entry COMPRESSOR:ROWS (none; blosc: zarr's default, Blosc LZ4
level 5 with byte shuffle; zstd: Blosc Zstandard level 1 with byte shuffle;
h5, h5lzf: an HDF5 file instead, unfiltered or LZF with byte shuffle; ROWS sets a chunk
of shape (ROWS, 2, L)), kept in --work for the next run.
Simulated cells, not synthetic curves, because the compressors' ratio and
speed depend on the traces.  Then it times, in a fresh process each:

  memory:K    cost_terms.evaluate(traces, t, mask, workers=K) on the traces
              already in memory (loading them not timed)
  npy:K       cost-terms evaluate traces.npy --t --mask --workers K: the same
              traces as a .npy, memory-mapped from the page cache
  workers:K   cost-terms evaluate STORE --workers K
  local:K     cost-terms evaluate STORE --scheduler local:K; its rate is the
              steady one: the sets after the first round of K tasks over the
              time from the first block handed on to the last (the cluster's
              start-up left out; give it many tasks, a small --chunk-size)

A configuration may name its own --chunk-size (workers:8/1024) and the
package it imports (workers:1@old, with --tree old=OTHER/python).  Only the
call is timed, not the interpreter and imports.  The configurations take
turns, repetition after repetition, and each ratio is formed within one
repetition, so a burst of load on a shared machine moves one repetition,
not a row: the tables give each ratio's min / median / max.  Every run's
costs are checked bit for bit against those of the first run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from machine import cpu_model

ROOT = Path(__file__).resolve().parent.parent
COMPRESSORS = ("none", "blosc", "zstd", "h5", "h5lzf")


def population(args):
    """(traces (M, 2, L), t, mask) to tile: given, or 256 simulated cells made once."""
    if args.traces:
        traces, t = np.load(args.traces), np.load(args.t)
        return traces, t, np.arange(len(traces)) % 7 == 3
    folder = args.work / "population"
    if not (folder / "traces.npy").exists():
        folder.mkdir(parents=True, exist_ok=True)
        # the simulator takes its sets from the study's sampler
        subprocess.run([sys.executable, "-m", "examples.population.draw_sets",
                        "--sets", "256", "--out", str(folder / "params.csv")], check=True, cwd=ROOT)
        subprocess.run([str(args.build / "examples" / "luo_rudy" / "lr91_population"),
                        "--params", str(folder / "params.csv"), "--out", str(folder),
                        "--quiet"], check=True)
    return (np.load(folder / "traces.npy"), np.load(folder / "t.npy"),
            np.load(folder / "mask.npy"))


def tiled(traces, start, stop):
    return traces[np.arange(start, stop) % len(traces)]


def compressor(name):
    from numcodecs import Blosc
    return {"none": dict(compressor=None), "blosc": dict(),
            "zstd": dict(compressor=Blosc("zstd", 1, Blosc.SHUFFLE)),
            "h5": dict(), "h5lzf": dict(compression="lzf", shuffle=True)}[name]


def store_path(work, layout, sets):
    suffix = ".h5" if layout[0].startswith("h5") else ".zarr"
    return work / f"{layout[0]}_{layout[1]}_{sets}{suffix}"


def store_attrs(path):
    """The attributes tiled_store left: sets, and the compression ratio."""
    if path.suffix == ".h5":
        import h5py
        with h5py.File(path, "r") as f:
            return dict(f.attrs)
    import zarr
    return dict(zarr.open_group(str(path), mode="r").attrs)


def tiled_hdf5(path, sets, pop, layout):
    import h5py
    traces, t, mask = pop
    tmp = path.with_name(path.name + ".partial")
    with h5py.File(tmp, "w") as f:
        rows = layout[1]
        out = f.create_dataset("traces", shape=(sets, 2, traces.shape[2]), dtype="f8",
                               chunks=(rows, 2, traces.shape[2]), **compressor(layout[0]))
        f["t"], f["mask"] = t, np.resize(mask, sets)
        for start in range(0, sets, rows):
            out[start:start + rows] = tiled(traces, start, min(start + rows, sets))
        f.attrs["sets"] = sets
        f.attrs["ratio"] = out.size * 8 / out.id.get_storage_size()
    os.replace(tmp, path)


def tiled_store(path, sets, pop, layout):
    """A zarr group of `sets` parameter sets, the population repeated; made once."""
    import zarr
    name, rows = layout
    if path.exists() and store_attrs(path).get("sets") == sets:
        return
    if name.startswith("h5"):
        return tiled_hdf5(path, sets, pop, layout)
    traces, t, mask = pop
    tmp = path.with_name(path.name + ".partial")
    group = zarr.open_group(str(tmp), mode="w")
    out = group.zeros("traces", shape=(sets, 2, traces.shape[2]), dtype="f8",
                      chunks=(rows, 2, traces.shape[2]), **compressor(name))
    group.array("t", t)
    group.array("mask", np.resize(mask, sets))
    for start in range(0, sets, rows):
        out[start:start + rows] = tiled(traces, start, min(start + rows, sets))
    group.attrs["sets"] = sets
    group.attrs["ratio"] = out.nbytes / out.nbytes_stored
    if path.exists():
        shutil.rmtree(path)
    os.replace(tmp, path)


def run_one(kind, k, source, out, chunk_size):
    """In a fresh process: one configuration's call, timed; prints its
    seconds and its rate in sets per second."""
    import contextlib

    import cost_terms
    from cost_terms import cli
    try:
        from cost_terms import stored as engine
    except ImportError:  # a checkout from before the public entry for stores
        from cost_terms.cli import cluster as engine
    if kind == "memory":
        traces, t, mask = cost_terms.read_batch(source)
        traces = np.ascontiguousarray(traces[:], dtype=np.float64)
        start = time.perf_counter()
        R = cost_terms.evaluate(traces, t, mask=mask, workers=k)
        seconds = time.perf_counter() - start
        np.save(out, R)
        print(seconds, len(R) / seconds)
        return
    stamps = []  # (time, sets) of each block the cluster hands on
    blocks_of = engine.row_blocks

    @contextlib.contextmanager
    def stamped(*args, **kwargs):
        with blocks_of(*args, **kwargs) as blocks:
            yield (stamps.append((time.perf_counter(), len(b))) or b for b in blocks)

    engine.row_blocks = stamped
    if kind == "npy":
        folder = Path(source)
        argv = ["evaluate", str(folder / "traces.npy"), "--t", str(folder / "t.npy"),
                "--mask", str(folder / "mask.npy")]
    else:
        argv = ["evaluate", str(source)]
    argv += ["-o", str(out), "--no-progress"]
    argv += ["--chunk-size", str(chunk_size)] if chunk_size else []
    argv += ["--scheduler", f"local:{k}"] if kind == "local" else ["--workers", str(k)]
    start = time.perf_counter()
    code = cli.main(argv)
    seconds = time.perf_counter() - start
    if code:
        sys.exit(code)
    if kind == "local":
        # The first K tasks run at once and end about together: the first
        # block handed on marks the end of that round.
        (first, rows), (last, _) = stamps[0], stamps[-1]
        after = sum(n for _, n in stamps) - k * rows
        rate = after / (last - first) if len(stamps) >= 2 * k and last > first else np.nan
    else:
        rate = len(np.load(out, mmap_mode="r")) / seconds
    print(seconds, rate)


def npy_copy(folder, sets, pop):
    """The stores' traces, t and mask as .npy files in `folder`; made once."""
    traces, t, mask = pop
    shape = (sets,) + traces.shape[1:]
    if (folder / "traces.npy").exists() and \
            np.load(folder / "traces.npy", mmap_mode="r").shape == shape:
        return folder
    folder.mkdir(parents=True, exist_ok=True)
    out = np.lib.format.open_memmap(folder / "traces.npy.partial", mode="w+",
                                    dtype="f8", shape=shape)
    for start in range(0, sets, 1024):
        out[start:start + 1024] = tiled(traces, start, min(start + 1024, sets))
    out.flush()
    del out
    np.save(folder / "t.npy", t)
    np.save(folder / "mask.npy", np.resize(mask, sets))
    os.replace(folder / "traces.npy.partial", folder / "traces.npy")
    return folder


def same_bits(a, b, rows=8192):
    x, y = np.load(a, mmap_mode="r"), np.load(b, mmap_mode="r")
    return x.shape == y.shape and all(
        np.array_equal(x[i:i + rows].view(np.uint64), y[i:i + rows].view(np.uint64))
        for i in range(0, len(x), rows))


def spread(values):
    return f"{min(values):.2f} / {float(np.median(values)):.2f} / {max(values):.2f}"


def parse_pair(text, kinds):
    """'kind:K' -> (kind, K).  A configuration 'kind:K[/CHUNK][@TREE]' is
    (kind, K, TREE or '', CHUNK or 0): CHUNK its --chunk-size (0: the
    command's own default), TREE the package it imports (see --tree)."""
    text, _, tree = text.partition("@")
    text, _, chunk = text.partition("/")
    kind, _, value = text.partition(":")
    if kind not in kinds or not value.isdigit() or int(value) < 1 \
            or not (chunk == "" or chunk.isdigit()):
        raise argparse.ArgumentTypeError(f"{text}: expected one of {kinds} ':' a count")
    if "workers" not in kinds:
        return kind, int(value)
    return kind, int(value), tree, int(chunk or 0)


def name_of(config):
    kind, k, tree, chunk = config
    return (f"{kind}:{k}" + (f", --chunk-size {chunk}" if chunk else "")
            + (f" @{tree}" if tree else ""))


# Ratios that answer the questions asked of the read path, formed within
# each repetition: (label, numerator, denominator, scale), a ratio of rates;
# numerator and denominator are matched with the same --chunk-size.
GOALS = [
    ("rate, --workers 8 / --workers 1", ("workers", 8, "", 0), ("workers", 1, "", 0), 1),
    ("time, --workers 8 / memory, 8 threads", ("memory", 8, "", 0), ("workers", 8, "", 0), 1),
    ("time, --workers 8 / the .npy, --workers 8", ("npy", 8, "", 0), ("workers", 8, "", 0), 1),
    ("steady rate, local:8 / (8 x local:1)", ("local", 8, "", 0), ("local", 1, "", 0), 8),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=100_000)
    parser.add_argument("--layouts", nargs="+", default=["none:1024", "blosc:1024"],
                        type=lambda s: parse_pair(s, COMPRESSORS))
    parser.add_argument("--configs", nargs="+",
                        default=["memory:8", "workers:1", "workers:8", "local:1", "local:8"],
                        type=lambda s: parse_pair(s, ("memory", "npy", "workers", "local")))
    parser.add_argument("--tree", action="append", default=[], metavar="NAME=DIR",
                        help="a configuration ending in @NAME imports cost_terms from DIR "
                             "(another checkout's python/, to compare read paths)")
    parser.add_argument("--chunk-size", type=int, default=0,
                        help="cost-terms evaluate --chunk-size of the configurations "
                             "that name none (default: the command's own)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-store-layouts")
    parser.add_argument("--traces", type=Path, help="(M, 2, L) .npy to tile instead")
    parser.add_argument("--t", type=Path, help="its time axis, with --traces")
    parser.add_argument("--run-one", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run_one:
        kind, k, store, out, chunk_size = args.run_one
        return run_one(kind, int(k), store, out, int(chunk_size) or None)

    trees = {"": ROOT / "python"}
    trees.update(entry.split("=", 1) for entry in args.tree)
    for _, _, tree, _ in args.configs:
        if tree not in trees:
            parser.error(f"@{tree}: no --tree {tree}=DIR")
    args.work.mkdir(parents=True, exist_ok=True)
    pop = population(args)
    lib = os.environ.get("COST_TERMS_LIBRARY", str(args.build / "src" / "libcost_terms.so"))
    stores = {}
    for layout in args.layouts:
        stores[layout] = store_path(args.work, layout, args.sets)
        tiled_store(stores[layout], args.sets, pop, layout)
    npy = None
    if any(kind == "npy" for kind, _, _, _ in args.configs):
        npy = npy_copy(args.work / f"npy_{args.sets}", args.sets, pop)

    out = args.work / f"costs_{os.getpid()}.npy"

    def timed(config, store):
        kind, k, tree, chunk = config
        env = dict(os.environ, PYTHONPATH=str(trees[tree]), COST_TERMS_LIBRARY=lib)
        r = subprocess.run([sys.executable, __file__, "--run-one", kind, str(k),
                            str(npy if kind == "npy" else store), str(out),
                            str(chunk or args.chunk_size or 0)], env=env, check=True,
                           stdout=subprocess.PIPE, text=True)
        seconds, rate = map(float, r.stdout.split()[-2:])
        return seconds, rate

    first = args.work / "costs_first.npy"
    first.unlink(missing_ok=True)
    seconds = {(layout, c): [] for layout in args.layouts for c in args.configs}
    rates = {(layout, c): [] for layout in args.layouts for c in args.configs}
    for turn in range(args.repeat):
        for layout in args.layouts:
            for config in args.configs:
                s, rate = timed(config, stores[layout])
                if not first.exists():
                    os.replace(out, first)
                elif not same_bits(first, out):
                    sys.exit(f"{layout} {name_of(config)}: the costs differ from the first run's")
                seconds[layout, config].append(s)
                rates[layout, config].append(rate)
                print(f"turn {turn + 1}, {layout[0]}:{layout[1]} {name_of(config)}: "
                      f"{s:.2f} s, {rate:,.0f} sets/s", file=sys.stderr)
    out.unlink(missing_ok=True)
    first.unlink(missing_ok=True)
    print_tables(args, pop[0], stores, seconds, rates)


def print_tables(args, traces, stores, seconds, rates):
    print(f"{args.sets:,} parameter sets x 2 x {traces.shape[2]} samples "
          f"({args.sets * traces[0].nbytes / 1e9:.1f} GB of float64); --chunk-size "
          f"{args.chunk_size or 'of the command'} where none is named; {os.cpu_count()} "
          f"CPUs, {cpu_model()}; {args.repeat} repetitions, the configurations taking "
          "turns; every run's costs identical bit for bit.  local:K rates are steady "
          "rates: the sets after the first round of K tasks over the time from the first block handed on to the last.\n")
    print("| store | configuration | time (s), median | sets/s, median "
          "| rate / first configuration's: min / median / max "
          "| rate / first store's: min / median / max |")
    print("|---|---|---|---|---|---|")
    labels = {}
    first_layout = args.layouts[0]
    for layout in args.layouts:
        ratio = store_attrs(stores[layout])["ratio"]
        labels[layout] = f"{layout[0]}, {layout[1]} rows a chunk ({ratio:.2f}:1)"
        base = rates[layout, args.configs[0]]
        for config in args.configs:
            r = rates[layout, config]
            print(f"| {labels[layout]} | {name_of(config)} "
                  f"| {float(np.median(seconds[layout, config])):.2f} "
                  f"| {float(np.median(r)):,.0f} | {spread([a / b for a, b in zip(r, base)])} "
                  f"| {spread([a / b for a, b in zip(r, rates[first_layout, config])])} |")
    goals = [(label + (f", --chunk-size {a[3]}" if a[3] else ""), a, b, scale)
             for label, (kind_a, k_a, _, _), (kind_b, k_b, _, _), scale in GOALS
             for a in args.configs for b in args.configs
             if a[:3] == (kind_a, k_a, "") and b[:3] == (kind_b, k_b, "") and a[3] == b[3]]
    goals += [(f"rate, {name_of(c)} / {name_of(base)}", c, base, 1)
              for c in args.configs for base in args.configs
              if c[2] == "" and base[2] and c[:2] == base[:2] and c[3] == base[3]]
    if goals:
        print("\n| store | ratio | min / median / max |\n|---|---|---|")
        for layout in args.layouts:
            for label, a, b, scale in goals:
                values = [x / (scale * y) for x, y in zip(rates[layout, a], rates[layout, b])]
                print(f"| {labels[layout]} | {label} | {spread(values)} |")


if __name__ == "__main__":
    sys.exit(main())
