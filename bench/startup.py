#!/usr/bin/python3
"""Start-up of each command of `cost-terms`, against a bare `python3 -c "import numpy, ctypes"`.

Usage: /usr/bin/python3 bench/startup.py [--repetitions R] [--build BUILD_DIR]
                                         [--package DIR] [--json OUT]

Each command runs as a whole process (`python3 -m cost_terms ...`), in
turns with the bare import, R times: per command the wall seconds and the
ratio to the bare import of the same turn, each as min/median/max.  A
command's start-up is its `--help` (the imports, the parser), and for
evaluate and terms also a small real run (8 sets of 200 samples).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
BARE = [PYTHON, "-c", "import numpy, ctypes"]


def commands(work):
    cli = [PYTHON, "-m", "cost_terms"]
    runs = {name: cli + [name, "--help"] for name in
            ("evaluate", "terms", "plot", "select", "beats", "targets", "plot-beats",
             "sensitivity")}
    runs["evaluate, 8 sets"] = cli + ["evaluate", str(work / "traces.npy"), "-t",
                                      str(work / "t.npy"), "-o", str(work / "out.npy"),
                                      "--no-progress"]
    runs["terms, listed"] = cli + ["terms"]
    return runs


def small_batch(work):
    import numpy as np
    t = np.linspace(0.0, 400.0, 200)
    shape = np.exp(-((t - 50.0) / 30.0) ** 2)
    traces = np.stack([np.stack([-80 + 120 * shape * (1 + 0.01 * k), 0.1 + shape])
                       for k in range(8)])
    np.save(work / "traces.npy", traces)
    np.save(work / "t.npy", t)


def seconds(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    parser.add_argument("--package", type=Path, default=ROOT / "python",
                        help="the folder that holds the cost_terms package to time "
                             "(another checkout's, to compare)")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args(argv)
    env = dict(os.environ, PYTHONPATH=str(args.package),
               COST_TERMS_LIBRARY=str(args.build / "src" / "libcost_terms.so"))
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        small_batch(work)
        runs = commands(work)
        for argv_ in runs.values():  # warm the page cache and the bytecode
            seconds(argv_, env)
        bare, times, ratios = [], {k: [] for k in runs}, {k: [] for k in runs}
        for _ in range(args.repetitions):
            for name, argv_ in runs.items():
                b = seconds(BARE, env)
                s = seconds(argv_, env)
                bare.append(b)
                times[name].append(s)
                ratios[name].append(s / b)
    figures = {"bare import": spread(bare),
               "commands": {k: {"seconds": spread(times[k]), "ratio": spread(ratios[k])}
                            for k in runs}}
    print(f"bare `import numpy, ctypes`: median {figures['bare import']['median']:.3f} s")
    print("| command | seconds (min / median / max) | ratio to bare (min / median / max) |")
    print("|---|---|---|")
    for name, row in figures["commands"].items():
        s, r = row["seconds"], row["ratio"]
        print(f"| {name} | {s['min']:.3f} / {s['median']:.3f} / {s['max']:.3f} "
              f"| {r['min']:.2f} / {r['median']:.2f} / {r['max']:.2f} |")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
