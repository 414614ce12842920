#!/usr/bin/python3
"""Speed and accuracy of lr91_population on a whole population.

    /usr/bin/python3 examples/luo_rudy/speed.py [--build build/release] [--sets 1000]
                                               [--seed 1] [--threads 2] [--model lr91|ord]
                                               [SIMULATOR OPTIONS...]

Simulates the driver's default population (log-uniform, seed 1, 5 beats at
1000 ms unless the options say otherwise) on --threads
threads with the given simulator options (default: its defaults), then again
at rtol 1e-8, atol 1e-10 on every core, and prints the time, the outcome
counts and the errors in V_APD90 and V_peak of the sets both runs call ok.
Target: errors of at most 0.1 ms and 0.1 mV for every set (the default
rtol = atol = 1e-6 meets it; docs/population.md has the table).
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
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(REPO))  # the study package `examples`

import cost_terms  # noqa: E402

TIGHT = ["--rtol", "1e-8", "--atol", "1e-10"]  # options given later win


def simulate(simulator, out, params_csv, threads, options):
    subprocess.run([str(simulator), "--params", str(params_csv), "--threads", str(threads),
                    "--out", str(out), "--quiet", *options], check=True)
    info = json.loads((out / "simulation.json").read_text())
    R = cost_terms.evaluate(np.load(out / "traces.npy"), np.load(out / "t.npy"))
    columns = [cost_terms.TERM_NAMES.index(n) for n in ("V_APD90", "V_peak")]
    return info, np.load(out / "outcome.npy"), R[:, columns]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=REPO / "build" / "release")
    parser.add_argument("--sets", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--model", default="lr91", help="lr91 (default) or ord, its scalings drawn")
    args, options = parser.parse_known_args(argv)
    simulator = args.build / "examples" / "luo_rudy" / "lr91_population"
    if not simulator.is_file():
        sys.exit(f"speed.py: {simulator}: not built (cmake --build {args.build})")
    from examples.population import models, sampling

    names = models.MODELS[args.model].parameters
    if args.model != models.DEFAULT:
        options = ["--model", args.model, *options]
    with tempfile.TemporaryDirectory() as tmp:
        params_csv = Path(tmp) / "sets.csv"
        sampling.write_params_csv(
            params_csv, sampling.Design("log-uniform", args.seed, args.sets, (), names).rows(), names)
        info, outcome, measured = simulate(simulator, Path(tmp) / "run", params_csv,
                                           args.threads, options)
        beats = np.load(Path(tmp) / "run" / "beats.npy")
        print(f"{args.sets} sets x {info['beats']} beats (mean {beats.mean():.1f}), "
              f"{info['solver']}: {info['seconds']:.2f} s on {info['threads']} threads "
              f"({1000 * info['seconds'] * info['threads'] / beats.sum():.2f} ms "
              f"per beat and thread); outcomes {info['outcomes']}")
        _, tight_outcome, tight = simulate(simulator, Path(tmp) / "tight", params_csv,
                                           len(os.sched_getaffinity(0)),
                                           options + TIGHT)
    both = (outcome == 0) & (tight_outcome == 0)
    print(f"outcomes differing from the tight run: {int((outcome != tight_outcome).sum())}")
    for k, (name, unit) in enumerate((("V_APD90", "ms"), ("V_peak", "mV"))):
        error = np.abs(measured[both, k] - tight[both, k])
        print(f"{name} error over {int(both.sum())} ok sets: max {error.max():.3g} {unit}, "
              f"99th percentile {np.percentile(error, 99):.3g} {unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
