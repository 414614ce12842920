"""cost-terms targets: acceptance ranges from a table of per-beat (or per-cell) terms."""
import csv

from ... import calibration
from ..cost_tables import semicolon_hint
from ..options import UsageError
from ..term_lists import add_terms_option, term_list
from ..text_output import checked_target, is_stdout, report_stream, text_output

NAME = "targets"


def add_parser(subparsers):
    sp = subparsers.add_parser(
        NAME, help="turn per-beat or per-cell terms into acceptance ranges",
        description="Write one range per term (term,low,high,mean,sd,n) from the "
                    "complete beats of a beats table, or every row of another table "
                    "with term columns; `select --ranges` and cost_terms.calibration read it.")
    sp.add_argument("tables", nargs="+", metavar="TABLE.csv",
                    help="beats.csv, or a table of term columns; several are joined")
    sp.add_argument("--per-cell", action="store_true",
                    help="each TABLE is one cell: its complete beats' mean is one value")
    how = sp.add_mutually_exclusive_group()
    how.add_argument("--percentiles", nargs=2, type=float, metavar=("LO", "HI"),
                     help="the range between two percentiles (default 5 95)")
    how.add_argument("--min-max", action="store_true", help="from the smallest to the largest")
    how.add_argument("--mean-sd", type=float, metavar="K", help="mean -+ K standard deviations")
    add_terms_option(sp, "only these terms, comma-separated (default every term column but "
                         "the peak indices)")
    sp.add_argument("-o", "--output", required=True, metavar="RANGES.csv",
                    help="the ranges, or - for standard output")
    return sp


def _check_header(path):
    """pandas renames a second V_APD90 to V_APD90.1 and reads a semicolon-
    separated file as one column; both are refused here, naming the file."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            header = next((row for row in csv.reader(f) if any(x.strip() for x in row)), None)
    except (UnicodeDecodeError, csv.Error):
        return                     # pandas names the fault below
    if header is None:
        return
    header = [name.strip() for name in header]
    hint = semicolon_hint(header)
    if hint:
        raise UsageError(f"{path}: no term column{hint}")
    seen = set()
    for name in header:
        if name in seen:
            raise UsageError(f"{path}: column {name!r} appears twice")
        seen.add(name)


def _read_table(path, pd):
    _check_header(path)
    try:
        return pd.read_csv(path, float_precision="round_trip")
    except FileNotFoundError:
        raise
    except (ValueError, pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise UsageError(f"{path}: not a readable CSV table "
                         f"({' '.join(str(exc).split())})") from None


def run(args):
    import pandas as pd
    out = checked_target(args.output, args.tables, "ranges")
    terms = term_list(args.terms)
    frames = [_read_table(path, pd) for path in args.tables]
    where = args.tables[0] if len(args.tables) == 1 else f"{len(args.tables)} tables"
    if args.per_cell:
        frame = calibration.per_cell(frames, names=args.tables)
    else:
        frame = pd.concat(frames, ignore_index=True)
    if args.min_max:
        method, options = "min-max", {}
    elif args.mean_sd is not None:
        method, options = "mean-sd", {"k": args.mean_sd}
    else:
        method = "percentiles"
        options = {"percentiles": args.percentiles or calibration.DEFAULT_PERCENTILES}
    try:
        table = calibration.ranges(frame, method, terms=terms, **options)
    except ValueError as exc:
        raise UsageError(f"{where}: {exc}") from None
    with text_output(out) as stream:
        calibration.write_ranges(table, stream)
    print(f"wrote {'standard output' if is_stdout(out) else out} ({len(table)} ranges, "
          f"{method})", file=report_stream(out))
    return 0
