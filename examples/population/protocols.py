#!/usr/bin/python3
"""Protocols beyond one cycle length: several rates, S1-S2 restitution, drug block.

    protocols.py rates --cycle-length 400,600,1000 [--range BCL:TERM LO HI ...]
    protocols.py restitution [--s2 250,275,...]
    protocols.py block --drug DRUG.csv --concentration 0,0.1,1,10
  each with [--sets N] [--seed S] [--sampler ...] [--param-range ...] [--beats B|auto]
  [--threads T] [--scheduler local:N|tcp://...] [--chunk SETS] [--out DIR]

rates: every set paced at every cycle length; population_rates.csv has, per
set, the outcome and the cost terms of each rate, the columns prefixed by the
rate ("400:V_APD90"), and "accepted": ok at every rate and every --range met.
restitution: each set paced to --beats at --bcl, then S2 stimuli at each
interval; restitution.csv gives APD90 of each S2 beat against its diastolic
interval (the S2 interval less the S1 beat's APD90) and each set's largest
slope.  block: each current's conductance scaled by 1 / (1 + (D / IC50)^h)
at every concentration D of the drug table (CSV: current,IC50,h; currents
INa, Isi, IK, IK1, IKp, Ib, with --model ord INa, INaL, Ito, ICaL, IKr, IKs,
IK1; D and IC50 in one unit); block.csv gives every
term at every concentration and its change from concentration 0.
Figures of the control cell (set 0) go beside each table.  Runs on the
simulator's threads or on Dask workers, with progress; results are the same
bits either way.
"""
import argparse
import csv
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

from examples.population import options  # standard library only: help before anything is installed

from examples.population import models  # noqa: E402

# Drug-table current: the scaling it blocks (the default model's; currents_of for --model).
CURRENTS = dict(models.MODELS[models.DEFAULT].currents)


def currents_of(args):
    return dict(options.model_of(args).currents)
DEFAULT_S2 = tuple(range(250, 1001, 25))
DEFAULT_RATES = "400,600,1000"
DEFAULT_CYCLE_LENGTH = 1000.0
KEY_TERMS = ("V_APD90", "V_APD50", "V_peak", "V_dVdt_max", "Ca_peak", "Ca_decay_20_80")


class BadInput(Exception):
    """One line naming the file or option and the problem; exit status 2."""


def _numbers(text, flag, positive=False):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        raise BadInput(f"{flag} {text}: expected numbers separated by commas") from None
    if positive and not all(0 < v < np.inf for v in values):
        raise BadInput(f"{flag} {text}: expected finite numbers above 0")
    if not all(np.isfinite(values)) or min(values) < 0:
        raise BadInput(f"{flag} {text}: expected finite numbers of at least 0")
    return values


def read_drug_table(path, currents=CURRENTS):
    """{conductance name: (IC50, h)} from CSV rows current,IC50,h."""
    path = Path(path)
    try:
        # utf-8-sig: a table saved with a byte-order mark reads as one without.
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
    except OSError as exc:
        raise BadInput(f"{path}: {exc.strerror}") from None
    except UnicodeDecodeError as exc:
        raise BadInput(f"{path}: not UTF-8 text ({exc.reason} at byte {exc.start})") from None
    if not rows or [c.strip() for c in rows[0]] != ["current", "IC50", "h"]:
        raise BadInput(f"{path}:1: expected the header current,IC50,h")
    table = {}
    for line, row in enumerate(rows[1:], start=2):
        if not row:
            continue
        if len(row) != 3 or row[0].strip() not in currents:
            raise BadInput(f"{path}:{line}: expected one of {', '.join(currents)}, IC50, h")
        try:
            ic50, h = float(row[1]), float(row[2])
        except ValueError:
            raise BadInput(f"{path}:{line}: IC50 and h must be numbers") from None
        if not (0 < ic50 < np.inf and 0 < h < np.inf):
            raise BadInput(f"{path}:{line}: IC50 and h must be positive and finite")
        name = currents[row[0].strip()]
        if name in table:
            raise BadInput(f"{path}:{line}: {row[0].strip()} given twice")
        table[name] = (ic50, h)
    if not table:
        raise BadInput(f"{path}: no currents")
    return table


