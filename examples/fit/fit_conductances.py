#!/usr/bin/python3
"""Recover a hidden Luo-Rudy 1991 cell's six conductance scalings from its cost terms.

A target cell with scalings unknown to the fit is simulated once; its cost
terms become the targets of a weighted least-squares objective: each term
scaled by --tolerance times its value, or, with --noise, the mean of
--replicates noisy beats weighted by the covariance of that mean; or the
targets come from a file (--targets, term,mean,sd or term,low,high).
Differential evolution then searches log2 scalings in [-1, 1] (scalings 0.5
to 2): each generation is one batch through lr91_population and
all_cost_terms, and failed simulations cost inf.  A least-squares polish
follows.  Finally a local sensitivity at the recovered point tells which
scalings the terms pin down and which they leave loose, and the fit warns
when a scaling ends at a bound, when the residual is far above the targets'
spread (the model does not fit: try --data-variant later), or when the
search did not converge.

Writes OUT/fit.json, OUT/fit.png and OUT/residuals.png (and OUT/posterior.png
with --posterior).
"""
import argparse
import importlib
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]

from cost_terms.calibration import fit_warnings
from cost_terms.files import replaced_on_success

from examples.fit import fit_data
from examples.fit import intervals
from examples.fit import rates
from examples.fit import sensitivity
from examples.fit.polish import polish
from examples.fit.simulator_batch import CONDUCTANCES, Batch, SimulatorError

from examples.population import run_folder  # the population's output-folder rules

LOG2_BOUNDS = (-1.0, 1.0)
SENSITIVITY_STEP = 0.01     # log2 units, 0.7 % of a scaling
# Pinned: a term error of its target's spread moves the scaling by at most
# 1.5 times the typical relative spread when the other scalings may
# compensate; loose: by more.
PINNED = 1.5
# Differential evolution has converged when its population's costs differ by
# less than this (in squared target spreads) plus 1 % of their mean.
SEARCH_ATOL = 0.5
POLISH_EVALUATIONS = 30
# With noise: the bias is formed at the search's result, then at each polished point.
NOISE_ROUNDS = 3
Z95 = intervals.Z95
# Steps of the posterior sample taken when the objective is not quadratic
# along a loose direction: 24 walkers x 120 steps, started from the
# Gaussian of the intervals (so a short burn-in), about half the search's
# simulations.
AUTO_POSTERIOR_STEPS = 120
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
def _cycle_lengths(text):
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected cycle lengths in ms separated by "
                                         f"commas, got {text!r}") from None
    if not all(0.0 < v < math.inf for v in values) or len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(f"expected distinct positive cycle lengths, got {text}")
    return values


_noise = _number(lambda v: 0.0 <= v < 1.0, "must lie in [0, 1)")


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--target", nargs=len(CONDUCTANCES), type=_scaling,
                   metavar=CONDUCTANCES,
                   help="the hidden cell's scalings (default: drawn log-uniformly "
                        f"within [2^-{fit_data.TARGET_DRAW}, 2^{fit_data.TARGET_DRAW}] with --seed)")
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
                   help="add normal noise of sd REL x each trace's amplitude to every "
                        "sample of the hidden cell's traces, as a recording would "
                        "(default 0: the exact terms)")
    p.add_argument("--replicates", type=_count(2), default=16, metavar="K",
                   help="with --noise: noisy beats recorded of the hidden cell; their "
                        "mean is the target (default 16)")
    p.add_argument("--data-variant", choices=("paper", "later"), default="paper",
                   help="the model variant that makes the hidden cell's data; the fit "
                        "always uses the paper's, so 'later' tests a model mismatch")
    p.add_argument("--targets", type=Path, metavar="CSV",
                   help="fit to these targets instead of a hidden cell: term,mean,sd "
                        "or term,low,high per row")
    p.add_argument("--posterior", type=_count(0), metavar="STEPS",
                   help="sample the posterior with emcee for STEPS steps of 24 walkers, "
                        "take the intervals from it and draw OUT/posterior.png (default: "
                        f"{AUTO_POSTERIOR_STEPS} steps only where the objective is not "
                        "quadratic along a loose direction; 0: never)")
    p.add_argument("--cycle-length", type=_cycle_lengths, metavar="MS[,MS...]",
                   help="pace every cell at each of these cycle lengths and fit the terms "
                        "of all of them at once, named like 400:V_APD90 (default 1000: "
                        "one rate, plain names)")
    p.add_argument("--threads", type=_count(1), metavar="T",
                   help="simulation threads (default: the cores this process may use)")
    p.add_argument("--simulator", type=Path, metavar="PATH",
                   help="lr91_population (default: $LR91_POPULATION, else the release build)")
    p.add_argument("--out", type=Path, default=REPO / "out" / "fit", metavar="DIR",
                   help="output folder (default out/fit)")
    p.add_argument("--no-figure", action="store_true", help="write no figures")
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


