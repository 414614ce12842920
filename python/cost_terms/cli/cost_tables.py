"""Reading cost tables and parameter files for selection.

A cost table is a .npy (N, TERMS_PER_SET) matrix ((N, TERMS_PER_TRACE) for V
only) or a CSV whose header names the terms, perhaps with a `set` column (the
set index), a `mask` column (1 = failed set)
and other columns, such as parameter scalings.  A CSV is read twice: once for
the numbers the selection needs, and once more to copy the accepted rows as
written, so that a large table never sits in memory as text.
"""
import csv
from pathlib import Path

import numpy as np

from ..io import InputError, is_header as _is_header, is_number as _is_number, load_npy as _read_npy, parse_skip as _parse_skip
from .._internal import regular_files
from ..files import format_double
from ..terms import TERM_NAMES

SET_COLUMN = "set"
MASK_COLUMN = "mask"
_BLOCK = 8192          # rows converted to an array at a time


def _load_npy(path):
    # The header is checked against the file's size before anything is read.
    arr = _read_npy(path)
    if arr.dtype.kind not in "iuf":
        raise InputError(f"{path}: dtype {arr.dtype} is not a real number type")
    return arr.astype(np.float64, copy=False)


def _csv_lines(path):
    """(line number, fields) of every line that is not blank; a leading BOM is dropped."""
    refused = regular_files.refusal(path)
    if refused:
        raise InputError(f"{path}: {refused}")
    with open(path, newline="", encoding="utf-8-sig") as f:
        try:
            for number, row in enumerate(csv.reader(f), start=1):
                if row and any(field.strip() for field in row):
                    yield number, row
        except UnicodeDecodeError as exc:
            raise InputError(f"{path}: not UTF-8 text ({exc.reason})") from None
        except csv.Error as exc:
            raise InputError(f"{path}: not a readable CSV file ({exc})") from None


def _numbers(path, number, row, cols):
    """The fields `cols` of one row as floats; InputError naming the bad one."""
    try:
        return [float(row[c]) for c in cols]
    except ValueError:
        bad = next(row[c] for c in cols if not _is_number(row[c]))
        raise InputError(f"{path} line {number}: cannot read {bad.strip()!r} "
                         "as a number") from None


def semicolon_hint(header):
    """A clause for a header that is one field holding semicolons: a table
    saved with a semicolon separator, as some spreadsheets do."""
    if len(header) == 1 and ";" in header[0]:
        return "; its fields are separated by semicolons, but a table here is comma-separated"
    return ""


def _check_unique(names, path):
    seen = set()
    for name in names:
        if name in seen:
            raise InputError(f"{path}: column {name!r} appears twice")
        seen.add(name)


class CsvCostTable:
    """A CSV cost table: its term columns and mask in memory, its rows on disk."""

    def __init__(self, path, progress=None):
        self.path = Path(path)
        lines = _csv_lines(self.path)
        first = next(lines, None)
        if first is None or not _is_header(first[1]):
            raise InputError(f"{self.path}: no header; expected a line of column names "
                             "(as `cost-terms evaluate` writes)")
        self._header = [name.strip() for name in first[1]]
        _check_unique(self._header, self.path)
        terms = set(TERM_NAMES)
        names = [name for name in self._header if name in terms]
        if not names:
            raise InputError(f"{self.path}: no cost-term column in its header"
                             + semicolon_hint(self._header))
        self._set_col = self._index(SET_COLUMN)
        mask_col = self._index(MASK_COLUMN)
        self.has_mask = mask_col is not None
        cols = [self._header.index(name) for name in names]

        width = len(self._header)
        blocks, block = [], []
        skips = []
        seen = {}
        for number, row in lines:
            if len(row) != width:
                raise InputError(f"{self.path} line {number}: {len(row)} columns, "
                                 f"expected {width}")
            if self._set_col is not None:
                index = row[self._set_col].strip()
                if not index.isdigit():
                    raise InputError(f"{self.path} line {number}: set index "
                                     f"{row[self._set_col]!r} is not a whole number")
                if seen.setdefault(int(index), number) != number:
                    raise InputError(f"{self.path} line {number}: set {int(index)} appears "
                                     f"twice (first on line {seen[int(index)]})")
            if self.has_mask:  # read as evaluate reads a mask: exactly 0 or 1
                skips.append(_parse_skip(row[mask_col], f"{self.path} line {number}"))
            block.append(_numbers(self.path, number, row, cols))
            if len(block) == _BLOCK:
                blocks.append(np.array(block, dtype=np.float64))
                block = []
                if progress is not None:
                    progress.update(_BLOCK)
        blocks.append(np.array(block, dtype=np.float64).reshape(-1, len(cols)))
        values = np.concatenate(blocks)
        self.count = values.shape[0]
        self.terms = {name: values[:, k] for k, name in enumerate(names)}
        self.masked = np.array(skips, dtype=bool) if self.has_mask else np.zeros(self.count, bool)

    def _index(self, name):
        return self._header.index(name) if name in self._header else None

    @property
    def columns(self):
        """Names of the columns after the set index, in file order."""
        return [name for k, name in enumerate(self._header) if k != self._set_col]

    def rows(self):
        """(set index, the other fields) of every row, as written."""
        lines = _csv_lines(self.path)
        next(lines)
        for n, (_, row) in enumerate(lines):
            if self._set_col is None:
                yield str(n), row
            else:
                yield row[self._set_col], row[:self._set_col] + row[self._set_col + 1:]