def block_factors(table, concentration, parameters=options.PARAMETERS, currents=CURRENTS):
    """Factors g -> g / (1 + (D / IC50)^h) in the order of the parameters;
    BadInput when (D / IC50)^h does not fit in a double."""
    factors = np.ones(len(parameters))
    for k, name in enumerate(parameters):
        if name in table:
            ic50, h = table[name]
            try:
                factors[k] = 1.0 / (1.0 + (concentration / ic50) ** h)
            except OverflowError:
                current = next(c for c, g in currents.items() if g == name)
                raise BadInput(f"{current}: (D / IC50)^h overflows at D = {concentration:g} "
                               f"(IC50 {ic50:g}, h {h:g}); give a smaller h or concentration") \
                    from None
    return factors


def run_rows(args, params, protocol, label):
    """(costs, outcome) of the rows of `params`: on the simulator's threads, or
    in chunks on Dask workers, each with a progress bar."""
    import cost_terms
    from examples.population import simulation

    simulator = simulation.find_simulator(args.simulator)
    if not args.scheduler:
        import tempfile
        from tqdm import tqdm

        with tempfile.TemporaryDirectory(prefix="lr91-protocol-") as work, \
                tqdm(total=len(params), unit="set", desc=label) as bar:
            simulation.simulate(work, params, protocol, simulator=simulator,
                                threads=args.threads,
                                progress=lambda done, total: bar.update(done - bar.n))
            pop = simulation.load(work, mmap_mode=None)
        return cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask), pop.outcome
    from examples.population import chunk_job
    from distributed import as_completed
    from tqdm import tqdm

    client = args.client
    starts = list(range(0, len(params), args.chunk))
    futures = client.map(chunk_job.simulate_chunk,
                         [params[s:s + args.chunk] for s in starts], protocol=protocol,
                         simulator=str(simulator), threads=args.threads or 1,
                         keep_traces=False, pure=False, retries=3)
    start_of = {f.key: s for f, s in zip(futures, starts)}
    R = np.empty((len(params), len(cost_terms.TERM_NAMES)))
    outcome = np.empty(len(params), dtype=np.uint8)
    with tqdm(total=len(futures), unit="chunk", desc=label) as bar:
        for future in as_completed(futures):
            s, part = start_of[future.key], future.result()
            R[s:s + len(part["costs"])] = part["costs"]
            outcome[s:s + len(part["costs"])] = part["outcome"]
            bar.update(1)
    return R, outcome


def _protocol(args, **changes):
    from examples.population import simulation

    fields = dict(beats=args.beats, bcl=args.bcl, dt_record=0.5, dt_upstroke=0.01,
                  variant=args.variant, until_steady=args.until_steady, rtol=args.rtol, atol=args.atol,
                  model=args.model)
    fields.update(changes)
    return simulation.Protocol(**fields)


def _term(name):
    import cost_terms

    return cost_terms.TERM_NAMES.index(name)


def rates(args, params):
    import cost_terms

    bcls = args.cycle_lengths
    ranges = []
    for where, low, high in args.range:
        rate, _, term = where.partition(":")
        try:
            rate, low, high = float(rate), float(low), float(high)
        except ValueError:
            rate = None
        if term not in cost_terms.TERM_NAMES or rate not in bcls or not low <= high:
            raise BadInput(f"--range {where}: expected RATE:TERM LO HI with a rate of "
                           "--cycle-length, one of the term names and LO <= HI")
        ranges.append((bcls.index(rate), _term(term), low, high))
    results = [run_rows(args, params, _protocol(args, bcl=bcl), f"{bcl:g} ms") for bcl in bcls]
    accepted = np.ones(len(params), dtype=bool)
    for R, outcome in results:
        accepted &= outcome == 0
    for rate, k, low, high in ranges:
        column = results[rate][0][:, k]
        accepted &= (column >= low) & (column <= high)
    header = ["set", *(f"{p}_scale" for p in options.parameters(args)), "accepted"]
    for bcl in bcls:
        header += [f"{bcl:g}:outcome", *(f"{bcl:g}:{t}" for t in cost_terms.TERM_NAMES)]
    rows = []
    for n in range(len(params)):
        row = [n, *params[n].tolist(), int(accepted[n])]
        for R, outcome in results:
            row += [int(outcome[n]), *R[n].tolist()]
        rows.append(row)
    _write_csv(args.out / "population_rates.csv", header, rows)
    _figure(args.out / "rates.png", "cycle length (ms)", bcls,
            [R[0] for R, _ in results], "control cell at each rate")
    return [f"{len(params)} sets at {', '.join(f'{b:g}' for b in bcls)} ms: "
            f"{int(accepted.sum())} ok at every rate and within every range"]


