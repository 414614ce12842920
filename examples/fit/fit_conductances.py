#!/usr/bin/python3
"""Recover a hidden Luo-Rudy 1991 cell's six conductance scalings from its cost terms.

A target cell with scalings unknown to the fit is simulated once; its cost
terms become the targets of a weighted least-squares objective (each term
scaled by --tolerance times its value).  Differential evolution then searches
log2 scalings in [-1, 1] (scalings 0.5 to 2): each generation is one batch
through lr91_population and all_cost_terms, and failed simulations cost inf.
Finally a local sensitivity at the recovered point tells which scalings the
terms pin down and which they leave loose.

Writes OUT/fit.json and OUT/fit.png.
"""
import argparse
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import cost_terms  # noqa: E402
from cost_terms.calibration import Objective  # noqa: E402
from cost_terms.files import replaced_on_success  # noqa: E402

import sensitivity  # noqa: E402
from simulator_batch import CONDUCTANCES, Batch, SimulatorError  # noqa: E402

import run_folder  # noqa: E402  (the population's output-folder rules)

# Sample indices move in whole samples, so they carry no gradient; every
# other term varies smoothly with the scalings.
FIT_TERMS = [name for name in cost_terms.TERM_NAMES if not name.endswith("_peak_index")]
LOG2_BOUNDS = (-1.0, 1.0)
TARGET_DRAW = 0.75          # a drawn target lies within 2**-0.75 .. 2**0.75
SENSITIVITY_STEP = 0.01     # log2 units, 0.7 % of a scaling
# Pinned: a term error of --tolerance moves the scaling by at most 1.5 times
# as much when the other scalings may compensate; loose: by more.
PINNED = 1.5
PROG = "scripts/fit"


class UsageError(Exception):
    """Bad options: one line, exit 2."""


def _count(low):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value
    return parse