def report(names, true, recovered, sens, term_error):
    """The table of scalings and the verdict on each, as text; (text, pinned, loose).

    term_error: the typical relative spread of a target term; the
    uncertainties are those of a term error of its target's spread.
    """
    spread = 100.0 * term_error
    known = true is not None
    lines = [f"conductance  {'true     ' if known else ''}recovered  "
             f"{'error     ' if known else ''}uncertainty at a term error of its target's spread",
             f"{' ' * (42 if known else 24)}alone     others free  partner"]
    pinned, loose = [], []
    for j, name in enumerate(names):
        alone, marginal = _percent(sens.alone[j]), _percent(sens.marginal[j])
        (pinned if marginal <= PINNED * spread else loose).append(name)
        partner = int(np.argmax(np.where(np.arange(len(names)) == j, -1.0,
                                         np.abs(sens.correlation[j]))))
        truth = (f"{true[j]:<8.4f} " if known else "")
        error = f"{100.0 * (recovered[j] / true[j] - 1.0):+7.2f} %  " if known else ""
        lines.append(f"{name:<12} {truth}{recovered[j]:<10.4f} {error}"
                     f"{alone:7.2f} %  {marginal:8.2f} %   {names[partner]} "
                     f"({sens.correlation[j, partner]:+.2f})")
    verdict = (f"The terms pin down {', '.join(pinned) or 'no scaling'} (a term error of its "
               f"target's spread, typically {spread:.3g} %, moves them by at most {PINNED:g} "
               "times as much)")
    if loose:
        verdict += (f"; they leave {', '.join(loose)} loose: those trade against their "
                    "partner (correlation in brackets) with little change in the terms.")
    else:
        verdict += "."
    return "\n".join(lines) + "\n" + verdict, pinned, loose


def _write_json(path, record):
    with replaced_on_success(path) as tmp:
        Path(tmp).write_text(json.dumps(record, indent=2) + "\n")


def _write_figures(out, names, data, recovered, sens, best, residuals, terms, title):
    from examples.fit.fit_figure import plot_fit, plot_residuals
    true = data.true if data.true is not None else np.full(len(names), np.nan)
    with replaced_on_success(out / "fit.png") as tmp:
        plot_fit(str(tmp), names, true, recovered, sens.marginal, data.term_error,
                 np.array(best), title)
    with replaced_on_success(out / "residuals.png") as tmp:
        plot_residuals(str(tmp), terms, residuals, "residual of each term at the fit")


def _data(args, batch):
    """The Data to fit, from the options; the model's noise goes on `batch`."""
    if args.targets is not None:
        return fit_data.from_file(args.targets)
    source = batch if args.data_variant == "paper" else Batch(
        args.simulator, beats=args.beats, threads=args.threads, variant=args.data_variant)
    cell = fit_data.hidden_cell(source, args.target, args.seed)
    if cell is None:
        raise UsageError(f"--target {' '.join(map(str, args.target))}: this cell fails "
                         "to simulate, so it has no cost terms to fit")
    true, traces, t = cell
    batch.sets_simulated += source.sets_simulated if source is not batch else 0
    if not args.noise:
        return fit_data.exact(traces, t, true, args.tolerance)
    data = fit_data.noisy(traces, t, true, args.noise, args.replicates, args.seed)
    batch.offset = data.bias
    return data


