#!/usr/bin/python3
"""Do the fit's reported uncertainties hold?  Noisy fits over several seeds, and a mismatch.

For each seed a hidden cell is drawn, recorded as --replicates noisy beats
(noise of --noise times each trace's amplitude on every sample) and fitted;
a scaling is covered when its error lies within the reported 95 % interval
(1.96 times its uncertainty with the other scalings free).  Then the paper
model is fitted to exact terms made by the later variant of the model, and
the warnings it gives are kept.

Writes OUT/coverage.json and the mismatch fit's figures, OUT/mismatch-fit.png
and OUT/mismatch-residuals.png; the fits' own records live in a temporary
folder.
"""
import argparse
import contextlib
import io
import json
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

from examples.fit import fit_conductances

REPO = Path(__file__).resolve().parents[2]
PROG = "examples.fit.coverage_study"
# The docs' examples and the tests use seeds below 100; the intervals' ways
# were tuned on seeds 301-320.
FIRST_SEED = 1001


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seeds", type=int, default=20, help="noisy fits (default 20)")
    p.add_argument("--first-seed", type=int, default=FIRST_SEED,
                   help=f"their seeds are F, F+1, ... (default {FIRST_SEED}: seeds that no "
                        "other page or check uses)")
    p.add_argument("--jobs", type=int, default=1, help="fits run at once (default 1)")
    p.add_argument("--noise", type=float, default=0.01, help="relative trace noise (0.01)")
    p.add_argument("--replicates", type=int, default=16, help="noisy beats per cell (16)")
    p.add_argument("--fit", nargs=argparse.REMAINDER, default=[],
                   help="further options for every fit (e.g. --beats 1 --generations 5)")
    p.add_argument("--out", type=Path, default=REPO / "out" / "coverage")
    return p


def _fit(options, out, figures=False):
    """fit_conductances' record; its printed report is kept, not shown."""
    said = io.StringIO()
    with contextlib.redirect_stdout(said), contextlib.redirect_stderr(io.StringIO()):
        code = fit_conductances.main(options + ["--out", str(out), "--no-progress"]
                                     + ([] if figures else ["--no-figure"]))
    if code != 0:
        raise SystemExit(f"{PROG}: the fit {' '.join(options)} ended with status {code}")
    return json.loads((out / "fit.json").read_text()), said.getvalue()


def main(argv=None):
    args = _parser().parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="coverage-study-") as work:
        return _study(args, Path(work), argv)


def _seed_fit(args, work, seed):
    record, _ = _fit(["--seed", str(seed), "--noise", repr(args.noise), "--replicates",
                      str(args.replicates)] + args.fit, work / f"seed-{seed}")
    true, recovered = np.array(record["true"]), np.array(record["recovered"])
    local = np.array(record["uncertainty_log2"]["others_free"])
    sd = np.array(record["intervals"]["sd_log2"])
    error = np.log2(recovered / true)
    return {"seed": seed, "success": record["success"], "cost": record["cost"],
            "terms": record["terms_fitted"], "method": record["intervals"]["method"],
            "quadratic": record["quadratic_check"]["agree"],
            "error_percent": (100 * (recovered / true - 1)).tolist(),
            "error_in_sd": (error / sd).tolist(), "error_in_local_sd": (error / local).tolist(),
            "within_95": record["within_95"], "within_95_local": record["within_95_local"],
            "warnings": record["warnings"], "seconds": record["seconds"]["total"]}


def _study(args, work, argv):
    from concurrent.futures import ProcessPoolExecutor

    seeds = list(range(args.first_seed, args.first_seed + args.seeds))
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        later = pool.submit(_fit, ["--seed", "1", "--data-variant", "later"] + args.fit,
                            work / "mismatch", True)
        fits = list(pool.map(_seed_fit, [args] * len(seeds), [work] * len(seeds), seeds))
        mismatch, _ = later.result()
    for f in fits:
        print(f"seed {f['seed']}: {sum(f['within_95'])} of 6 scalings inside their 95 % "
              f"interval ({f['method']}; local: {sum(f['within_95_local'])}), "
              f"cost {f['cost']:.3g} over {f['terms']} terms")
    covered = [w for f in fits for w in f["within_95"]]
    covered_local = [w for f in fits for w in f["within_95_local"]]
    z = np.array([f["error_in_sd"] for f in fits])
    z_local = np.array([f["error_in_local_sd"] for f in fits])
    summary = {
        "command": " ".join([PROG] + sys.argv[1:] if argv is None else [PROG] + argv),
        "noise": args.noise, "replicates": args.replicates,
        "conductances": mismatch["conductances"],
        "fits": fits,
        "seeds": seeds,
        "coverage_95": sum(covered) / len(covered),
        "coverage_95_local": sum(covered_local) / len(covered_local),
        "rms_z": float(np.sqrt(np.mean(z ** 2))),
        "rms_z_local": float(np.sqrt(np.mean(z_local ** 2))),
        "methods": {m: sum(f["method"] == m for f in fits) for m in
                    sorted({f["method"] for f in fits})},
        "converged": sum(f["success"] for f in fits),
        "mismatch": {"true": mismatch["true"], "recovered": mismatch["recovered"],
                     "cost": mismatch["cost"], "terms": mismatch["terms_fitted"],
                     "warnings": mismatch["warnings"], "success": mismatch["success"]},
    }
    args.out.mkdir(parents=True, exist_ok=True)
    for name in ("fit", "residuals"):
        shutil.copyfile(work / "mismatch" / f"{name}.png", args.out / f"mismatch-{name}.png")
    (args.out / "coverage.json").write_text(json.dumps(summary, indent=1) + "\n")
    print(f"coverage of the 95 % intervals: {sum(covered)} of {len(covered)} "
          f"({100 * summary['coverage_95']:.0f} %), RMS z {summary['rms_z']:.2f}; the local "
          f"ones: {sum(covered_local)} ({100 * summary['coverage_95_local']:.0f} %), RMS z "
          f"{summary['rms_z_local']:.2f}; mismatch fit: cost {mismatch['cost']:.4g}, "
          f"{len(mismatch['warnings'])} warnings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
