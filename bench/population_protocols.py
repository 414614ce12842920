#!/usr/bin/python3
"""The simulator's time per 1,000 sets under each protocol, on 2 threads.

Usage: /usr/bin/python3 bench/population_protocols.py [--sets 200] [--repeats 5]
                                                      [--threads 2] [--build build/release]

Simulates the driver's default population (log-uniform, seed 1, its first
--sets sets) under each protocol in turn, one repetition of every protocol
per round so that a burst of load on a shared machine moves one repetition
of each rather than one row, and prints per protocol the seconds per 1,000
sets (min, median, max over the rounds, scaled from --sets) and the median
as a multiple of 5 beats at 1000 ms.  The rates, restitution and block
protocols of protocols.py cost one such run per rate, S2 interval or
concentration.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))  # the study package `examples`

from examples.population import sampling  # noqa: E402

PROTOCOLS = (  # label, simulator options
    ("5 beats, 1000 ms", ["--beats", "5"]),
    ("auto, 1000 ms", ["--beats", "auto"]),
    ("auto, 600 ms", ["--beats", "auto", "--bcl", "600"]),
    ("auto, 400 ms", ["--beats", "auto", "--bcl", "400"]),
    ("auto then one S2 at 500 ms", ["--beats", "auto", "--s2", "500"]),
)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sets", type=int, default=200)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--build", type=Path, default=REPO / "build" / "release")
    args = p.parse_args(argv)
    simulator = args.build / "examples" / "luo_rudy" / "lr91_population"
    if not simulator.is_file():
        sys.exit(f"population_protocols.py: {simulator}: not built")
    seconds = {label: [] for label, _ in PROTOCOLS}
    with tempfile.TemporaryDirectory() as tmp:
        csv = Path(tmp) / "sets.csv"
        sampling.write_params_csv(csv, sampling.Design("log-uniform", 1, 1000).rows(0, args.sets))
        for _ in range(args.repeats):
            for label, options in PROTOCOLS:
                out = Path(tmp) / "run"
                subprocess.run([str(simulator), "--params", str(csv), "--threads",
                                str(args.threads), "--out", str(out), "--quiet", *options],
                               check=True)
                info = json.loads((out / "simulation.json").read_text())
                seconds[label].append(info["seconds"] * 1000.0 / args.sets)
    base = statistics.median(seconds[PROTOCOLS[0][0]])
    print(f"| protocol | s per 1,000 sets on {args.threads} threads: min | median | max "
          "| median / 5 beats |")
    print("|---|---:|---:|---:|---:|")
    for label, _ in PROTOCOLS:
        s = seconds[label]
        print(f"| {label} | {min(s):.2f} | {statistics.median(s):.2f} | {max(s):.2f} "
              f"| {statistics.median(s) / base:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
