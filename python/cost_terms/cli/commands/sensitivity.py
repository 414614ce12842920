"""cost-terms sensitivity: which parameter moves which term, and how much.

Each term of a cost table is regressed, as log|term|, on the logs of the
parameters over the finite, unmasked sets (optionally only the accepted
ones); the output holds one row per term and parameter with the
coefficient (the elasticity), its confidence interval and the term's R².

The parameters come from --params, or from the table itself: every column
that is not a term, `set`, `mask` or `outcome` (as in the demo's tables and
select's output, `GNa_scale` ...).
"""
import csv
from pathlib import Path

import numpy as np

from ... import files
from ...analysis import LONG_COLUMNS, regress
from ...console import progress_bar
from ...io import InputError
from ...terms import TERM_NAMES
from .. import output
from ..options import add_progress_option
from ..cost_tables import MASK_COLUMN, SET_COLUMN, read_cost_table, read_params
from ..term_lists import add_terms_option, term_list
from .select import params_of_rows, parse_range, select

NAME = "sensitivity"
HEADER_FILE = "params_header.txt"     # beside a population's params.npy
# Columns of a cost table that say which set, or what became of it: no parameters.
NOT_PARAMETERS = (SET_COLUMN, MASK_COLUMN, "outcome")


def _level(text):
    import argparse
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must lie strictly between 0 and 1, got {text}")
    return value


def read_named_params(path):
    """(names, (N, p) float64) from a CSV with a header, or a .npy with
    params_header.txt (comma-separated names) beside it."""
    path = Path(path)
    names, rows = read_params(path)
    if path.suffix == ".npy":
        header = path.with_name(HEADER_FILE)
        if not header.is_file():
            raise InputError(f"{path}: no {HEADER_FILE} beside it to name its "
                             f"{len(names)} columns")
        names = [name.strip() for name in header.read_text().strip().split(",")]
        if len(names) != (len(rows[0]) if rows else len(names)):
            raise InputError(f"{header}: {len(names)} names for {len(rows[0])} columns "
                             f"of {path}")
    elif rows and names == [f"param_{k}" for k in range(len(rows[0]))]:
        raise InputError(f"{path}: no header; the first line must name the parameters")
    values = np.array(rows, dtype=np.float64).reshape(len(rows), len(names))
    return names, values


def table_params(table):
    """(names, (N, p) float64) of the parameter columns a CSV cost table
    carries: every column but the terms and NOT_PARAMETERS."""
    columns = list(table.columns)
    names = [name for name in columns if name not in TERM_NAMES and name not in NOT_PARAMETERS]
    if not names:
        raise InputError(f"{table.path}: no parameter columns (columns other than the terms, "
                         f"{', '.join(NOT_PARAMETERS)}); give them with --params")
    slots = [columns.index(name) for name in names]
    values = np.empty((table.count, len(names)))
    for n, (index, rest) in enumerate(table.rows()):
        for k, slot in enumerate(slots):
            try:
                values[n, k] = float(rest[slot])
            except ValueError:
                raise InputError(f"{table.path}: set {index}: {names[k]} {rest[slot]!r} is not "
                                 "a number; a column that is not a term, "
                                 f"{', '.join(NOT_PARAMETERS)} is read as a parameter (give "
                                 "--params to name them)") from None
    return names, values