def _search(args, batch, objective):
    from scipy.optimize import differential_evolution

    dims = len(CONDUCTANCES)
    bar = _progress(args.generations + 1, args.no_progress)
    search = Search(batch, objective, bar)
    try:
        with np.errstate(invalid="ignore"):  # failed sets: inf energies in scipy's spread
            result = differential_evolution(
                search, [LOG2_BOUNDS] * dims, popsize=args.popsize, maxiter=args.generations,
                seed=args.seed, vectorized=True, updating="deferred", polish=False,
                init="latinhypercube", atol=SEARCH_ATOL)
    finally:
        if bar is not None:
            bar.close()
    return search, result


def _verdict(search_result, polished, cost, terms):
    """(a fit?, reason) from the facts: the polish converged (least squares
    met one of its tolerances) at a cost within the targets' spread.  A
    search stopped by its generation cap counts only through those two."""
    from scipy.stats import chi2

    from cost_terms.calibration import RESIDUAL_P

    dof = max(terms - len(CONDUCTANCES), 1)
    within = bool(np.isfinite(cost) and chi2.sf(cost, dof) >= RESIDUAL_P)
    polish_converged = bool(polished.status > 0)
    search = search_result.message.rstrip(".")
    said = [] if search_result.success else [f"the search did not converge ({search})"]
    if not polish_converged:
        said.append(f"the polish did not converge ({polished.message.rstrip('.')})")
    if not within:
        said.append(f"the cost {cost:.4g} is far above the targets' spread "
                    f"(about {dof} ± {np.sqrt(2 * dof):.2g} for a fit)")
    if polish_converged and within:
        how = (f"the polish converged ({polished.message.rstrip('.')}) at a cost within the "
               "targets' spread")
        return True, how + ("" if search_result.success else f", after a search that did "
                            f"not converge ({search})")
    return False, "; ".join(said)


def _fit(args, batch, data):
    """(search, its result, the last polish, the fitted log2 scalings)."""
    search, result = _search(args, batch, data.objective)
    bounds = [LOG2_BOUNDS] * len(CONDUCTANCES)
    x, cost_so_far = result.x, result.fun
    for _ in range(NOISE_ROUNDS if data.noise is not None else 1):
        if data.noise is not None and not batch.set_offset_at(2.0 ** x, data.noise):
            raise SimulatorError("the recovered cell failed to simulate")
        polished = polish(batch, data.objective, x, bounds, SENSITIVITY_STEP,
                          POLISH_EVALUATIONS)
        # With noise each round's objective differs (its bias is formed
        # anew), so its polished point is taken whatever the cost.
        if data.noise is not None or 2 * polished.cost <= cost_so_far:
            x, cost_so_far = polished.x, 2 * polished.cost
    return search, result, polished, x


def _intervals(args, batch, data, x, sens, cost):
    """(chosen Intervals, sloppy directions, quadratic checks, all quadratic?,
    posterior or None): see intervals.py for the ways and the choice."""
    bounds = [LOG2_BOUNDS] * len(CONDUCTANCES)
    objective = data.objective
    directions = intervals.sloppy_directions(sens.jacobian, CONDUCTANCES)
    chosen = intervals.gaussian("local", x, intervals.local_covariance(sens.jacobian))
    if data.replicates is not None:
        D = objective.distances(data.replicates)
        D = D[np.isfinite(D).all(axis=1)]
        chosen = intervals.gaussian(
            "sandwich", x, intervals.sandwich_covariance(sens.jacobian, D, data.draws_factor),
            intervals.student_quantile(len(D) - 1))
    points, steps = intervals.direction_points(x, directions, chosen.quantile, bounds)
    R, mask = batch.cost_terms(2.0 ** points)
    checks, quadratic = intervals.quadratic_check(cost, objective(R, mask), steps, directions,
                                                  SENSITIVITY_STEP)
    steps_wanted = args.posterior if args.posterior is not None else (
        0 if quadratic else AUTO_POSTERIOR_STEPS)
    posterior = None
    if steps_wanted:
        from examples.fit import posterior as mcmc
        posterior = mcmc.sample(batch, objective, x, bounds, steps_wanted, args.seed,
                                start_covariance=chosen.covariance)
        chosen = intervals.posterior_intervals(posterior.chain, chosen)
    return chosen, directions, checks, quadratic, posterior