class NpyCostTable:
    """An (N, TERMS_PER_SET) cost matrix, or (N, TERMS_PER_TRACE) of V terms
    only; the set index is the row number."""

    has_mask = False

    def __init__(self, path):
        self.path = Path(path)
        self._values = _load_npy(self.path)
        widths = (len(TERM_NAMES), len(TERM_NAMES) // 2)
        if self._values.ndim != 2 or self._values.shape[1] not in widths:
            raise InputError(f"{self.path}: expected a cost matrix of shape (N, "
                             f"{len(TERM_NAMES)}), got {self._values.shape} (V only: "
                             f"(N, {widths[1]}))")
        self.columns = TERM_NAMES[:self._values.shape[1]]
        self.count = self._values.shape[0]
        self.terms = {name: self._values[:, slot] for slot, name in enumerate(self.columns)}
        self.masked = np.zeros(self.count, bool)

    def rows(self):
        for n, row in enumerate(self._values):
            yield str(n), [format_double(x) for x in row.tolist()]


def read_cost_table(path, progress=None):
    """A CsvCostTable or NpyCostTable, by the suffix of `path`."""
    suffix = Path(path).suffix
    if suffix == ".npy":
        return NpyCostTable(path)
    if suffix == ".csv":
        return CsvCostTable(path, progress)
    raise InputError(f"{path}: unknown cost table format; expected .csv or .npy")


# The population's simulator writes params.npy with params_header.txt beside it.
PARAMS_HEADER = "params_header.txt"


def _names_beside(path, width):
    """The column names of a .npy parameter file: one comma-separated line in
    params_header.txt beside it, if it is there and names `width` columns."""
    header = path.parent / PARAMS_HEADER
    try:
        names = [name.strip() for name in header.read_text().strip().split(",")]
    except (FileNotFoundError, UnicodeDecodeError):
        return [f"param_{k}" for k in range(width)]
    if len(names) != width or not all(names):
        raise InputError(f"{header}: names {len(names)} columns ({','.join(names)}) but "
                         f"{path} has {width}")
    _check_unique(names, header)
    return names


def read_params(path):
    """(column names, rows of text) of a .npy (N,) or (N, k) array, or of a CSV
    with or without a header; a CSV keeps its text, a .npy is written shortest."""
    path = Path(path)
    if path.suffix == ".npy":
        arr = _load_npy(path)
        if arr.ndim == 1:
            arr = arr[:, None]
        if arr.ndim != 2:
            raise InputError(f"{path}: expected parameters of shape (N, k), got {arr.shape}")
        rows = [[format_double(x) for x in row] for row in arr.tolist()]
        return _names_beside(path, arr.shape[1]), rows
    if path.suffix != ".csv":
        raise InputError(f"{path}: unknown parameter file format; expected .csv or .npy")
    lines = list(_csv_lines(path))
    if not lines:
        return [], []
    header = None
    if _is_header(lines[0][1]):
        header = [name.strip() for name in lines.pop(0)[1]]
        _check_unique(header, path)
    width = len(header) if header is not None else len(lines[0][1])
    for number, row in lines:
        if len(row) != width:
            raise InputError(f"{path} line {number}: {len(row)} columns, expected {width}")
        _numbers(path, number, row, range(width))
    names = header if header is not None else [f"param_{k}" for k in range(width)]
    return names, [row for _, row in lines]