def write_long_csv(path, regression):
    with files.replaced_on_success(path) as tmp:
        with open(tmp, "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(LONG_COLUMNS)
            for term, name, *numbers in regression.rows():
                writer.writerow([term, name] + [files.format_double(x) for x in numbers])


def add_parser(subparsers):
    sp = subparsers.add_parser(
        NAME, help="regress log terms on log parameters: coefficients, intervals, R²",
        description="Fit log|term| = b0 + sum_j b_j log(parameter_j) for every term of\n"
                    "a cost table over its finite, unmasked sets, and write each\n"
                    "coefficient b_j (how many percent the term moves per percent of\n"
                    "parameter j) with its confidence interval and the term's R².")
    # Bounds such as "-inf" and "-1e3" are values, not options.
    sp.taking_bounds["--range"] = ("ranges", 3, False)
    sp.add_argument("input", metavar="TABLE",
                    help="cost table, as select reads it: .npy (N, 60) or .csv with a "
                         "header of term names (set, mask and other columns allowed)")
    sp.add_argument("--params", metavar="PARAMS",
                    help="the positive parameters of each set, one row per row of TABLE "
                         "(or per set of the whole population, for a TABLE with a set "
                         "column): .csv with a header of names, or .npy (N, p) with "
                         f"{HEADER_FILE} beside it; by default the columns of TABLE that "
                         f"are not terms, {', '.join(NOT_PARAMETERS)}")
    sp.add_argument("-o", "--output", required=True, metavar="OUT.csv",
                    help="long form: " + ",".join(LONG_COLUMNS))
    sp.add_argument("--range", dest="ranges", nargs=3, action="append", default=[],
                    metavar=("TERM", "LO", "HI"),
                    help="fit only the sets accepted by these ranges (as select keeps "
                         "them); repeatable")
    add_terms_option(sp, "the terms to fit, comma-separated (default: every term of TABLE)")
    sp.add_argument("--level", type=_level, default=0.95, metavar="P",
                    help="confidence level of the intervals (default 0.95)")
    sp.add_argument("--figure", metavar="HEAT.png",
                    help="also draw the coefficients as a heat map (.png, .pdf or .svg)")
    add_progress_option(sp)
    return sp


def run(args):
    output.check_standard_output()
    try:
        import statsmodels.api  # noqa: F401  (imported when the fit runs)
    except ImportError as exc:
        raise InputError(f"the regression is not available ({exc}); it needs statsmodels "
                         "(Debian: python3-statsmodels)") from None
    out = Path(args.output)
    if out.suffix.lower() != ".csv":
        raise InputError(f"{out}: the coefficients are written as .csv")
    image_format = None
    if args.figure is not None:
        from ...plot import figure_format
        image_format = figure_format(args.figure)
        files.target_of(args.figure, (args.input, args.params))
    files.target_of(out, (args.input, args.params))
    ranges = [parse_range(*r) for r in args.ranges]
    bar = progress_bar(disabled=args.no_progress, unit="row", leave=False,
                       desc="reading")
    try:
        table = read_cost_table(args.input, bar)
    finally:
        bar.close()
    if args.params is not None:
        names, params = read_named_params(args.params)
        params = np.array(params_of_rows(table, names, list(params), args.params),
                          dtype=np.float64).reshape(table.count, len(names))
        source = args.params
    else:
        names, params = table_params(table)
        source = args.input
    terms = list(table.terms)
    if args.terms is not None:
        terms = term_list(args.terms)
        missing = [name for name in terms if name not in table.terms]
        if missing:
            raise InputError(f"--terms: {args.input} has no {missing[0]} column")
    keep = ~table.masked
    if ranges:
        keep = select(table, ranges).keep
    try:
        fit = regress(table.terms, params, names, terms=terms, subset=keep, level=args.level)
    except ValueError as exc:
        raise InputError(f"{source}: {exc}") from None
    if not fit.terms:
        raise InputError(f"{args.input}: no term could be fitted ("
                         + "; ".join(f"{t} {why}" for t, why in list(fit.skipped.items())[:3])
                         + ")")
    write_long_csv(out, fit)
    if args.figure is not None:
        from ...analysis.figures import heat_map
        with files.replaced_on_success(args.figure) as tmp:
            heat_map(str(tmp), fit, format=image_format)
    used = int(keep.sum())
    output.say(f"{table.path.name}: {table.count} sets, {used} "
               f"{'accepted' if ranges else 'unmasked'}; {len(fit.terms)} terms fitted on "
               f"{len(names)} parameters ({', '.join(names)})")
    for term, why in fit.skipped.items():
        output.say(f"skipped {term}: it {why}")
    output.say(f"wrote {out}" + (f" and {args.figure}" if args.figure else ""))
    return 0