def _number(accept, requirement):
    """A float option that `accept` must admit; else "REQUIREMENT, got TEXT"."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not accept(value):
            raise argparse.ArgumentTypeError(f"{requirement}, got {text}")
        return value
    return parse


_scaling = _number(lambda v: 2.0 ** LOG2_BOUNDS[0] <= v <= 2.0 ** LOG2_BOUNDS[1],
                   "a scaling must lie in [0.5, 2]")
_tolerance = _number(lambda v: 0.0 < v < math.inf, "must be positive")
_noise = _number(lambda v: 0.0 <= v < 1.0, "must lie in [0, 1)")


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--target", nargs=len(CONDUCTANCES), type=_scaling,
                   metavar=CONDUCTANCES,
                   help="the hidden cell's scalings (default: drawn log-uniformly "
                        f"within [2^-{TARGET_DRAW}, 2^{TARGET_DRAW}] with --seed)")
    p.add_argument("--seed", type=_count(0), default=1, metavar="S",
                   help="seed of the drawn target and of the search (default 1)")
    p.add_argument("--generations", type=_count(1), default=250, metavar="G",
                   help="at most G generations after the initial one (default 250)")
    p.add_argument("--popsize", type=_count(1), default=10, metavar="M",
                   help=f"M x {len(CONDUCTANCES)} sets per generation (default 10)")
    p.add_argument("--beats", type=_count(1), default=5, metavar="B",
                   help="paced beats per cell; the last is measured (default 5)")
    p.add_argument("--tolerance", type=_tolerance, default=0.01, metavar="REL",
                   help="relative scale of each term's distance (default 0.01)")
    p.add_argument("--noise", type=_noise, default=0.0, metavar="REL",
                   help="multiply each target term by 1 + REL x a standard normal draw, "
                        "as a measurement would (default 0: the exact terms)")
    p.add_argument("--threads", type=_count(1), metavar="T",
                   help="simulation threads (default: the cores this process may use)")
    p.add_argument("--simulator", type=Path, metavar="PATH",
                   help="lr91_population (default: $LR91_POPULATION, else the release build)")
    p.add_argument("--out", type=Path, default=REPO / "out" / "fit", metavar="DIR",
                   help="output folder (default out/fit)")
    p.add_argument("--no-figure", action="store_true", help="write no fit.png")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


class Search:
    """The objective as differential evolution sees it, one batch per call."""

    def __init__(self, batch, objective, bar):
        self.batch = batch
        self.objective = objective
        self.bar = bar
        self.best = []          # best cost so far after each call

    def __call__(self, log2_scalings):
        R, mask = self.batch.cost_terms(2.0 ** log2_scalings.T)
        cost = self.objective(R, mask)
        lowest = float(cost.min()) if cost.size else math.inf
        self.best.append(min(lowest, self.best[-1]) if self.best else lowest)
        if self.bar is not None:
            self.bar.update(1)
            self.bar.set_postfix_str(f"best cost {self.best[-1]:.3g}")
        return cost


def _draw_target(batch, seed):
    """A healthy cell drawn with `seed`: (scalings, its cost terms)."""
    rng = np.random.default_rng(seed)
    for _ in range(20):
        scalings = 2.0 ** rng.uniform(-TARGET_DRAW, TARGET_DRAW, len(CONDUCTANCES))
        R, mask = batch.cost_terms(scalings[None])
        if mask[0] != 1:
            return scalings, R[0]
    raise SimulatorError(f"seed {seed}: 20 drawn target cells all failed to simulate")


def _progress(total, disabled):
    if disabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="gen", file=sys.stderr, disable=None,
                desc="differential evolution")


def _percent(log2_width):
    return 100.0 * (2.0 ** log2_width - 1.0)


def report(names, true, recovered, sens, tolerance):
    """The table of scalings and the verdict on each, as text; (text, pinned, loose)."""
    term_error = 100.0 * tolerance
    lines = [f"conductance  true     recovered  error     uncertainty at {term_error:g} % term error",
             "                                          alone     others free  partner"]
    pinned, loose = [], []
    for j, name in enumerate(names):
        error = 100.0 * (recovered[j] / true[j] - 1.0)
        alone, marginal = _percent(sens.alone[j]), _percent(sens.marginal[j])
        (pinned if marginal <= PINNED * term_error else loose).append(name)
        partner = int(np.argmax(np.where(np.arange(len(names)) == j, -1.0,
                                         np.abs(sens.correlation[j]))))
        lines.append(f"{name:<12} {true[j]:<8.4f} {recovered[j]:<10.4f} {error:+7.2f} %  "
                     f"{alone:7.2f} %  {marginal:8.2f} %   {names[partner]} "
                     f"({sens.correlation[j, partner]:+.2f})")
    verdict = (f"The terms pin down {', '.join(pinned) or 'no scaling'} (a {term_error:g} % "
               f"term error moves them by at most {PINNED:g} times as much)")
    if loose:
        verdict += (f"; they leave {', '.join(loose)} loose: those trade against their "
                    "partner (correlation in brackets) with little change in the terms.")
    else:
        verdict += "."
    return "\n".join(lines) + "\n" + verdict, pinned, loose


def _write_json(path, record):
    with replaced_on_success(path) as tmp:
        Path(tmp).write_text(json.dumps(record, indent=2) + "\n")


def _write_figure(path, names, true, recovered, sens, tolerance, best, title):
    from fit_figure import plot_fit
    with replaced_on_success(path) as tmp:
        plot_fit(str(tmp), names, true, recovered, sens.marginal, tolerance, np.array(best),
                 title)


def run(args):
    from scipy.optimize import differential_evolution

    try:
        run_folder.check_place(args.out)
    except run_folder.PlaceError as exc:
        raise UsageError(f"--out {exc}") from None
    batch = Batch(args.simulator, beats=args.beats, threads=args.threads)
    start = time.monotonic()
    if args.target is None:
        true, reference = _draw_target(batch, args.seed)
    else:
        true = np.array(args.target)
        R, mask = batch.cost_terms(true[None])
        if mask[0] == 1:
            raise UsageError(f"--target {' '.join(map(str, args.target))}: this cell fails "
                             "to simulate, so it has no cost terms to fit")
        reference = R[0]
    if args.noise:
        noise = np.random.default_rng([args.seed, 1]).standard_normal(reference.shape)
        reference = reference * (1.0 + args.noise * noise)
    objective = Objective.matching(reference, FIT_TERMS, args.tolerance)
    dims = len(CONDUCTANCES)
    print(f"hidden target: {len(objective.targets)} cost terms of a cell paced for "
          f"{args.beats} beats, each matched within {100 * args.tolerance:g} % of its value"
          + (f"; terms perturbed by {100 * args.noise:g} % noise" if args.noise else ""))

    bar = _progress(args.generations + 1, args.no_progress)
    search = Search(batch, objective, bar)
    try:
        with np.errstate(invalid="ignore"):  # failed sets: inf energies in scipy's spread
            result = differential_evolution(
                search, [LOG2_BOUNDS] * dims, popsize=args.popsize, maxiter=args.generations,
                seed=args.seed, vectorized=True, updating="deferred", polish=False,
                init="latinhypercube")
    finally:
        if bar is not None:
            bar.close()
    recovered = 2.0 ** result.x
    fit_seconds = time.monotonic() - start

    points = sensitivity.central_design(result.x, SENSITIVITY_STEP)
    R, mask = batch.cost_terms(2.0 ** points)
    if (mask == 1).any():
        raise SimulatorError("a cell next to the recovered one failed to simulate; "
                             "no sensitivity can be formed")
    sens = sensitivity.from_distances(objective.distances(R), SENSITIVITY_STEP)
    seconds = time.monotonic() - start

    print(f"differential evolution: {len(search.best) - 1} generations of "
          f"{args.popsize * dims} sets, {batch.sets_simulated} sets simulated in "
          f"{seconds:.1f} s; best cost {search.best[0]:.4g} at first, "
          f"{search.best[-1]:.4g} at the end")
    marks = sorted(set(np.linspace(0, len(search.best) - 1, 6).round().astype(int)))
    print("best cost by generation: " + ", ".join(f"{g}: {search.best[g]:.3g}" for g in marks))
    table, pinned, loose = report(CONDUCTANCES, true, recovered, sens, args.tolerance)
    print(table)

    run_folder.target(args.out).mkdir(parents=True, exist_ok=True)  # a link: where it points
    record = {
        "conductances": list(CONDUCTANCES),
        "true": true.tolist(), "recovered": recovered.tolist(),
        "best_cost_per_generation": search.best,
        "uncertainty_log2": {"alone": sens.alone.tolist(), "others_free": sens.marginal.tolist(),
                             "correlation": sens.correlation.tolist()},
        "pinned": pinned, "loose": loose,
        "terms": objective.terms, "tolerance": args.tolerance, "noise": args.noise,
        "beats": args.beats, "popsize": args.popsize, "generations": len(search.best) - 1,
        "seed": args.seed, "sets_simulated": batch.sets_simulated,
        "seconds": {"search": fit_seconds, "total": seconds},
    }
    _write_json(args.out / "fit.json", record)
    figure = args.out / "fit.png"
    if args.no_figure:
        figure.unlink(missing_ok=True)
    else:
        _write_figure(figure, CONDUCTANCES, true, recovered, sens, args.tolerance, search.best,
                      f"Luo-Rudy 1991: six scalings from {len(objective.targets)} cost terms")
    print(f"wrote {args.out / 'fit.json'}" + ("" if args.no_figure else f" and {figure}"))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        return run(args)
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except (SimulatorError, OSError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; nothing written", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