def restitution(args, params):
    intervals = _numbers(args.s2, "--s2", positive=True)
    s1_R, s1_outcome = run_rows(args, params, _protocol(args), "S1")
    s1_apd = s1_R[:, _term("V_APD90")]
    header = ["set", "s2_ms", "di_ms", "apd90_ms", "outcome"]
    rows = []
    apd = np.full((len(params), len(intervals)), np.nan)
    for j, ci in enumerate(intervals):
        R, outcome = run_rows(args, params, _protocol(args, s2=ci), f"S2 {ci:g} ms")
        answered = (outcome == 0) & (s1_outcome == 0)
        apd[answered, j] = R[answered, _term("V_APD90")]
        for n in range(len(params)):
            rows.append([n, ci, ci - s1_apd[n], apd[n, j], int(outcome[n])])
    with np.errstate(all="ignore"):  # masked S1 beats: inf and NaN rows
        di = np.asarray(intervals)[None, :] - s1_apd[:, None]
        slopes = np.diff(apd, axis=1) / np.diff(di, axis=1)
        max_slope = np.where(np.isfinite(slopes).any(axis=1),
                             np.nanmax(np.where(np.isfinite(slopes), slopes, -np.inf), axis=1),
                             np.nan)
    _write_csv(args.out / "restitution.csv", header, rows)
    _write_csv(args.out / "restitution_slopes.csv", ["set", "s1_apd90_ms", "max_slope"],
               [[n, s1_apd[n], max_slope[n]] for n in range(len(params))])
    _restitution_figure(args.out / "restitution.png", di[0], apd[0], max_slope[0])
    answered = di[0][np.isfinite(apd[0])]
    if answered.size < 2:
        return [f"control cell: S1 APD90 {s1_apd[0]:.1f} ms, fewer than two S2 beats answered"]
    return [f"control cell: S1 APD90 {s1_apd[0]:.1f} ms, largest restitution slope "
            f"{max_slope[0]:.3g} over diastolic intervals {answered.min():.0f} to "
            f"{answered.max():.0f} ms"]


def block(args, params):
    import cost_terms

    table = read_drug_table(args.drug, currents_of(args))
    concentrations = _numbers(args.concentration, "--concentration")
    if 0.0 not in concentrations:
        concentrations = [0.0, *concentrations]
    try:  # every factor before the first simulation
        factors = [block_factors(table, D, options.parameters(args), currents_of(args))
                   for D in concentrations]
    except BadInput as exc:
        raise BadInput(f"{args.drug}: {exc}") from None
    results = [run_rows(args, params * f[None, :], _protocol(args), f"D = {D:g}")
               for D, f in zip(concentrations, factors)]
    # The changes are from D = 0 wherever it stands in the list.
    control_R = results[concentrations.index(0.0)][0]
    header = ["set", "concentration", "outcome", *cost_terms.TERM_NAMES,
              *(f"change:{t}" for t in cost_terms.TERM_NAMES)]
    rows = []
    for D, (R, outcome) in zip(concentrations, results):
        with np.errstate(invalid="ignore"):  # masked rows: inf - inf
            change = R - control_R
        for n in range(len(params)):
            rows.append([n, D, int(outcome[n]), *R[n].tolist(), *change[n].tolist()])
    _write_csv(args.out / "block.csv", header, rows)
    _figure(args.out / "block.png", "concentration", concentrations,
            [R[0] for R, _ in results], "control cell under block", log=True)
    apd = [R[0, _term("V_APD90")] for R, _ in results]
    return [f"control cell V_APD90 at D = {D:g}: {a:.1f} ms" for D, a in zip(concentrations, apd)]


def _write_csv(path, header, rows):
    from cost_terms.files import format_double

    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow([format_double(v) if isinstance(v, float) else v for v in row])


