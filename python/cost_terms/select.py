"""cost-terms select: keep the parameter sets whose cost terms lie in given ranges.

The cost table is a .npy (N, 60) matrix or a CSV with a header: the term
names, perhaps with a `set` column (the set index), a `mask` column (1 =
failed set) and other columns such as parameter scalings, which are kept.
Values are copied as written, so the accepted rows read back to the same
doubles.
"""
import csv
import re
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import output
from .calibration import Range
from .io import InputError
from .terms import TERM_NAMES

SET_COLUMN = "set"
MASK_COLUMN = "mask"
_NEGATIVE_NUMBER = re.compile(r"^-(inf|infinity|nan|(\d+\.?\d*|\.\d+)(e[-+]?\d+)?)$",
                              re.IGNORECASE)


@dataclass
class Table:
    """Columns of text as read, with the numbers needed for the selection."""
    header: list          # column names, in file order
    rows: list            # lists of text fields, one per set
    terms: dict           # term name -> float64 (N,) for the term columns present
    masked: np.ndarray    # (N,) bool, from a mask column; all False without one


def _number(text, where):
    try:
        return float(text)
    except ValueError:
        raise InputError(f"{where}: cannot read {text.strip()!r} as a number") from None


def _load_npy(path):
    try:
        arr = np.load(path, allow_pickle=False)
    except (ValueError, EOFError) as exc:
        raise InputError(f"{path}: not a readable .npy file ({exc})") from None
    if arr.dtype.kind not in "iuf":
        raise InputError(f"{path}: dtype {arr.dtype} is not a real number type")
    return arr


def _read_csv_rows(path):
    """(header or None, data rows, line number of each row); blank lines skipped."""
    with open(path, newline="") as f:
        lines = [(n, row) for n, row in enumerate(csv.reader(f), start=1)
                 if row and any(field.strip() for field in row)]
    if not lines:
        return None, [], []
    first = lines[0][1]
    has_header = not any(_is_number(field) for field in first)
    header = [name.strip() for name in first] if has_header else None
    body = lines[1:] if has_header else lines
    width = len(first)
    for n, row in body:
        if len(row) != width:
            raise InputError(f"{path} line {n}: {len(row)} columns, expected {width}")
    return header, [row for _, row in body], [n for n, _ in body]


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _check_unique(header, path):
    seen = set()
    for name in header:
        if name in seen:
            raise InputError(f"{path}: column {name!r} appears twice")
        seen.add(name)


def read_costs(path):
    """The cost table of a .npy (N, 60) matrix or a CSV with a header."""
    path = Path(path)
    if path.suffix == ".npy":
        arr = _load_npy(path)
        if arr.ndim != 2 or arr.shape[1] != len(TERM_NAMES):
            raise InputError(f"{path}: expected a cost matrix of shape (N, "
                             f"{len(TERM_NAMES)}), got {arr.shape}")
        arr = arr.astype(np.float64, copy=False)
        rows = [[str(n)] + [output.format_double(x) for x in row]
                for n, row in enumerate(arr.tolist())]
        terms = {name: arr[:, slot] for slot, name in enumerate(TERM_NAMES)}
        return Table([SET_COLUMN] + TERM_NAMES, rows, terms, np.zeros(len(rows), bool))
    if path.suffix != ".csv":
        raise InputError(f"{path}: unknown cost table format; expected .csv or .npy")

    header, rows, line_numbers = _read_csv_rows(path)
    if header is None:
        raise InputError(f"{path}: no header; expected a line of column names "
                         "(as `cost-terms evaluate` writes)")
    _check_unique(header, path)
    names = set(TERM_NAMES)
    slots = {name: col for col, name in enumerate(header) if name in names}
    if not slots:
        raise InputError(f"{path}: no cost-term column in its header")
    terms = {name: np.array([_number(row[col], f"{path} line {n}")
                             for row, n in zip(rows, line_numbers)], dtype=np.float64)
             for name, col in slots.items()}
    masked = np.zeros(len(rows), bool)
    if MASK_COLUMN in header:
        col = header.index(MASK_COLUMN)
        masked = np.array([_number(row[col], f"{path} line {n}") == 1
                           for row, n in zip(rows, line_numbers)], dtype=bool)
    if SET_COLUMN in header:
        col = header.index(SET_COLUMN)
        for row, n in zip(rows, line_numbers):
            if not row[col].strip().isdigit():
                raise InputError(f"{path} line {n}: set index {row[col]!r} "
                                 "is not a whole number")
    else:
        header = [SET_COLUMN] + header
        rows = [[str(n)] + row for n, row in enumerate(rows)]
    return Table(header, rows, terms, masked)


