"""cost-terms select: keep the parameter sets whose cost terms lie in given ranges.

Accepted rows are copied from the cost table as written (a .npy matrix is
written as the shortest text that reads back to the same doubles), after the
set index and the given parameters.
"""
import csv
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ...calibration import Range, acceptance, read_ranges
from ...console import progress_bar
from ...files import replaced_on_success, target_of
from ...io import InputError
from ...terms import TERMS_PER_SET, TERMS_PER_TRACE
from ..cost_tables import SET_COLUMN, read_cost_table, read_params

NAME = "select"

def parse_range(term, low, high):
    where = f"--range {term} {low} {high}"
    values = []
    for text in (low, high):
        try:
            values.append(float(text))
        except ValueError:
            raise InputError(f"{where}: {text!r} is not a number") from None
    try:
        return Range(term, *values)
    except ValueError as exc:
        raise InputError(f"{where}: {exc}") from None


@dataclass
class Selection:
    passes: list          # (Range, bool (N,)) for each range, in order
    finite: np.ndarray    # (N,) bool: every term column finite
    keep: np.ndarray      # (N,) bool: accepted (not masked, finite, in every range)


def select(table, ranges):
    for r in ranges:
        if r.term not in table.terms:
            raise InputError(f"--range {r.term}: {table.path} has no {r.term} column")
    finite, passes, keep = acceptance(table.terms, ranges, table.masked)
    return Selection(list(zip(ranges, passes)), finite, keep)


def write_accepted(path, table, keep, names, params):
    """Set index, parameters, then the table's other columns, for the kept rows."""
    with replaced_on_success(path) as tmp:
        with open(tmp, "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow([SET_COLUMN] + names + list(table.columns))
            for n, (index, rest) in enumerate(table.rows()):
                if keep[n]:
                    writer.writerow([index] + (params[n] if params else []) + rest)


def report(table, selection):
    lines = [(f"{table.path.name}: parameter sets", table.count)]
    if table.has_mask:
        lines.append(("masked (mask = 1)", int(table.masked.sum())))
    lines.append(("with a non-finite term", int((~selection.finite).sum())))
    lines += [(f"pass {r}", int(inside.sum())) for r, inside in selection.passes]
    lines.append(("pass all (accepted)", int(selection.keep.sum())))
    width = max(len(label) for label, _ in lines)
    digits = len(str(table.count))
    for label, value in lines:
        print(f"{label:<{width}}  {value:>{digits}}")


def add_parser(subparsers):
    sp = subparsers.add_parser(
        NAME, help="keep the parameter sets whose terms lie in given ranges",
        description="Keep the rows of a cost table that are finite, not masked and "
                    "inside every range (bounds included); print how many pass each "
                    "criterion.")
    # Bounds such as "-inf" and "-1e3" are values, not options.
    sp.taking_bounds["--range"] = ("ranges", 3, False)  # or --ranges FILE
    sp.add_argument("input", metavar="COSTS",
                    help=f".npy (N, {TERMS_PER_SET}), or (N, {TERMS_PER_TRACE}) for V only, or .csv "
                         "with a header of term names (and optionally set, mask and parameter "
                         "columns)")
    sp.add_argument("--range", dest="ranges", nargs=3, action="append", default=[],
                    metavar=("TERM", "LO", "HI"), help="keep LO <= TERM <= HI; repeatable")
    sp.add_argument("--ranges", dest="ranges_file", metavar="RANGES.csv",
                    help="ranges from a file with columns term, low, high (as "
                         "`cost-terms targets` writes it); with --range, both apply")
    sp.add_argument("--params", metavar="PARAMS",
                    help="parameters of each set, .csv (with a header of names) or "
                         ".npy (N, k), one row per row of COSTS; copied to the output")
    sp.add_argument("-o", "--output", required=True, metavar="ACCEPTED.csv",
                    help="the accepted rows: set, parameters, then the columns of COSTS")
    return sp


def run(args):
    out = Path(args.output)
    if out.suffix.lower() != ".csv":
        raise InputError(f"{out}: the accepted sets are written as .csv")
    target_of(out, (args.input, args.params, args.ranges_file))
    from_file = read_ranges(args.ranges_file) if args.ranges_file is not None else []
    ranges = from_file + [parse_range(*r) for r in args.ranges]
    if not ranges:
        raise InputError("give the ranges to keep: --range TERM LO HI, or --ranges FILE")
    bar = progress_bar(unit="row", leave=False, desc="reading")
    try:
        table = read_cost_table(args.input, bar)
    finally:
        bar.close()
    names, params = [], None
    if args.params is not None:
        names, params = read_params(args.params)
        if len(params) != table.count:
            raise InputError(f"{args.params}: {len(params)} parameter rows for "
                             f"{table.count} rows of {args.input}")
        clash = sorted(set(names) & ({SET_COLUMN} | set(table.columns)))
        if clash:
            raise InputError(f"{args.params}: column {clash[0]!r} is also in {args.input}")
    for r in from_file:
        if r.term not in table.terms:
            raise InputError(f"{args.ranges_file}: a range of {r.term}, but {args.input} "
                             f"has no {r.term} column")
    selection = select(table, ranges)
    write_accepted(out, table, selection.keep, names, params)
    report(table, selection)
    print(f"wrote {out} ({int(selection.keep.sum())} sets)")
    return 0