def _interval_lines(chosen, checks, quadratic, data):
    how = {"local": "the Jacobian at the fit",
           "sandwich": "the recorded beats' own spread through the Jacobian, Student's t "
                       f"({chosen.quantile:.3g} sd)",
           "posterior": "the posterior sample (emcee), at least as wide as the beats' spread "
                        "through the Jacobian"}[chosen.method]
    shape = ("the objective is quadratic along every direction at the intervals' ends"
             if quadratic else "the objective is not quadratic along "
             + "; ".join(c["direction"] for c in checks if not c["quadratic"]))
    model = ("the model's terms carry the bias of the data's noise (the data are noisy beats)"
             if data.model_terms == "noisy" else "the model's terms are noiseless (the targets "
             "estimate the noiseless beat)")
    cells = ", ".join(f"{name} {2.0 ** lo:.4g}-{2.0 ** hi:.4g}"
                      for name, lo, hi in zip(CONDUCTANCES, chosen.low, chosen.high))
    return (f"95 % intervals ({chosen.method}: {how}; {shape}; {model}):\n  {cells}")


def _direction_lines(directions):
    lines = ["directions in log2 scalings, loosest first (eigenvectors of the Fisher "
             "information J^T J; sd of a move along each):"]
    for sd, _, text in directions:
        lines.append(f"  {_percent(sd):8.3g} %  {text}")
    return "\n".join(lines)