def read_params(path):
    """(column names, rows of text) of a .npy (N,) or (N, k) array or a CSV."""
    path = Path(path)
    if path.suffix == ".npy":
        arr = _load_npy(path)
        if arr.ndim == 1:
            arr = arr[:, None]
        if arr.ndim != 2:
            raise InputError(f"{path}: expected parameters of shape (N, k), got {arr.shape}")
        rows = [[output.format_double(x) for x in row]
                for row in arr.astype(np.float64, copy=False).tolist()]
        return [f"param_{k}" for k in range(arr.shape[1])], rows
    if path.suffix != ".csv":
        raise InputError(f"{path}: unknown parameter file format; expected .csv or .npy")
    header, rows, line_numbers = _read_csv_rows(path)
    for row, n in zip(rows, line_numbers):
        for field in row:
            _number(field, f"{path} line {n}")
    width = len(header) if header is not None else len(rows[0]) if rows else 0
    names = header if header is not None else [f"param_{k}" for k in range(width)]
    _check_unique(names, path)
    return names, rows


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
    keep: np.ndarray      # (N,) bool: not masked, finite and in every range


def select(table, ranges):
    for r in ranges:
        if r.term not in table.terms:
            raise InputError(f"--range {r.term}: the cost table has no {r.term} column")
    count = len(table.rows)
    finite = np.ones(count, bool)
    for values in table.terms.values():
        finite &= np.isfinite(values)
    passes = [(r, r.contains(table.terms[r.term])) for r in ranges]
    keep = finite & ~table.masked
    for _, inside in passes:
        keep &= inside
    return Selection(passes, finite, keep)


def write_accepted(path, header, rows):
    with output.replaced_on_success(path) as tmp:
        with open(tmp, "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(header)
            writer.writerows(rows)


def report(name, table, selection, has_mask):
    count = len(table.rows)
    lines = [(f"{name}: parameter sets", count)]
    if has_mask:
        lines.append(("masked (mask = 1)", int(table.masked.sum())))
    lines.append(("with a non-finite term", int((~selection.finite).sum())))
    lines += [(f"pass {r}", int(inside.sum())) for r, inside in selection.passes]
    lines.append(("pass all (accepted)", int(selection.keep.sum())))
    width = max(len(label) for label, _ in lines)
    digits = len(str(count))
    for label, value in lines:
        print(f"{label:<{width}}  {value:>{digits}}")


def add_parser(subparsers):
    sp = subparsers.add_parser(
        "select", help="keep the parameter sets whose terms lie in given ranges",
        description="Keep the rows of a cost table that are finite, not masked and "
                    "inside every range (bounds included); print how many pass each "
                    "criterion.")
    # argparse takes "-inf" and "-1e3" for options; let every number be a bound.
    sp._negative_number_matcher = _NEGATIVE_NUMBER
    sp.add_argument("input", metavar="COSTS",
                    help=".npy (N, 60) or .csv with a header of term names (and "
                         "optionally set, mask and parameter columns)")
    sp.add_argument("--range", dest="ranges", nargs=3, action="append", required=True,
                    metavar=("TERM", "LO", "HI"), help="keep LO <= TERM <= HI; repeatable")
    sp.add_argument("--params", metavar="PARAMS",
                    help="parameters of each set, .csv (with a header of names) or "
                         ".npy (N, k), one row per row of COSTS; copied to the output")
    sp.add_argument("-o", "--output", required=True, metavar="ACCEPTED.csv",
                    help="the accepted rows: set, parameters, then the columns of COSTS")


def run(args):
    out = Path(args.output)
    if out.suffix != ".csv":
        raise InputError(f"{out}: the accepted sets are written as .csv")
    ranges = [parse_range(*r) for r in args.ranges]
    table = read_costs(args.input)
    names, params = [], [[] for _ in table.rows]
    if args.params is not None:
        names, params = read_params(args.params)
        if len(params) != len(table.rows):
            raise InputError(f"{args.params}: {len(params)} parameter rows for "
                             f"{len(table.rows)} rows of {args.input}")
        clash = sorted(set(names) & set(table.header))
        if clash:
            raise InputError(f"{args.params}: column {clash[0]!r} is also in {args.input}")
    header, rows = _set_params_rest(table, names, params)
    selection = select(table, ranges)
    kept = [row for row, keep in zip(rows, selection.keep) if keep]
    write_accepted(out, header, kept)
    report(Path(args.input).name, table, selection, MASK_COLUMN in table.header)
    print(f"wrote {out} ({len(kept)} sets)")
    return 0


def _set_params_rest(table, names, params):
    """Columns in the order set index, given parameters, the cost table's others."""
    col = table.header.index(SET_COLUMN)
    rest = table.header[:col] + table.header[col + 1:]
    rows = [[row[col]] + extra + row[:col] + row[col + 1:]
            for row, extra in zip(table.rows, params)]
    return [SET_COLUMN] + names + rest, rows
