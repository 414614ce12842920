"""cost-terms select: keep the parameter sets whose cost terms lie in given ranges.

Accepted rows are copied from the cost table as written (a .npy matrix is
written as the shortest text that reads back to the same doubles), after the
set index and the given parameters.
"""
import csv
import warnings
from dataclasses import dataclass

import numpy as np

from ...calibration import Range, acceptance, read_ranges
from ...console import progress_bar
from ...io import InputError
from ...terms import TERMS_PER_SET, TERMS_PER_TRACE
from ..cost_tables import SET_COLUMN, read_cost_table, read_params
from ..options import add_progress_option
from ..text_output import checked_target, is_stdout, report_stream, text_output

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


def set_indices(table):
    """The set index of each row of a cost table (its row number where it has
    no set column)."""
    return np.array([int(index) for index, _ in table.rows()], dtype=np.int64)


def params_of_rows(table, names, rows, path):
    """The parameter rows of a table's rows: row for row, or, for a table of
    some sets (one that select wrote) and the whole population's parameter
    file, the rows of its set indices."""
    if len(rows) == table.count:
        return rows
    indices = set_indices(table) if table.count else np.zeros(0, np.int64)
    if len(rows) > table.count and (indices < len(rows)).all():
        return [rows[n] for n in indices.tolist()]
    largest = int(indices.max()) if indices.size else -1
    raise InputError(f"{path}: {len(rows)} parameter rows for {table.count} rows of "
                     f"{table.path}" + (f", whose sets go up to {largest}"
                                        if len(rows) > table.count else ""))


def carried(table, names, rows, path):
    """The parameter columns that the table already carries with the same
    values (select's own output, the demo's tables); a column of the same
    name with other values is refused."""
    clash = [name for name in names if name == SET_COLUMN or name in table.columns]
    if not clash:
        return []
    columns = table.columns
    for (index, rest), params in zip(table.rows(), rows):
        for name in clash:
            if name == SET_COLUMN:
                raise InputError(f"{path}: column {name!r} is also in {table.path}")
            here = rest[columns.index(name)].strip()
            there = params[names.index(name)].strip()
            if here != there and not _same_number(here, there):
                raise InputError(f"{path}: column {name!r} is also in {table.path}, with "
                                 f"{there} where it holds {here} (set {index})")
    return clash


def _same_number(a, b):
    try:
        return float(a) == float(b)
    except ValueError:
        return False


def write_accepted(target, table, keep, names, params):
    """Set index, parameters, then the table's other columns, for the kept rows."""
    with text_output(target) as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow([SET_COLUMN] + names + list(table.columns))
        for n, (index, rest) in enumerate(table.rows()):
            if keep[n]:
                writer.writerow([index] + (params[n] if params else []) + rest)


def report(table, selection, stream=None):
    lines = [(f"{table.path.name}: parameter sets", table.count)]
    if table.has_mask:
        lines.append(("masked (mask = 1)", int(table.masked.sum())))
    lines.append(("with a non-finite term", int((~selection.finite).sum())))
    lines += [(f"pass {r}", int(inside.sum())) for r, inside in selection.passes]
    lines.append(("pass all (accepted)", int(selection.keep.sum())))
    width = max(len(label) for label, _ in lines)
    digits = len(str(table.count))
    for label, value in lines:
        print(f"{label:<{width}}  {value:>{digits}}", file=stream)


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
    sp.add_argument("--sampling-step", type=float, metavar="DT",
                    help="the sampling step of the traces COSTS was evaluated on; a ranges "
                         "file made from recordings sampled on another (or an unknown) grid "
                         "has its step-dependent terms left out, and named")
    sp.add_argument("--params", metavar="PARAMS",
                    help="parameters of each set, .csv (with a header of names) or "
                         ".npy (N, k), one row per row of COSTS, or per set of the whole "
                         "population for a COSTS with a set column; copied to the output, "
                         "but for the columns COSTS already carries")
    sp.add_argument("-o", "--output", required=True, metavar="ACCEPTED.csv",
                    help="the accepted rows: set, parameters, then the columns of COSTS; - "
                         "for standard output (the counts then go to standard error)")
    add_progress_option(sp)
    return sp


def run(args):
    out = checked_target(args.output, (args.input, args.params, args.ranges_file),
                         "the accepted sets")
    left_out = []
    from_file = []
    if args.ranges_file is not None:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from_file = read_ranges(args.ranges_file, sampling_step=args.sampling_step)
        left_out = [str(w.message) for w in caught]
    ranges = from_file + [parse_range(*r) for r in args.ranges]
    if not ranges:
        raise InputError("give the ranges to keep: --range TERM LO HI, or --ranges FILE")
    bar = progress_bar(disabled=args.no_progress, unit="row", leave=False,
                       desc="reading")
    try:
        table = read_cost_table(args.input, bar)
    finally:
        bar.close()
    names, params = [], None
    if args.params is not None:
        names, params = read_params(args.params)
        params = params_of_rows(table, names, params, args.params)
        already = carried(table, names, params, args.params)
        if already:
            keep_columns = [k for k, name in enumerate(names) if name not in already]
            names = [names[k] for k in keep_columns]
            params = [[row[k] for k in keep_columns] for row in params]
    for r in from_file:
        if r.term not in table.terms:
            raise InputError(f"{args.ranges_file}: a range of {r.term}, but {args.input} "
                             f"has no {r.term} column")
    selection = select(table, ranges)
    write_accepted(out, table, selection.keep, names, params)
    stream = report_stream(out)
    for sentence in left_out:
        print(sentence, file=stream)
    report(table, selection, stream)
    where = "standard output" if is_stdout(out) else out
    print(f"wrote {where} ({int(selection.keep.sum())} sets)", file=stream)
    return 0