def run(args):
    try:
        run_folder.check_place(args.out)
    except run_folder.PlaceError as exc:
        raise UsageError(f"--out {exc}") from None
    if args.posterior:
        try:
            importlib.import_module("emcee")
        except ImportError as exc:
            raise UsageError(f"--posterior needs emcee (Debian: python3-emcee): {exc}") from None
    if args.targets is not None and (args.target is not None or args.noise):
        raise UsageError("--targets replaces the hidden cell: give it without --target "
                         "and --noise")
    start = time.monotonic()
    if args.cycle_length is None:
        batch = Batch(args.simulator, beats=args.beats, threads=args.threads)
        data = _data(args, batch)
    else:
        if args.targets is not None or args.noise or args.posterior \
                or args.data_variant != "paper":
            raise UsageError("--cycle-length fits a hidden cell's exact terms: give it "
                             "without --targets, --noise, --posterior and --data-variant")
        batch = rates.RateBatch(args.simulator, args.beats, args.cycle_length,
                                threads=args.threads)
        data = rates.exact_data(batch, args.target, args.seed, args.tolerance)
        if data is None:
            raise UsageError(f"--target {' '.join(map(str, args.target))}: this cell fails "
                             "to simulate at some cycle length")
    objective = data.objective
    terms = objective.terms
    dims = len(CONDUCTANCES)
    what = ("targets" if data.true is None else "hidden target")
    print(f"{what}: {data.description}; cells paced for {args.beats} beats"
          + (f"; the data made by the {args.data_variant} variant"
             if args.data_variant != "paper" and data.true is not None else ""))

    search, result, polished, x = _fit(args, batch, data)
    recovered = 2.0 ** x
    fit_seconds = time.monotonic() - start

    points = sensitivity.central_design(x, SENSITIVITY_STEP)
    R, mask = batch.cost_terms(2.0 ** points)
    if (mask == 1).any():
        raise SimulatorError("a cell next to the recovered one failed to simulate; "
                             "no sensitivity can be formed")
    distances = objective.distances(R)
    sens = sensitivity.from_distances(distances, SENSITIVITY_STEP)
    cost = float((distances[0] ** 2).sum())
    residuals = (objective.standardized(R[:1]) if hasattr(objective, "standardized")
                 else distances[:1])[0]

    converged, reason = _verdict(result, polished, cost, len(terms))
    chosen, directions, checks, quadratic, posterior = _intervals(args, batch, data, x, sens,
                                                                  cost)
    seconds = time.monotonic() - start

    print(f"differential evolution: {result.nit} generations of {args.popsize * dims} sets, "
          f"then a least-squares polish of {polished.nfev} steps; {batch.sets_simulated} "
          f"sets simulated in {seconds:.1f} s; best cost {search.best[0]:.4g} at first, "
          f"{cost:.4g} at the end")
    marks = sorted(set(np.linspace(0, len(search.best) - 1, 6).round().astype(int)))
    print("best cost by generation: " + ", ".join(f"{g}: {search.best[g]:.3g}" for g in marks))
    table, pinned, loose = report(CONDUCTANCES, data.true, recovered, sens, data.term_error)
    # The verdict is this fit's own (above); the package adds the bounds and
    # the residual.
    warnings = ([] if converged else [f"{reason}; the scalings below are where it stopped, "
                                      "not a fit"])
    warnings += fit_warnings(CONDUCTANCES, recovered,
                             [tuple(2.0 ** np.array(LOG2_BOUNDS))] * dims, cost, len(terms))
    if converged:
        print(table)
    else:
        # The table without its verdict: a search that stopped early has none.
        print(table.rsplit("\n", 1)[0])
        print(f"No verdict: {reason}.")
    if converged:
        print(_interval_lines(chosen, checks, quadratic, data))
    print(_direction_lines(directions))
    for sentence in warnings:  # once, on stderr
        print(f"{PROG}: warning: {sentence}", file=sys.stderr)

    run_folder.target(args.out).mkdir(parents=True, exist_ok=True)  # a link: where it points
    record = {
        "conductances": list(CONDUCTANCES),
        "true": None if data.true is None else data.true.tolist(),
        "recovered": recovered.tolist(),
        "success": converged, "reason": reason,
        "iterations": {"search": int(result.nit), "polish": int(polished.nfev)},
        "evaluations": batch.sets_simulated,
        "cost": cost, "terms_fitted": len(terms), "warnings": warnings,
        "best_cost_per_generation": search.best,
        "model_terms": data.model_terms,
        "intervals": chosen.record(),
        "sloppy_directions": [{"sd_log2": sd, "vector": v.tolist(), "text": text}
                              for sd, v, text in directions],
        "quadratic_check": {"agree": quadratic, "directions": checks},
        "uncertainty_log2": {"alone": sens.alone.tolist(), "others_free": sens.marginal.tolist(),
                             "correlation": sens.correlation.tolist()},
        "pinned": pinned if converged else [], "loose": loose if converged else [],
        "terms": terms, "residuals": residuals.tolist(), "tolerance": args.tolerance,
        "noise": args.noise, "replicates": args.replicates if args.noise else None,
        "data_variant": args.data_variant, "targets": None if args.targets is None
        else str(args.targets),
        "cycle_lengths_ms": args.cycle_length or [1000.0],
        "beats": args.beats, "popsize": args.popsize, "generations": int(result.nit),
        "seed": args.seed, "sets_simulated": batch.sets_simulated,
        "seconds": {"search": fit_seconds, "total": seconds},
    }
    if data.true is not None:
        error = np.abs(x - np.log2(data.true))
        record["within_95"] = chosen.covers(np.log2(data.true)).tolist()
        record["within_95_local"] = (error <= Z95 * sens.marginal).tolist()
    if posterior is not None:
        record["posterior"] = {"walkers": posterior.walkers, "steps": posterior.steps,
                               "acceptance": posterior.acceptance,
                               "sd_log2": posterior.sd.tolist(),
                               "interval_95_log2": posterior.interval().tolist()}
    _write_json(args.out / "fit.json", record)
    figures = [args.out / name for name in ("fit.png", "residuals.png", "posterior.png",
                                            "sloppy.png")]
    if args.no_figure:
        for path in figures:
            path.unlink(missing_ok=True)
    else:
        _write_figures(args.out, CONDUCTANCES, data, recovered, sens, search.best, residuals,
                       terms, f"Luo-Rudy 1991: six scalings from {len(terms)} cost terms")
        from examples.fit.fit_figure import plot_directions
        with replaced_on_success(args.out / "sloppy.png") as tmp:
            plot_directions(str(tmp), CONDUCTANCES, directions,
                            "loose directions: eigenvectors of the Fisher information J^T J")
        if posterior is not None:
            from examples.fit import posterior as mcmc
            with replaced_on_success(figures[2]) as tmp:
                mcmc.corner_plot(str(tmp), CONDUCTANCES, posterior.chain, x,
                                 None if data.true is None else np.log2(data.true))
        else:
            figures[2].unlink(missing_ok=True)
    print(f"wrote {args.out / 'fit.json'}" + ("" if args.no_figure else
                                             " and the figures beside it"))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        return run(args)
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except ValueError as exc:          # a targets file that cannot be read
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
