#!/usr/bin/python3
"""Convergence of lr91_population's solvers against a tight reference.

    /usr/bin/python3 examples/luo_rudy/convergence.py [--build build/release]

Checks the Python port of the equations (lr91_reference.py) against the C++
right-hand side (lr91_rhs) at a few states, solves one beat of the control
cell from rest with scipy's Radau at rtol 1e-9, atol 1e-12, and prints a
Markdown table of each solver's errors in V_peak, V_dVdt_max, V_APD50,
V_APD90 and Ca_peak with its time per beat (the control cell 200 times on
one thread, best of three runs).
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(HERE))

import cost_terms  # noqa: E402
import lr91_reference as ref  # noqa: E402

TERMS = ["V_peak", "V_dVdt_max", "V_APD50", "V_APD90", "Ca_peak"]
UNITS = ["mV", "V/s", "ms", "ms", "uM"]
SOLVERS = [  # label, options
    *((f"CVODE rtol = atol = {tol}" + (" (default)" if tol == "1e-6" else ""), ["--rtol", tol, "--atol", tol])
      for tol in ("1e-3", "1e-4", "1e-5", "1e-6", "1e-7")),
    ("CVODE rtol 1e-5, atol 1e-7", ["--rtol", "1e-5", "--atol", "1e-7"]),
]
TIMING_COPIES = 200

# States where the equations take each branch: rest, the upstroke, the
# plateau, both removable singularities, below -100 mV; scaled cells too.
CHECK_STATES = [
    (ref.REST, 0.0, (1,) * 6),
    (ref.REST, -80.0, (1,) * 6),
    ((-20.0, 0.9, 0.2, 0.5, 0.01, 0.99, 0.01, 2e-4), 0.0, (1,) * 6),
    ((10.0, 0.99, 1e-4, 0.05, 0.9, 0.6, 0.2, 3e-3), 0.0, (0.7, 1.6, 1.2, 0.5, 2.0, 0.8)),
    ((-47.13, 0.1, 0.7, 0.8, 0.001, 0.9, 0.3, 1e-3), 0.0, (1,) * 6),
    ((-77.0, 0.01, 0.9, 0.9, 1e-4, 0.95, 0.4, 5e-4), 0.0, (1.3, 0.6, 1.9, 1.1, 0.9, 1.4)),
    ((-101.0, 0.001, 0.99, 0.99, 1e-6, 1.0, 0.005, 1e-4), 0.0, (1,) * 6),
]


def check_port(build, variant):
    """The largest relative difference between the port and lr91_rhs."""
    lines = "".join(" ".join(repr(float(v)) for v in (*y, i, *g)) + "\n"
                    for y, i, g in CHECK_STATES)
    out = subprocess.run([str(build / "lr91_rhs"), "--variant", variant], input=lines,
                         capture_output=True, text=True, check=True).stdout
    worst = 0.0
    for (y, i, g), row in zip(CHECK_STATES, out.splitlines()):
        cxx = np.array([float(v) for v in row.split()])
        py = np.array(ref.derivatives(y, ref.cell(g, variant), i))
        worst = max(worst, float(np.max(np.abs(cxx - py) / np.maximum(np.abs(cxx), 1e-300))))
    return worst


def terms(V, Ca, t):
    return dict(zip(cost_terms.TERM_NAMES, cost_terms.set_terms(V, Ca, t).tolist()))


def simulate(build, options, folder, copies=1, threads=1):
    params = folder / "control.csv"
    params.write_text("GNa,Gsi,GK,GK1,GKp,Gb\n" + "1,1,1,1,1,1\n" * copies)
    out = folder / "out"
    subprocess.run([str(build / "lr91_population"), "--params", str(params), "--beats", "1",
                    "--threads", str(threads), "--out", str(out), "--quiet", *options], check=True)
    traces, t = np.load(out / "traces.npy"), np.load(out / "t.npy")
    seconds = json.loads((out / "simulation.json").read_text())["seconds"]
    return traces[0, 0], traces[0, 1], t, seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=REPO / "build" / "release",
                        help="the build directory (default build/release)")
    args = parser.parse_args(argv)
    build = args.build / "examples" / "luo_rudy"
    for tool in ("lr91_population", "lr91_rhs"):
        if not (build / tool).is_file():
            sys.exit(f"convergence.py: {build / tool}: not built (cmake --build {args.build})")

    for variant in ("paper", "later"):
        worst = check_port(build, variant)
        if worst > 1e-12:
            sys.exit(f"convergence.py: the Python port differs from lr91_rhs by {worst:.3g} "
                     f"(relative, {variant})")
        print(f"right-hand side, {variant}: Python port within {worst:.1e} of lr91_rhs "
              "(relative)", file=sys.stderr)

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        _, _, t, _ = simulate(build, [], folder)
        print("solving the reference beat (Radau, rtol 1e-9, atol 1e-12)...", file=sys.stderr)
        exact = {}
        for variant in ("paper", "later"):
            exact[variant] = terms(*ref.reference_beat(t, ref.cell(variant=variant)), t)
        print("\nReference, control cell, first beat from rest:\n")
        print("| variant | " + " | ".join(f"{n} ({u})" for n, u in zip(TERMS, UNITS)) + " |")
        print("|---" * (len(TERMS) + 1) + "|")
        for variant, e in exact.items():
            print(f"| {variant} | " + " | ".join(f"{e[n]:.4f}" for n in TERMS) + " |")

        print("\nErrors against the reference (paper variant), time per beat:\n")
        print("| solver | " + " | ".join(f"{n} ({u})" for n, u in zip(TERMS, UNITS))
              + " | ms per beat |")
        print("|---" * (len(TERMS) + 2) + "|")
        for label, options in SOLVERS:
            got = terms(*simulate(build, options, folder)[:3])
            seconds = min(simulate(build, options, folder, TIMING_COPIES)[3] for _ in range(3))
            errors = " | ".join(f"{got[n] - exact['paper'][n]:+.2g}" for n in TERMS)
            print(f"| {label} | {errors} | {1000 * seconds / TIMING_COPIES:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
