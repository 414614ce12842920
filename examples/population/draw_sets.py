#!/usr/bin/python3
"""Writes a population's conductance scalings as the simulator's --params CSV.

    draw_sets.py --sets N [--seed S] [--sampler log-uniform|lhs|sobol]
                 [--model lr91|ord] [--param-range NAME LO HI ...] [--out FILE.csv]

The sets are those the driver (run_population.py, scripts/demo) simulates
for the same options: one sampler, so that a seed names one population
whether the simulator runs alone or under the driver.
"""
import sys
from pathlib import Path

from examples.population import options

SAMPLING_OPTIONS = ("sets", "seed", "sampler", "param_range", "model")


def parser():
    p = options._Parser(prog="draw_sets", description=__doc__.splitlines()[0])
    # The driver's own options, so that both read them alike.
    for action in options.parser()._actions:
        if action.dest in SAMPLING_OPTIONS:
            p._add_action(action)
    p.add_argument("--out", type=Path, metavar="FILE.csv", help="default: standard output")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        ranges = options.check_sampling(args)
    except options.UsageError as exc:
        sys.stderr.write(f"draw_sets: {exc}\n")
        return 2
    from examples.population import sampling

    names = options.parameters(args)
    rows = sampling.Design(args.sampler, args.seed, args.sets, tuple(ranges.items()), names).rows()
    sampling.write_params_csv(args.out or "/dev/stdout", rows, names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
