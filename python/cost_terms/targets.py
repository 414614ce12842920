"""Acceptance ranges and objective targets from the variability of experiments.

The populations-of-models method: the terms measured on many beats (or many
cells) give, for every term, a range that a model must fall in to be kept,
and a mean and standard deviation that an objective scores it against.

A ranges file is a CSV with one row per term::

    term,low,high,mean,sd,n
    V_APD90,281.5,301.25,291.0,5.5,40

`cost-terms select --ranges` and `read_ranges` need the columns term, low and
high; `objective` needs term, mean and sd.
"""
import csv
import math
from pathlib import Path

import numpy as np

from .calibration import Objective, Range, read_targets, term_slot
from .terms import TERM_NAMES

METHODS = ("percentiles", "min-max", "mean-sd")
DEFAULT_PERCENTILES = (5.0, 95.0)
DEFAULT_K = 2.0
COLUMNS = ("term", "low", "high", "mean", "sd", "n")
# A peak index counts samples, which depend on the sampling of each data set.
UNSHARED = ("V_peak_index", "Ca_peak_index")


class RangesFileError(ValueError):
    """A ranges file that cannot be used; the message names it."""


def _rows_used(frame):
    """Complete beats of a beats table; every row of any other table."""
    if "status" in frame.columns:
        return frame[frame["status"].astype(str) == "complete"]
    return frame


def per_cell(frames, names=None):
    """One row per table: the mean of each term over its complete beats (its
    finite values), so that ranges describe the variability between cells.

    Parameters
    ----------
    frames : sequence of pandas.DataFrame
        Beats tables, one per cell.
    names : sequence of str, optional
        A label for each cell, in a column "cell".
    """
    import pandas as pd
    rows = []
    for frame in frames:
        used = _rows_used(frame)
        row = {}
        for name in (c for c in frame.columns if c in TERM_NAMES):
            x = used[name].to_numpy(dtype=np.float64)
            x = x[np.isfinite(x)]
            row[name] = float(np.mean(x)) if x.size else math.nan
        rows.append(row)
    table = pd.DataFrame(rows)
    if names is not None:
        table.insert(0, "cell", list(names))
    return table


def ranges(frame, method="percentiles", percentiles=DEFAULT_PERCENTILES, k=DEFAULT_K,
           terms=None):
    """One acceptance range per term from a table of terms.

    Parameters
    ----------
    frame : pandas.DataFrame
        Columns named after terms; a beats table (with a status column)
        contributes its complete beats only.
    method : {"percentiles", "min-max", "mean-sd"}
        percentiles: [P_low, P_high] of the values (linear interpolation);
        min-max: [min, max]; mean-sd: mean -+ k sd (sd with n - 1).
    terms : list of str, optional
        By default every term column except the peak indices.  Values that
        are not finite are left out; a term left with no value gets no range.

    Returns
    -------
    pandas.DataFrame
        Columns term, low, high, mean, sd, n.
    """
    import pandas as pd
    if method not in METHODS:
        raise ValueError(f"method: expected one of {', '.join(METHODS)}, got {method!r}")
    low_p, high_p = (float(p) for p in percentiles)
    if not 0.0 <= low_p <= high_p <= 100.0:
        raise ValueError(f"percentiles: expected 0 <= low <= high <= 100, got {percentiles}")
    if not (math.isfinite(k) and k >= 0):
        raise ValueError(f"k: expected a non-negative number of standard deviations, got {k}")
    used = _rows_used(frame)
    names = list(terms) if terms is not None else [
        c for c in frame.columns if c in TERM_NAMES and c not in UNSHARED]
    for name in names:
        term_slot(name)
        if name not in frame.columns:
            raise ValueError(f"no column {name!r} in the table")
    rows = []
    for name in names:
        x = used[name].to_numpy(dtype=np.float64)
        x = x[np.isfinite(x)]
        if x.size == 0:
            continue
        mean = float(np.mean(x))
        sd = float(np.std(x, ddof=1)) if x.size > 1 else 0.0
        if method == "percentiles":
            low, high = (float(v) for v in np.percentile(x, (low_p, high_p)))
        elif method == "min-max":
            low, high = float(x.min()), float(x.max())
        else:
            low, high = mean - k * sd, mean + k * sd
        rows.append((name, low, high, mean, sd, int(x.size)))
    if not rows:
        raise ValueError("no term has a finite value in the rows used"
                         + (" (the complete beats)" if "status" in frame.columns else ""))
    return pd.DataFrame(rows, columns=list(COLUMNS))


def write_ranges(table, path):
    """Writes a ranges table as CSV, every number as its shortest exact text."""
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in table.itertuples(index=False):
            writer.writerow([row.term] + [repr(float(v)) for v in row[1:5]] + [int(row.n)])


def _read(path, needed):
    path = Path(path)
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = [r for r in csv.reader(f) if r and any(x.strip() for x in r)]
    except UnicodeDecodeError:
        raise RangesFileError(f"{path}: not UTF-8 text") from None
    if not rows:
        raise RangesFileError(f"{path}: empty; expected a header {','.join(COLUMNS)}")
    header = [x.strip() for x in rows[0]]
    missing = [c for c in needed if c not in header]
    if missing:
        raise RangesFileError(f"{path}: no column {missing[0]!r} (the header is "
                              f"{','.join(header)})")
    out = []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise RangesFileError(f"{path} line {number}: {len(row)} fields, expected "
                                  f"{len(header)}")
        record = dict(zip(header, (x.strip() for x in row)))
        try:
            term_slot(record["term"])
        except ValueError as exc:
            raise RangesFileError(f"{path} line {number}: {exc}") from None
        for c in needed[1:]:
            try:
                record[c] = float(record[c])
            except ValueError:
                raise RangesFileError(f"{path} line {number}: {c} {record[c]!r} is not a "
                                      "number") from None
        out.append((number, record))
    if not out:
        raise RangesFileError(f"{path}: no range (a header only)")
    return out


def read_ranges(path):
    """The acceptance ranges of a ranges file, as calibration.Range objects."""
    out = []
    for number, r in _read(path, ("term", "low", "high")):
        try:
            out.append(Range(r["term"], r["low"], r["high"]))
        except ValueError as exc:
            raise RangesFileError(f"{path} line {number}: {exc}") from None
    return out


def objective(path, terms=None):
    """An Objective with one target per row: the mean, scaled by the sd.

    A set's cost is the sum over the terms of ((x - mean) / sd)**2.  The rows
    are read by calibration.read_targets, the one reader of target files: a
    row without spread (a single value) is left out with a warning.
    """
    targets = [t for t in read_targets(path) if terms is None or t.term in terms]
    if not targets:
        raise RangesFileError(f"{path}: no row with a finite mean and a positive sd")
    return Objective(targets)