def _figure(path, xlabel, xs, control_rows, title, log=False):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(10, 5.5))
    for ax, name in zip(axes.flat, KEY_TERMS):
        ax.plot(xs, [row[_term(name)] for row in control_rows], "o-", ms=3)
        ax.set_title(name, fontsize=9)
        ax.set_xlabel(xlabel, fontsize=8)
        if log and min(xs) >= 0:
            ax.set_xscale("symlog", linthresh=min([x for x in xs if x > 0], default=1.0))
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _restitution_figure(path, di, apd, max_slope):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5, 3.5))
    ax.plot(di, apd, "o-", ms=3)
    ax.set_xlabel("diastolic interval (ms)")
    ax.set_ylabel("S2 APD90 (ms)")
    ax.set_title(f"control cell: largest slope {max_slope:.3g}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


PROTOCOLS = {"rates": rates, "restitution": restitution, "block": block}


def parser():
    p = options._Parser(prog="protocols", description=__doc__.splitlines()[0],
                        formatter_class=argparse.RawDescriptionHelpFormatter,
                        epilog=__doc__.split("\n\n", 2)[2])
    p.add_argument("protocol", choices=PROTOCOLS)
    shared = {"sets", "seed", "sampler", "param_range", "model", "variant", "beats", "max_beats",
              "rtol", "atol", "simulator", "threads", "scheduler", "chunk"}
    for action in options.parser()._actions:
        if action.dest in shared:
            p._add_action(action)
    # One name for the cycle length, as in the driver; --bcl is its old name.
    p.add_argument("--cycle-length", "--bcl", dest="cycle_length", metavar="MS[,MS...]",
                   help=f"rates: the cycle lengths (default {DEFAULT_RATES}); restitution "
                        f"and block: the one cycle length (default {DEFAULT_CYCLE_LENGTH:g})")
    p.add_argument("--range", nargs=3, action="append", default=[],
                   metavar=("RATE:TERM", "LO", "HI"), help="rates: an accepted range")
    p.add_argument("--s2", default=",".join(map(str, DEFAULT_S2)), metavar="MS,MS,...",
                   help="restitution: the S2 intervals (default 250 to 1000 by 25)")
    p.add_argument("--drug", type=Path, metavar="DRUG.csv", help="block: the drug table")
    p.add_argument("--concentration", default="0,0.1,1,10", metavar="D,D,...",
                   help="block: the concentrations, IC50's unit (default 0,0.1,1,10)")
    p.add_argument("--out", type=Path, default=Path("out-protocols"), metavar="DIR")
    return p


def _check_cycle_lengths(args):
    """args.cycle_lengths for rates, args.bcl (the one) for the others."""
    text = args.cycle_length or (DEFAULT_RATES if args.protocol == "rates"
                                 else repr(DEFAULT_CYCLE_LENGTH))
    args.cycle_lengths = _numbers(text, "--cycle-length", positive=True)
    if args.protocol != "rates" and len(args.cycle_lengths) != 1:
        raise BadInput(f"--cycle-length {text}: {args.protocol} paces at one cycle length")
    args.bcl = args.cycle_lengths[0]


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        param_ranges = options.check_sampling(args)
        options.check_beats(args)
        _check_cycle_lengths(args)
        if args.protocol == "block" and not args.drug:
            raise BadInput("block: --drug DRUG.csv is required")
        if args.scheduler:
            options._check_scheduler(args.scheduler)
    except (options.UsageError, BadInput) as exc:
        sys.stderr.write(f"protocols: {exc}\n")
        return 2
    from examples.population import sampling
    from examples.population import simulation

    params = sampling.Design(args.sampler, args.seed, args.sets,
                             tuple(param_ranges.items()), options.parameters(args)).rows()
    args.out.mkdir(parents=True, exist_ok=True)
    args.client = cluster = None
    try:
        if args.scheduler:
            from examples.population import cluster_run

            args.client, cluster = cluster_run.connect(args.scheduler)
        lines = PROTOCOLS[args.protocol](args, params)
    except (BadInput, simulation.SimulatorRefused) as exc:
        sys.stderr.write(f"protocols: {exc}\n")
        return 2
    except (OSError, simulation.SimulatorFailed, simulation.SimulatorMismatch) as exc:
        sys.stderr.write(f"protocols: {exc}\n")
        return 1
    finally:
        if args.client is not None:
            args.client.close()
        if cluster is not None:
            cluster.close()
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
