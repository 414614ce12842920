#!/usr/bin/python3
"""Simulate a population of Luo-Rudy 1991 cells, compute the cost terms of
every parameter set with all_cost_terms, and keep the sets whose terms fall
within the calibration ranges.

Writes OUT/population.zarr, OUT/population_costs.csv and OUT/population.png
(and, on one machine, the simulator's arrays), replacing OUT as a whole.
"""
import sys

from examples.population import options  # standard library only: help before anything is installed


def _fail(message, status):
    sys.stderr.write(f"{options.PROGRAM}: {message}\n")
    return status


def main(argv=None):
    args = options.parser().parse_args(argv)
    import cost_terms
    from cost_terms import console

    try:
        ranges, param_ranges = options.check(args, cost_terms.TERM_NAMES)
    except options.UsageError as exc:
        return _fail(exc, 2)
    if args.check:
        return 0
    from examples.population import population_job

    # SIGTERM unwinds like Ctrl-C, so that the run cleans up after itself.
    with console.terminate_as_exception():
        try:
            return population_job.run(args, ranges, param_ranges)
        except population_job.BadInput as exc:
            return _fail(exc, 2)
        except population_job.EnvironmentFault as exc:
            return _fail(exc, 1)
        except KeyboardInterrupt as exc:
            left = "holds the last complete run" if args.out.exists() else "was not written"
            return _fail(f"interrupted; {args.out} {left}", console.exit_status(exc))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # a reader such as `head` left; the folder is complete
        sys.stdout = None
        sys.exit(1)
