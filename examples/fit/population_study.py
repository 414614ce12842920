#!/usr/bin/python3
"""Which conductance moves which term: regression and Sobol indices on Luo-Rudy 1991 cells.

A population drawn as the example population draws it (set 0 the control
cell, the others log-uniform), in the box of scalings 2^-0.4 .. 2^0.4
(0.76 to 1.32, where every cell of the designs below repolarises), is
simulated and measured; log APD90, peak, dV/dt max, Ca peak and Ca decay
are regressed on the log scalings (over all sets, and over those accepted
by the example's calibration ranges).  Then a Saltelli design of
N x (6 + 2) cells in the same box gives first-order and total Sobol
indices of the same log terms, by two estimators.  For a model that is
linear in the logs, the regression predicts S1_j = R² b_j² / sum_k b_k²
(every log scaling has the same variance), so the two methods can be
compared number for number, and on which conductance dominates.

Should a cell of the Sobol design not repolarise within the cycle, its
APD90 (and Ca decay) is at least the cycle length: such durations are
taken as the cycle length, so that no set drops out of the design, and
study.json counts them.

Two more views of the same population: partial least squares predicts the
scalings from all terms (its cross-validated error says which scalings the
terms determine), and a second population in the example's full box (0.5
to 2, where some cells fail) gives the logistic models of the outcomes.

Writes OUT/study.json, OUT/regression.png and OUT/sobol.png.
"""
import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]

import cost_terms
from cost_terms.analysis import design, indices, inverse, outcome_models, regress
from cost_terms.calibration import Range, accepted

from examples.fit.simulator_batch import CONDUCTANCES, Batch
from examples.population import options
from examples.population import sampling
from examples.population import simulation

STUDY_TERMS = ["V_APD90", "V_peak", "V_dVdt_max", "Ca_peak", "Ca_decay_20_80"]
DURATIONS = {"V_APD90", "Ca_decay_20_80"}
LOG2_HALF_WIDTH = 0.4
BCL = 1000.0
ESTIMATORS = ("martinez", "saltelli")
PROG = "examples.fit.population_study"


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=int, default=1000, help="population size (default 1000)")
    p.add_argument("--n", type=int, default=512,
                   help="Sobol base sample: N x 8 cells (default 512)")
    p.add_argument("--bootstrap", type=int, default=200,
                   help="bootstrap resamples of the Sobol intervals (default 200)")
    p.add_argument("--seed", type=int, default=1, help="seed of both designs (default 1)")
    p.add_argument("--beats", type=int, default=5, help="paced beats per cell (default 5)")
    p.add_argument("--threads", type=int, help="simulation threads (default: all cores)")
    p.add_argument("--simulator", type=Path, help="lr91_population binary")
    p.add_argument("--out", type=Path, default=REPO / "out" / "study", help="output folder")
    p.add_argument("--no-figure", action="store_true")
    return p


def _regression_record(fit):
    return {term: {"coefficient": fit.coefficient[i].tolist(), "ci_low": fit.ci_low[i].tolist(),
                   "ci_high": fit.ci_high[i].tolist(), "r2": float(fit.r2[i]),
                   "sets": int(fit.sets[i])}
            for i, term in enumerate(fit.terms)}


def _implied_s1(fit):
    """S1 that a model linear in the logs would have: R² b_j² / sum_k b_k²."""
    b2 = fit.coefficient ** 2
    return (fit.r2[:, None] * b2 / b2.sum(axis=1, keepdims=True))


def _design_outputs(batch, X):
    """(m, 5) log study terms of the design's cells, durations capped at the cycle."""
    traces, t, _ = batch.traces(2.0 ** X)
    R = cost_terms.evaluate(traces, t)          # unmasked: a failed cell still has a peak
    Y = np.stack([R[:, cost_terms.TERM_NAMES.index(term)] for term in STUDY_TERMS], axis=1)
    for k, term in enumerate(STUDY_TERMS):
        if term in DURATIONS:
            Y[:, k] = np.where(np.isfinite(Y[:, k]), np.minimum(Y[:, k], BCL), BCL)
    capped = int((Y[:, [k for k, t in enumerate(STUDY_TERMS) if t in DURATIONS]] >= BCL)
                 .any(axis=1).sum())
    return np.log(np.abs(Y)), capped


def _say(text):
    print(text, file=sys.stderr, flush=True)


