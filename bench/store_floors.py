#!/usr/bin/python3
"""A store's evaluation beside its floors: reading the chunk files, decoding them, evaluating in memory.

Usage: /usr/bin/python3 bench/store_floors.py [--sets 20000] [--length 1000]
           [--store-chunk 1024] [--compressor none|lz4] [--threads 8]
           [--repetitions 5] [--build build/release] [--work DIR] [--json FILE]

Writes (once, kept in --work) a zarr store of --sets synthetic sets
(bench/host_threads.py's batch) in chunks of --store-chunk rows, raw or
Blosc-compressed, and times in one process, the rows taking turns in every
repetition so that a burst of load on the shared machine moves one run of
each rather than one row:

  pread, K threads        each thread preads whole chunk files into a buffer it reuses
  decode, K threads       (compressed stores) zarr decodes each chunk into such a buffer
  memory, 1 and K threads cost_terms.evaluate on the traces already in memory
  store, 1 and K threads  cost_terms.stored.evaluate_store(STORE, workers=...), which
                          is what `cost-terms evaluate STORE --workers K` runs once
                          its start-up (bench/startup.py) is done

and prints each row's seconds and the ratios that the goals name, each as
min / median / max of the ratios formed turn by turn.  The store's costs
are compared bit for bit with the in-memory ones.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from host_threads import synthetic_batch  # noqa: E402
from machine import cpu_model  # noqa: E402


def write_store(path, sets, length, chunk, compressor):
    import zarr
    from numcodecs import Blosc

    key = {"sets": sets, "length": length, "chunk": chunk, "compressor": compressor}
    if path.exists() and dict(zarr.open_group(str(path), mode="r").attrs) == key:
        return
    import shutil
    shutil.rmtree(path, ignore_errors=True)
    traces, t = synthetic_batch(min(sets, 1024), length)
    codec = None if compressor == "none" else Blosc(cname=compressor, clevel=5,
                                                    shuffle=Blosc.SHUFFLE)
    group = zarr.open_group(str(path), mode="w")
    out = group.zeros("traces", shape=(sets, 2, length), dtype="f8",
                      chunks=(chunk, 2, length), compressor=codec)
    for start in range(0, sets, chunk):
        stop = min(start + chunk, sets)
        out[start:stop] = traces[np.arange(start, stop) % len(traces)]
    group.array("t", t)
    group.attrs.update(key)


def in_threads(jobs, threads, work):
    """work(job, buffer) over jobs on `threads` threads, each with its own buffer."""
    jobs = list(jobs)
    lock = threading.Lock()

    def run():
        buffer = {}
        while True:
            with lock:
                if not jobs:
                    return
                job = jobs.pop()
            work(job, buffer)

    pool = [threading.Thread(target=run) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()


def pread_files(files, threads):
    def work(name, buffer):
        fd = os.open(name, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            if buffer.get("b") is None or len(buffer["b"]) < size:
                buffer["b"] = bytearray(size)
            view, done = memoryview(buffer["b"]), 0
            while done < size:
                done += os.preadv(fd, [view[done:size]], done)
        finally:
            os.close(fd)
    in_threads(files, threads, work)


def decode_chunks(array, chunk, threads):
    sets = array.shape[0]

    def work(start, buffer):
        rows = min(chunk, sets - start)
        if buffer.get("b") is None:
            buffer["b"] = np.empty((chunk,) + array.shape[1:])
        array.get_basic_selection(slice(start, start + rows), out=buffer["b"][:rows])
    in_threads(range(0, sets, chunk), threads, work)


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=20000)
    parser.add_argument("--length", type=int, default=1000)
    parser.add_argument("--store-chunk", type=int, default=1024)
    parser.add_argument("--compressor", default="none")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--work", type=Path, default=Path("/tmp/cost_terms_store_floors"))
    parser.add_argument("--json", type=Path)
    args = parser.parse_args(argv)
    os.environ.setdefault("COST_TERMS_LIBRARY", str(args.build / "src" / "libcost_terms.so"))
    sys.path.insert(0, str(ROOT / "python"))
    import zarr

    import cost_terms
    from cost_terms import stored

    args.work.mkdir(parents=True, exist_ok=True)
    path = args.work / f"store_{args.sets}_{args.length}_{args.store_chunk}_{args.compressor}.zarr"
    write_store(path, args.sets, args.length, args.store_chunk, args.compressor)
    group = zarr.open_group(str(path), mode="r")
    t = group["t"][:]
    files = sorted(str(p) for p in (path / "traces").iterdir() if not p.name.startswith("."))
    traces = group["traces"][:]
    K = args.threads
    rows = {
        f"pread, {K} threads": lambda: pread_files(files, K),
        "pread, 1 thread": lambda: pread_files(files, 1),
        "memory, 1 thread": lambda: cost_terms.evaluate(traces, t, workers=1),
        f"memory, {K} threads": lambda: cost_terms.evaluate(traces, t, workers=K),
        "store, 1 thread": lambda: stored.evaluate_store(path, workers=1),
        f"store, {K} threads": lambda: stored.evaluate_store(path, workers=K),
    }
    if args.compressor != "none":
        rows[f"decode, {K} threads"] = lambda: decode_chunks(group["traces"], args.store_chunk, K)
    expected = cost_terms.evaluate(traces, t, workers=K)
    got = stored.evaluate_store(path, workers=K)
    assert (got.view(np.uint64) == expected.view(np.uint64)).all(), "store bits differ"
    for run in rows.values():  # warm the page cache and the code
        run()
    seconds = {name: [] for name in rows}
    for _ in range(args.repetitions):
        for name, run in rows.items():
            start = time.perf_counter()
            run()
            seconds[name].append(time.perf_counter() - start)

    def ratio(a, b):
        return spread([x / y for x, y in zip(seconds[a], seconds[b])])

    ratios = {
        f"store {K} threads vs store 1 thread (speed-up)": ratio("store, 1 thread",
                                                                 f"store, {K} threads"),
        f"store {K} threads / memory {K} threads": ratio(f"store, {K} threads",
                                                         f"memory, {K} threads"),
        f"store {K} threads / (pread + memory, {K} threads)": spread(
            [s / (p + m) for s, p, m in zip(seconds[f"store, {K} threads"],
                                            seconds[f"pread, {K} threads"],
                                            seconds[f"memory, {K} threads"])]),
    }
    if args.compressor != "none":
        ratios[f"decode {K} threads / memory {K} threads"] = ratio(f"decode, {K} threads",
                                                                   f"memory, {K} threads")
    figures = {"machine": cpu_model(), "load": os.getloadavg()[0],
               "store": {"sets": args.sets, "length": args.length,
                         "chunk": args.store_chunk, "compressor": args.compressor,
                         "bytes": traces.nbytes},
               "seconds": {k: spread(v) for k, v in seconds.items()},
               "ratios": ratios}
    print(f"{cpu_model()}, load {figures['load']:.1f}; {args.sets} sets x 2 x {args.length}, "
          f"chunks of {args.store_chunk} rows, compressor {args.compressor}, "
          f"{traces.nbytes / 2**20:.0f} MiB")
    print("| row | seconds (min / median / max) |\n|---|---|")
    for name, s in figures["seconds"].items():
        print(f"| {name} | {s['min']:.3f} / {s['median']:.3f} / {s['max']:.3f} |")
    print("\n| ratio | min / median / max |\n|---|---|")
    for name, r in ratios.items():
        print(f"| {name} | {r['min']:.2f} / {r['median']:.2f} / {r['max']:.2f} |")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
