#!/usr/bin/python3
"""Simulate a population of Luo-Rudy 1991 cells, compute the cost terms of
every parameter set with all_cost_terms, and keep the sets whose terms fall
within the calibration ranges.

Writes OUT/population_costs.csv (set, conductance scalings, mask, the 60
terms) and OUT/population.png, beside the simulator's arrays.
"""
import argparse
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import cost_terms  # noqa: E402

import calibration  # noqa: E402
import cost_table  # noqa: E402
import simulation  # noqa: E402
import summary  # noqa: E402


def _range_option(parser, flag, default):
    parser.add_argument(flag, nargs=2, type=float, metavar=("LO", "HI"),
                        default=(default.low, default.high),
                        help=f"accepted {default.term} range in {default.unit} "
                             f"(default {default.low:g} {default.high:g})")


def _parser():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=int, default=1000, metavar="N",
                   help="parameter sets, set 0 is the control cell (default 1000)")
    p.add_argument("--seed", type=int, default=1, metavar="S",
                   help="seed of the conductance scalings (default 1)")
    p.add_argument("--beats", type=int, default=5, metavar="B",
                   help="paced beats per set; the last is recorded (default 5)")
    p.add_argument("--bcl", type=float, default=1000.0, metavar="MS",
                   help="cycle length in ms (default 1000)")
    p.add_argument("--dt-record", type=float, default=0.5, metavar="MS",
                   help="sampling interval in ms (default 0.5)")
    p.add_argument("--dt-upstroke", type=float, default=0.01, metavar="MS",
                   help="sampling interval over the first 10 ms, 0 for none (default 0.01)")
    p.add_argument("--out", type=Path, default=REPO / "out", metavar="DIR",
                   help="output folder (default out/)")
    p.add_argument("--simulator", type=Path, metavar="PATH",
                   help="lr91_population binary "
                        "(default: $LR91_POPULATION, else the release build)")
    p.add_argument("--threads", type=int, metavar="T",
                   help="simulation threads (default: the cores this process may use)")
    p.add_argument("--workers", type=int, default=1, metavar="K",
                   help="evaluation threads (default 1)")
    defaults = {r.term: r for r in calibration.DEFAULT_RANGES}
    _range_option(p, "--apd90", defaults["V_APD90"])
    _range_option(p, "--v-peak", defaults["V_peak"])
    _range_option(p, "--ca-peak", defaults["Ca_peak"])
    p.add_argument("--range", nargs=3, action="append", default=[], metavar=("TERM", "LO", "HI"),
                   help="a further accepted range, for any of the 60 term names")
    p.add_argument("--no-figure", action="store_true", help="skip population.png")
    return p


def _ranges(args):
    ranges = [calibration.Range("V_APD90", *args.apd90, "ms"),
              calibration.Range("V_peak", *args.v_peak, "mV"),
              calibration.Range("Ca_peak", *args.ca_peak, "uM")]
    for term, low, high in args.range:
        if term not in cost_terms.TERM_NAMES:
            raise SystemExit(f"--range: unknown term {term!r}; "
                             "`python3 -m cost_terms terms` lists them")
        ranges.append(calibration.Range(term, float(low), float(high)))
    return ranges


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.sets < 1:
        raise SystemExit("--sets: at least 1")
    ranges = _ranges(args)
    args.out.mkdir(parents=True, exist_ok=True)

    try:
        simulation.simulate(args.out, sets=args.sets, seed=args.seed, beats=args.beats,
                            bcl=args.bcl, dt_record=args.dt_record, dt_upstroke=args.dt_upstroke,
                            simulator=args.simulator, threads=args.threads)
    except FileNotFoundError as exc:
        raise SystemExit(f"run_population: {exc}") from None
    except subprocess.CalledProcessError as exc:
        raise SystemExit("run_population: the simulator failed "
                         f"(exit status {exc.returncode})") from None
    pop = simulation.load(args.out)

    start = time.perf_counter()
    R = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask, workers=args.workers, progress=True)
    seconds = time.perf_counter() - start

    accepted = calibration.accepted(R, pop.mask, ranges)
    print("\n".join(summary.summary_lines(pop, R, accepted, ranges, seconds)))

    csv_path = args.out / "population_costs.csv"
    cost_table.write_csv(csv_path, R, pop.params, pop.mask, pop.param_names)
    written = [csv_path]
    if not args.no_figure:
        import population_figure
        png_path = args.out / "population.png"
        population_figure.draw(png_path, pop, R, accepted, ranges)
        written.append(png_path)
    print("\nwrote " + ", ".join(str(p) for p in written))
    return 0


if __name__ == "__main__":
    sys.exit(main())
