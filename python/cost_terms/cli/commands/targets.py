"""cost-terms targets: acceptance ranges from a table of per-beat (or per-cell) terms."""
import csv
import io
import json
import math
import sys
from pathlib import Path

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
                    help="beats.csv, or a table of term columns; several are joined; - "
                         "reads one from standard input")
    sp.add_argument("--per-cell", action="store_true",
                    help="each TABLE is one cell: its complete beats' mean is one value")
    how = sp.add_mutually_exclusive_group()
    how.add_argument("--percentiles", nargs=2, type=float, metavar=("LO", "HI"),
                     help="the range between two percentiles (default 5 95)")
    how.add_argument("--min-max", action="store_true", help="from the smallest to the largest")
    how.add_argument("--mean-sd", type=float, metavar="K", help="mean -+ K standard deviations")
    sp.add_argument("--sampling-step", type=float, metavar="DT",
                    help="the recordings' sampling step, written with the ranges (default: "
                         "the sampling_step of BEATS.json beside each beats table, as "
                         "`cost-terms beats` writes it)")
    add_terms_option(sp, "only these terms, comma-separated (default every term column but "
                         "the peak indices)")
    sp.add_argument("-o", "--output", required=True, metavar="RANGES.csv",
                    help="the ranges, or - for standard output")
    return sp


def _check_header(path, text=None):
    """pandas renames a second V_APD90 to V_APD90.1 and reads a semicolon-
    separated file as one column; both are refused here, naming the file."""
    try:
        with (io.StringIO(text, newline="") if text is not None
              else open(path, newline="", encoding="utf-8-sig")) as f:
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


def recordings_step(tables, given=None):
    """The sampling step of the recordings behind the tables: `given`, or the
    one that the beats metadata beside them records (None where none does).
    Tables of different steps are refused: their step-dependent terms would
    mix grids."""
    if given is not None:
        if not (math.isfinite(given) and given > 0):
            raise UsageError(f"--sampling-step: expected a positive, finite step, got {given:g}")
        return given
    steps = {}
    for table in tables:
        if is_stdout(table):
            continue               # a piped table: the step comes with --sampling-step
        meta_path = Path(table).with_suffix(".json")
        if not meta_path.is_file():
            continue
        try:
            step = json.loads(meta_path.read_text(encoding="utf-8")).get("sampling_step")
        except (ValueError, UnicodeDecodeError, AttributeError):
            raise UsageError(f"{meta_path}: not the JSON metadata of a beats table") from None
        if step is not None:
            if isinstance(step, bool) or not isinstance(step, (int, float)) or \
                    not (math.isfinite(step) and step > 0):
                raise UsageError(f"{meta_path}: sampling_step {step!r} is not a positive "
                                 "number")
            steps[table] = float(step)
    if len(set(steps.values())) > 1:
        listed = ", ".join(f"{table} every {step:g}" for table, step in steps.items())
        raise UsageError(f"the recordings are sampled on different grids ({listed}); their "
                         "terms that depend on the step do not compare: make ranges per "
                         "sampling rate")
    return next(iter(steps.values()), None)


def _read_table(path, pd):
    text = None
    if is_stdout(path):           # "-": the table comes from standard input
        path, text = "standard input", sys.stdin.read().lstrip("\ufeff")
    _check_header(path, text)
    try:
        return pd.read_csv(io.StringIO(text) if text is not None else path,
                           float_precision="round_trip")
    except FileNotFoundError:
        raise
    except (ValueError, pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise UsageError(f"{path}: not a readable CSV table "
                         f"({' '.join(str(exc).split())})") from None


# A noisy beat's V_trough is its most negative noise excursion, not the
# diastolic level: on the sample recording (0.5 mV of noise) it is 1.4 mV low,
# 0.2-0.3 mV with --denoise, while mean +- 2 sd of its beats is +-0.13 mV wide.
NOISE_SET_LEVELS = ("V_trough",)


def _without_noise_set_levels(table, frame, terms, where, stream):
    """The ranges without the levels that the recordings' noise sets, named on
    `stream`; a term asked for by --terms stays."""
    if "noise_sd" not in frame.columns:
        return table
    noise = frame["noise_sd"].to_numpy(dtype=float)
    noise = noise[noise > 0]
    if noise.size == 0:
        return table
    drop = [n for n in NOISE_SET_LEVELS if n in set(table["term"]) and n not in (terms or ())]
    if not drop:
        return table
    print(f"{where}: left out {', '.join(drop)}: the beats' noise (sd up to "
          f"{noise.max():.3g}) sets it below the noiseless level; --terms keeps it",
          file=stream)
    return table[~table["term"].isin(drop)].reset_index(drop=True)


def run(args):
    import pandas as pd
    if sum(is_stdout(table) for table in args.tables) > 1:
        raise UsageError("standard input (-) can be read once")
    out = checked_target(args.output, [t for t in args.tables if not is_stdout(t)], "ranges")
    terms = term_list(args.terms)
    step = recordings_step(args.tables, args.sampling_step)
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
    table = _without_noise_set_levels(table, frame, terms, where, report_stream(out))
    with text_output(out) as stream:
        calibration.write_ranges(table, stream, sampling_step=step)
    grid = f", recordings sampled every {step:g}" if step is not None else ""
    print(f"wrote {'standard output' if is_stdout(out) else out} ({len(table)} ranges, "
          f"{method}{grid})", file=report_stream(out))
    return 0
