"""Targets: made from the variability of experiments, written as a ranges
file, and read back as acceptance ranges or as objective targets.

The populations-of-models method: the terms measured on many beats (or many
cells) give, for every term, a range that a model must fall in to be kept,
and a mean and standard deviation that an objective scores it against.

A ranges file is a CSV with one row per term::

    term,low,high,mean,sd,n
    V_APD90,281.5,301.25,291.0,5.5,40

`read_ranges` needs the columns term, low and high; `read_targets` term
with mean and sd, or with low and high.  Both read the file through
`_rows`, the one reader of the format.  Ranges made from recordings carry a
column ``sampling_step``, the recordings' sampling step: their terms that
depend on the step compare only with costs evaluated on that grid, and
both readers leave those out, with a warning that names them, unless they
are told the step of the costs (`sampling_step`) and it is the same.
"""
import csv
import math
import warnings
from pathlib import Path

import numpy as np

from .._internal import regular_files
from ..terms import TERM_NAMES
from ._acceptance import Range
from ._objectives import Objective, Target
from ._sampling_grid import comparable_terms
from ._term_columns import term_slot

METHODS = ("percentiles", "min-max", "mean-sd")
DEFAULT_PERCENTILES = (5.0, 95.0)
DEFAULT_K = 2.0
COLUMNS = ("term", "low", "high", "mean", "sd", "n")
STEP_COLUMN = "sampling_step"       # after COLUMNS, in ranges made from recordings
TARGET_COLUMNS = ("term", "mean", "sd", "low", "high", "weight")
# A peak index counts samples, which depend on the sampling of each data set.
UNSHARED = ("V_peak_index", "Ca_peak_index")


class RangesFileError(ValueError):
    """A ranges or targets file that cannot be used; the message names it."""


# Making ranges ---------------------------------------------------------------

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


def write_ranges(table, path, sampling_step=None):
    """Writes a ranges table as CSV, every number as its shortest exact text.

    `path` is a file name or an open text stream; `sampling_step`, the
    sampling step of the recordings the ranges come from, is written in a
    last column when given."""
    if sampling_step is not None:
        sampling_step = _positive(sampling_step, "sampling_step")
    if hasattr(path, "write"):
        _write_ranges(table, path, sampling_step)
        return
    with open(path, "w", newline="") as f:
        _write_ranges(table, f, sampling_step)


def _positive(value, what):
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{what}: expected a positive, finite number, got {value:g}")
    return value


def _write_ranges(table, f, sampling_step):
    writer = csv.writer(f, lineterminator="\n")
    step = [] if sampling_step is None else [repr(sampling_step)]
    writer.writerow(COLUMNS + ((STEP_COLUMN,) if step else ()))
    for row in table.itertuples(index=False):
        writer.writerow([row.term] + [repr(float(v)) for v in row[1:5]] + [int(row.n)] + step)


# Reading them back -----------------------------------------------------------

def _rows(path):
    """(header, [(line number, {column: text})]) of a CSV with a header; blank
    lines are skipped, a row of another field count is refused."""
    path = Path(path)
    refused = regular_files.refusal(path)
    if refused:
        raise RangesFileError(f"{path}: {refused}")
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            lines = [(n, row) for n, row in enumerate(csv.reader(f), start=1)
                     if any(x.strip() for x in row)]
    except UnicodeDecodeError:
        raise RangesFileError(f"{path}: not UTF-8 text") from None
    if not lines:
        raise RangesFileError(f"{path}: empty; expected a header such as "
                              f"{','.join(COLUMNS)}, term,mean,sd or term,low,high")
    header = [x.strip() for x in lines[0][1]]
    records = []
    for number, row in lines[1:]:
        if len(row) != len(header):
            raise RangesFileError(f"{path} line {number}: {len(row)} fields, expected "
                                  f"{len(header)}")
        records.append((number, dict(zip(header, (x.strip() for x in row)))))
    return header, records


def _numbers(path, number, record, names, required=False):
    """The fields `names` of a row as floats; an empty field is left out
    unless `required`."""
    values = {}
    for name in names:
        text = record.get(name, "")
        if text or required:
            try:
                values[name] = float(text)
            except ValueError:
                raise RangesFileError(f"{path} line {number}: {name} {text!r} is not a "
                                      "number") from None
    return values


def _recorded_step(path, header, records):
    """The sampling step a ranges file records (one value on every row), or None."""
    if STEP_COLUMN not in header:
        return None
    steps = {record[STEP_COLUMN] for _, record in records}
    if len(steps) != 1:
        raise RangesFileError(f"{path}: the {STEP_COLUMN} column holds {len(steps)} "
                              "different values; ranges compare on one grid")
    text = steps.pop()
    try:
        return _positive(text, STEP_COLUMN)
    except ValueError:
        raise RangesFileError(f"{path}: {STEP_COLUMN} {text!r} is not a positive "
                              "number") from None


def recorded_step(path):
    """The sampling step of the recordings a ranges file was made from (the
    column sampling_step), or None for a file without it."""
    header, records = _rows(path)
    return _recorded_step(path, header, records)


def _comparable(path, header, records, sampling_step):
    """The records whose term compares with costs sampled every
    `sampling_step`; the others are named in a warning."""
    step = _recorded_step(path, header, records)
    terms = [record.get("term", "") for _, record in records]
    kept, left_out = comparable_terms([t for t in terms if t in TERM_NAMES], step,
                                      sampling_step)
    if left_out:
        costs = ("costs of an unknown sampling step" if sampling_step is None
                 else f"costs sampled every {sampling_step:g}")
        warnings.warn(f"{path}: left out {', '.join(left_out)}: their values depend on the "
                      f"sampling step, and the file's recordings were sampled every {step:g} "
                      f"while these are {costs} (evaluate the population on that grid, "
                      "cost_terms.calibration.on_grid, and give its step: --sampling-step, "
                      "or sampling_step=)", stacklevel=3)
    kept = [(n, r) for n, r in records if r.get("term", "") not in left_out]
    if records and not kept:
        raise RangesFileError(f"{path}: every term in it depends on the sampling step, and "
                              f"the costs are not on its recordings' grid (every {step:g})")
    return kept


