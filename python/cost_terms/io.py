"""Reading batches of traces from .npy, .npz and .csv files.

Large .npy trace blocks are memory-mapped, not read: slices of the returned
array are paged in only when a chunk of them is evaluated.
"""
import csv
import zipfile
from pathlib import Path

import numpy as np

from . import _checks, stores

INPUT_SUFFIXES = (".npy", ".npz", ".csv") + stores.STORE_SUFFIXES


class InputError(ValueError):
    """An input file that cannot be used, with the file named in the message."""


def _load_npy(path, mmap):
    try:
        if mmap:
            try:
                return np.load(path, mmap_mode="r", allow_pickle=False)
            except ValueError:
                pass  # object arrays and empty files cannot be mapped; say why below
        return np.load(path, allow_pickle=False)
    except (ValueError, EOFError) as exc:
        raise InputError(f"{path}: not a readable .npy file ({exc})") from None


def _parse_float(text, where):
    try:
        return float(text)
    except ValueError:
        raise InputError(f"{where}: cannot read {text.strip()!r} as a number") from None


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _is_header(row):
    """A row without a single number; a data row with a typo is not one."""
    return not any(_is_number(field) for field in row)


def _read_text_column(path, kind):
    """Numbers separated by commas or white space; a header line is allowed."""
    values = []
    with open(path, newline="") as f:
        first = True
        for number, line in enumerate(f, start=1):
            fields = line.replace(",", " ").split()
            if not fields or fields[0].startswith("#"):
                continue
            if first and _is_header(fields):
                first = False
                continue
            first = False
            values.extend(kind(field, f"{path} line {number}") for field in fields)
    return values


def _parse_byte(text, where):
    try:
        value = int(text)
    except ValueError:
        raise InputError(f"{where}: cannot read {text!r} as a mask value 0..255") from None
    if not 0 <= value <= 255:
        raise InputError(f"{where}: mask value {value} is not in 0..255")
    return value


def read_time_axis(path):
    """A time axis from .npy or a text file of numbers."""
    path = Path(path)
    if path.suffix == ".npy":
        t = _load_npy(path, mmap=False)
    else:
        t = np.array(_read_text_column(path, _parse_float), dtype=np.float64)
    t = _checks.real_array(t, f"{path}")
    _checks.check_ndim(t, 1, f"{path}", "a 1-D time axis")
    return _checks.as_float64(t)


def read_mask(path):
    """A skip mask from .npy (bool or uint8) or a text file of integers 0..255."""
    path = Path(path)
    if path.suffix == ".npy":
        return _load_npy(path, mmap=False)
    return np.array(_read_text_column(path, _parse_byte), dtype=np.uint8)


def _read_npz(path):
    if not zipfile.is_zipfile(path):
        open(path, "rb").close()  # a missing file is reported as such
        raise InputError(f"{path}: not a .npz file (not a zip archive)")
    try:
        with np.load(path, allow_pickle=False) as z:
            arrays = {name: z[name] for name in z.files}
    except (ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise InputError(f"{path}: not a readable .npz file ({exc})") from None
    if "traces" in arrays:
        traces = arrays["traces"]
    elif "V" in arrays and "Ca" in arrays:
        V = _checks.real_array(arrays["V"], f"{path}: V")
        Ca = _checks.real_array(arrays["Ca"], f"{path}: Ca")
        if V.ndim != 2 or V.shape != Ca.shape:
            raise InputError(f"{path}: V and Ca must both have shape (N, L), "
                             f"got {V.shape} and {Ca.shape}")
        traces = np.stack((V, Ca), axis=1)
    else:
        raise InputError(f"{path}: holds {sorted(arrays)}; expected 'traces' "
                         "or 'V' and 'Ca' (and 't', optionally 'mask')")
    return traces, arrays.get("t"), arrays.get("mask")


def _read_csv(path):
    """time,V0,Ca0,V1,Ca1,... one row per sample, header row allowed."""
    rows = []
    width = None
    with open(path, newline="") as f:
        for number, row in enumerate(csv.reader(f), start=1):
            if not row or (len(row) == 1 and not row[0].strip()):
                continue
            if width is None:
                width = len(row)
                if width < 1 or (width - 1) % 2:
                    raise InputError(f"{path} line {number}: {width} columns; expected "
                                     "time followed by a V and a Ca column per set")
                if _is_header(row):
                    continue
            if len(row) != width:
                raise InputError(f"{path} line {number}: {len(row)} columns, "
                                 f"expected {width}")
            rows.append([_parse_float(field, f"{path} line {number}") for field in row])
    if width is None:
        raise InputError(f"{path}: no data")
    data = np.array(rows, dtype=np.float64).reshape(len(rows), width)
    count = (width - 1) // 2
    traces = np.ascontiguousarray(data[:, 1:].T.reshape(count, 2, len(rows)))
    return traces, np.ascontiguousarray(data[:, 0]), None


def read_batch(path, t_path=None, mask_path=None):
    """(traces (N, 2, L), t (L,), mask (N,) or None) from one input file.

    .npy: the trace block, memory-mapped; the time axis comes from t_path.
    .npz: arrays 'traces' or 'V' and 'Ca', and 't' (or t_path), optional 'mask'.
    .csv: first column time, then V and Ca of each set.
    .zarr, .h5, .hdf5: a store with the arrays of an .npz; the traces are
        read only as they are sliced (stores.StoreTraces).
    An explicit t_path or mask_path replaces what the file itself holds.
    """
    path = Path(path)
    if path.suffix not in INPUT_SUFFIXES:
        raise InputError(f"{path}: unknown input format; expected one of "
                         f"{', '.join(INPUT_SUFFIXES)}")
    if path.suffix == ".npy":
        traces, t, mask = _load_npy(path, mmap=True), None, None
        if t_path is None:
            raise InputError(f"{path}: a .npy trace block needs its time axis (--t FILE)")
    elif path.suffix == ".npz":
        traces, t, mask = _read_npz(path)
    elif path.suffix in stores.STORE_SUFFIXES:
        traces, t, mask = stores.read_store(path)
    else:
        if t_path is not None:
            raise InputError(f"{path}: CSV input carries its time axis in the first "
                             "column; --t is not used")
        traces, t, mask = _read_csv(path)

    if t_path is not None:
        t = read_time_axis(t_path)
    if mask_path is not None:
        mask = read_mask(mask_path)
    if t is None:
        raise InputError(f"{path}: no time axis: add an array 't' or give --t FILE")

    if not isinstance(traces, stores.StoreTraces):  # a store is checked without reading it
        traces = _checks.real_array(traces, f"{path}")
    if traces.ndim != 3 or traces.shape[1] != 2:
        raise InputError(f"{path}: traces must have shape (N, 2, L), got {traces.shape}")
    t = _checks.real_array(t, "time axis")
    _checks.check_ndim(t, 1, "time axis", "a 1-D array")
    if t.shape[0] != traces.shape[2]:
        raise InputError(f"{path}: the traces have {traces.shape[2]} samples but the "
                         f"time axis has {t.shape[0]}")
    if mask is not None:
        mask = _checks.mask(mask, traces.shape[0], f"{mask_path or path}: mask")
    return traces, _checks.as_float64(t), mask