def study(args):
    start = time.monotonic()
    _say(f"population: {args.sets} cells")
    batch = Batch(args.simulator, beats=args.beats, threads=args.threads)
    box = (2.0 ** -LOG2_HALF_WIDTH, 2.0 ** LOG2_HALF_WIDTH)
    params = sampling.scalings("log-uniform", args.seed, args.sets,
                               {name: box for name in CONDUCTANCES})
    R, mask = batch.cost_terms(params)
    ranges = [Range(term, low, high) for _, term, low, high, _ in options.NAMED_RANGES]
    keep = accepted(R, ranges, mask)
    unmasked = mask != 1
    fit_all = regress(R, params, CONDUCTANCES, terms=STUDY_TERMS, subset=unmasked)
    fit_accepted = regress(R, params, CONDUCTANCES, terms=STUDY_TERMS, subset=keep)
    smooth = [name for name in cost_terms.TERM_NAMES if not name.endswith("_peak_index")]
    inv = inverse(R, params, CONDUCTANCES, smooth, subset=unmasked, seed=args.seed)
    _say(f"outcomes: {args.sets} cells in the full box")
    wide = sampling.scalings("log-uniform", args.seed, args.sets, {})
    run = batch.simulate(wide)
    labels = [simulation.outcome_label(name) for name in simulation.OUTCOMES]
    outcome = np.array([labels[code] for code in run.outcome], dtype=object)
    models = outcome_models(outcome, wide, CONDUCTANCES)
    population_seconds = time.monotonic() - start

    X = design([(-LOG2_HALF_WIDTH, LOG2_HALF_WIDTH)] * len(CONDUCTANCES), args.n, args.seed)
    _say(f"Sobol design: {X.shape[0]} cells")
    simulated = time.monotonic()
    Y, capped = _design_outputs(batch, X)
    sobol_simulation = time.monotonic() - simulated
    sobol = {}
    for estimator in ESTIMATORS:
        s = indices(X, Y, args.n, estimator=estimator, bootstrap=args.bootstrap,
                    seed=args.seed, names=CONDUCTANCES, outputs=STUDY_TERMS)
        sobol[estimator] = s
    implied = _implied_s1(fit_all)
    main = sobol[ESTIMATORS[0]]
    dominant = {}
    for k, term in enumerate(STUDY_TERMS):
        i = fit_all.terms.index(term)
        dominant[term] = {
            "regression": CONDUCTANCES[int(np.argmax(np.abs(fit_all.coefficient[i])))],
            "sobol_S1": CONDUCTANCES[int(np.argmax(main.S1[k]))],
            "sobol_ST": CONDUCTANCES[int(np.argmax(main.ST[k]))],
        }
    record = {
        "command": " ".join([PROG] + [a for a in sys.argv[1:]]),
        "conductances": list(CONDUCTANCES), "terms": STUDY_TERMS,
        "scaling_box": list(box), "seed": args.seed, "beats": args.beats,
        "population": {"sets": args.sets, "unmasked": int(unmasked.sum()),
                       "accepted": int(keep.sum()),
                       "ranges": [str(r) for r in ranges],
                       "regression": _regression_record(fit_all),
                       "regression_accepted": _regression_record(fit_accepted),
                       "inverse": {"terms": len(smooth), "components": inv.components,
                                   "folds": inv.folds, "sets": inv.sets,
                                   "rmse_log": inv.rmse.tolist(), "q2": inv.q2.tolist()}},
        "outcomes": {"sets": args.sets, "box": list(sampling.DEFAULT_RANGE),
                     "counts": {label: int((outcome == label).sum()) for label in labels},
                     "models": [{"label": m.label, "sets": m.sets,
                                 "coefficient": m.coefficient.tolist(),
                                 "ci_low": [None if np.isnan(v) else v for v in m.ci_low],
                                 "ci_high": [None if np.isnan(v) else v for v in m.ci_high],
                                 "separated": m.separated} for m in models]},
        "sobol": {"n": args.n, "sets": int(X.shape[0]), "capped_at_cycle": capped,
                  "bootstrap": args.bootstrap,
                  **{name: {"S1": s.S1.tolist(), "ST": s.ST.tolist(),
                            "S1_interval": s.S1_interval.tolist(),
                            "ST_interval": s.ST_interval.tolist()}
                     for name, s in sobol.items()}},
        "implied_S1": implied.tolist(),
        "dominant": dominant,
        "seconds": {"population": population_seconds, "sobol_simulation": sobol_simulation,
                    "total": time.monotonic() - start},
    }
    return record, fit_all, main


def main(argv=None):
    args = _parser().parse_args(argv)
    record, fit, sobol = study(args)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "study.json").write_text(json.dumps(record, indent=1) + "\n")
    if not args.no_figure:
        from cost_terms.analysis.figures import heat_map, sobol_bars
        heat_map(args.out / "regression.png", fit,
                 title=f"log-log regression over {record['population']['unmasked']} cells "
                       "(95 % CI; hatched: contains 0)")
        sobol_bars(args.out / "sobol.png", sobol)
    for term, d in record["dominant"].items():
        print(f"{term:<15} dominant: regression {d['regression']:<4}  Sobol S1 "
              f"{d['sobol_S1']:<4}  ST {d['sobol_ST']}")
    print(f"wrote {args.out / 'study.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