def read_ranges(path, sampling_step=None):
    """The acceptance ranges of a ranges file (term,low,high,...), as
    `cost-terms targets` writes it: a list of Range for `accepted`.

    `sampling_step` is the sampling step of the traces the costs to select
    were evaluated on; for a file that records its recordings' step, the
    ranges of terms that depend on the step are left out (with a warning)
    unless the two steps are the same."""
    header, records = _rows(path)
    records = _comparable(path, header, records, sampling_step)
    missing = [c for c in ("term", "low", "high") if c not in header]
    if missing:
        raise RangesFileError(f"{path}: no column {missing[0]!r} (the header is "
                              f"{','.join(header)})")
    out = []
    for number, record in records:
        try:
            term_slot(record["term"])
            values = _numbers(path, number, record, ("low", "high"), required=True)
            out.append(Range(record["term"], values["low"], values["high"]))
        except RangesFileError:
            raise
        except ValueError as exc:
            raise RangesFileError(f"{path} line {number}: {exc}") from None
    if not out:
        raise RangesFileError(f"{path}: no range (a header only)")
    return out


def _target_row(path, number, record):
    """One Target from a row of read_targets' file, or None for a row of one
    value (no spread: a sd of 0 or NaN, and low = high)."""
    values = _numbers(path, number, record, TARGET_COLUMNS[1:])
    term, weight = record["term"], values.get("weight", 1.0)
    has_mean, has_range = {"mean", "sd"} <= set(values), {"low", "high"} <= set(values)
    try:
        term_slot(term)
        if has_mean and (values["sd"] < 0 or math.isinf(values["sd"])):
            raise ValueError(f"{term}: sd must be positive and finite, got {values['sd']:g}")
        # A ranges file of one recorded value gives sd NaN (or 0) and
        # low = high: such a row has no spread to weight by.
        spread_sd = has_mean and math.isfinite(values["sd"]) and values["sd"] > 0
        if has_mean and spread_sd:
            return Target.near(term, values["mean"], values["sd"], weight)
        if has_range and values["low"] != values["high"]:
            return Target.within(term, values["low"], values["high"], weight=weight)
        if has_mean or has_range:
            return None
    except ValueError as exc:
        raise RangesFileError(f"{path} line {number}: {exc}") from None
    raise RangesFileError(f"{path} line {number}: {term or 'the term'} needs mean and sd, "
                          "or low and high")


def read_targets(path, sampling_step=None):
    """Targets from a CSV with a header naming its columns.

    The column ``term`` names a cost term; each row gives either ``mean`` and
    ``sd`` (a target value whose distance is counted in standard deviations)
    or ``low`` and ``high`` (a range of zero cost, its width the scale
    outside it); where a row has all four, mean and sd are used.  A
    ``weight`` column is optional (1 by default); other columns are ignored,
    so the ranges files of ``cost-terms targets`` (term,low,high,mean,sd,n)
    are read as they are.  A term may appear once.  A row without spread
    (sd NaN or 0 and low = high, as one recorded value gives) is left out
    with a warning that names it.  For a file that records its recordings'
    sampling step (a column sampling_step), the terms that depend on the
    step are left out, with a warning, unless `sampling_step` (the step of
    the model's traces) is the same; see read_ranges.

    Examples
    --------
    ``term,mean,sd`` / ``V_APD90,360,12`` gives ``Target.near("V_APD90", 360, 12)``;
    ``term,low,high`` / ``V_peak,35,50`` gives ``Target.within("V_peak", 35, 50)``.

    Returns
    -------
    list of Target, in file order

    Raises
    ------
    RangesFileError (a ValueError)
        Naming the file and line: a missing column, an unknown term, a field
        that is not a number, a term given twice, a bad range or sd.
    """
    header, records = _rows(path)
    if "term" not in header or not ({"mean", "sd"} <= set(header)
                                    or {"low", "high"} <= set(header)):
        raise RangesFileError(f"{path}: the header {','.join(header)} lacks term with "
                              "mean,sd or low,high")
    records = _comparable(path, header, records, sampling_step)
    targets, seen = [], {}
    for number, record in records:
        target = _target_row(path, number, record)
        if target is None:
            warnings.warn(f"{path} line {number}: {record['term']} has no spread (sd NaN "
                          "or 0, low = high); left out", stacklevel=2)
            continue
        if target.term in seen:
            raise RangesFileError(f"{path} line {number}: {target.term} is already "
                                  f"targeted on line {seen[target.term]}")
        seen[target.term] = number
        targets.append(target)
    if not targets:
        raise RangesFileError(f"{path}: no target with a spread after the header")
    return targets


def objective_from_ranges(path, terms=None, sampling_step=None):
    """An Objective with one target per row of a ranges or targets file.

    A set's cost is the sum over the terms of ((x - mean) / sd)**2 (or the
    scaled distance from [low, high] where a row has no sd).  The rows are
    read by read_targets: a row without spread (a single value) is left
    out with a warning, and so are the terms that depend on the sampling
    step where it is not the file's; `terms` keeps only these.
    """
    targets = [t for t in read_targets(path, sampling_step)
               if terms is None or t.term in terms]
    if not targets:
        raise RangesFileError(f"{path}: no row of the terms asked for has a spread")
    return Objective(targets)
