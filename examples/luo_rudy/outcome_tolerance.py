#!/usr/bin/python3
"""Outcome classes that depend on the solver tolerance, on fresh populations.

    /usr/bin/python3 examples/luo_rudy/outcome_tolerance.py [--simulator PATH]
        [--seeds 31,37] [--sets 300] [--beats 20] [--threads 4]

For each seed, the driver's log-uniform population paced --beats beats at
1000 ms by each integrator at its default tolerance, with and without the
recheck of borderline cells (--recheck 0), against CVODE at rtol = atol =
1e-10: the sets whose outcome class differs from the tight solve's, and how
many sets the recheck paced again.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))  # the study package `examples`

from examples.population import sampling  # noqa: E402

WAYS = (("ndf", []), ("ndf, no recheck", ["--recheck", "0"]),
        ("cvode", ["--integrator", "cvode"]),
        ("cvode, no recheck", ["--integrator", "cvode", "--recheck", "0"]))
TIGHT = ["--integrator", "cvode", "--rtol", "1e-10", "--atol", "1e-10", "--recheck", "0"]


def run(simulator, params, out, threads, beats, options):
    subprocess.run([str(simulator), "--params", str(params), "--out", str(out), "--quiet",
                    "--threads", str(threads), "--beats", str(beats), *options], check=True)
    return (np.load(out / "outcome.npy"),
            json.loads((out / "simulation.json").read_text())["recheck"]["sets_rechecked"])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.environ.get("LR91_POPULATION",
                             REPO / "build" / "study" / "luo_rudy" / "lr91_population")
    parser.add_argument("--simulator", type=Path, default=Path(default))
    parser.add_argument("--seeds", default="31,37")
    parser.add_argument("--sets", type=int, default=300)
    parser.add_argument("--beats", type=int, default=20)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args(argv)
    print(f"| seed | integrator | sets differing from CVODE at 1e-10 | sets paced again |")
    print("|---|---|---|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for seed in (int(s) for s in args.seeds.split(",")):
            params = Path(tmp) / f"seed{seed}.csv"
            sampling.write_params_csv(params, sampling.Design("log-uniform", seed, args.sets).rows())
            tight, _ = run(args.simulator, params, Path(tmp) / "tight", args.threads, args.beats,
                           TIGHT)
            for name, options in WAYS:
                outcome, rechecked = run(args.simulator, params, Path(tmp) / "run", args.threads,
                                         args.beats, options)
                differ = np.flatnonzero(outcome != tight)
                said = ", ".join(f"{n} ({int(outcome[n])} for {int(tight[n])})" for n in differ)
                print(f"| {seed} | {name} | {len(differ)}{': ' + said if said else ''} "
                      f"| {rechecked} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
