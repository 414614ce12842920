"""Reading batches of traces from .npy, .npz and .csv files.

Large .npy trace blocks are read only as they are sliced, by rows, with
plain reads: a memory map would die of SIGBUS if the file were cut short
while it is read.  Every header is checked against the size of its file
before anything is read, and of a .npz only the members that are used are
opened.
"""
import csv
import zipfile
import zlib
from pathlib import Path

import numpy as np

from ._internal import checks, npy_header, npy_rows, stores

INPUT_SUFFIXES = (".npy", ".npz", ".csv") + stores.STORE_SUFFIXES


class InputError(ValueError):
    """An input file that cannot be used, with the file named in the message."""


def load_npy(path):
    try:
        return npy_rows.load(path)
    except npy_header.NpyError as exc:
        raise InputError(f"{path}: not a readable .npy file: {exc}") from None


def npy_traces(path):
    """The .npy trace block at path, read by rows only as it is sliced."""
    try:
        return stores.npy_traces(path)
    except npy_header.NpyError as exc:
        raise InputError(f"{path}: not a readable .npy file: {exc}") from None


def _decoded_lines(path, f):
    """The lines of a binary file as text, a decoding error naming file and line."""
    for number, raw in enumerate(f, start=1):
        try:
            yield raw.decode("utf-8-sig" if number == 1 else "utf-8")
        except UnicodeDecodeError as exc:
            raise InputError(f"{path} line {number}: not UTF-8 text (byte "
                             f"0x{raw[exc.start]:02x} at column {exc.start + 1})") from None


def _parse_float(text, where):
    try:
        return float(text)
    except ValueError:
        raise InputError(f"{where}: cannot read {text.strip()!r} as a number") from None


def is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def is_header(row):
    """A row without a single number; a data row with a typo is not one."""
    return not any(is_number(field) for field in row)


def _read_text_column(path, kind):
    """Numbers separated by commas or white space; a header line is allowed."""
    values = []
    with open(path, "rb") as f:
        first = True
        for number, line in enumerate(_decoded_lines(path, f), start=1):
            fields = line.replace(",", " ").split()
            if not fields or fields[0].startswith("#"):
                continue
            if first and is_header(fields):
                first = False
                continue
            first = False
            values.extend(kind(field, f"{path} line {number}") for field in fields)
    return values


def parse_skip(text, where):
    try:
        value = int(text)
    except ValueError:
        raise InputError(f"{where}: cannot read {text!r} as a mask value 0 or 1") from None
    if value not in (0, 1):
        raise InputError(f"{where}: mask value {value} is not 0 or 1 (1 skips the set)")
    return value


def read_time_axis(path):
    """A time axis from .npy or a text file of numbers."""
    path = Path(path)
    if path.suffix.lower() == ".npy":
        t = load_npy(path)
    else:
        t = np.array(_read_text_column(path, _parse_float), dtype=np.float64)
    t = checks.real_array(t, f"{path}")
    checks.check_ndim(t, 1, f"{path}", "a 1-D time axis")
    return checks.as_float64(t)


def read_mask(path):
    """A skip mask from .npy (bool or integers 0 and 1) or a text file of 0 and 1."""
    path = Path(path)
    if path.suffix.lower() == ".npy":
        return load_npy(path)
    return np.array(_read_text_column(path, parse_skip), dtype=np.uint8)


def _npz_member(path, archive, name):
    """One member of a .npz, its header checked against its size first."""
    info = archive.getinfo(f"{name}.npy")
    try:
        with archive.open(info) as stream:
            header = npy_header.read_header(stream, info.file_size)
            return npy_header.read_data(stream, header)
    except npy_header.NpyError as exc:
        raise InputError(f"{path}: member {name!r}: {exc}") from None
    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError) as exc:
        raise InputError(f"{path}: member {name!r} cannot be unpacked ({exc})") from None


def _read_npz(path, need_t=True, need_mask=True):
    if not zipfile.is_zipfile(path):
        open(path, "rb").close()  # a missing file is reported as such
        raise InputError(f"{path}: not a .npz file (not a zip archive)")
    try:
        with zipfile.ZipFile(path) as archive:
            names = {n[:-len(".npy")] for n in archive.namelist() if n.endswith(".npy")}
            if "traces" in names:
                traces = _npz_member(path, archive, "traces")
            elif "V" in names and "Ca" in names:
                V = checks.real_array(_npz_member(path, archive, "V"), f"{path}: V")
                Ca = checks.real_array(_npz_member(path, archive, "Ca"), f"{path}: Ca")
                if V.ndim != 2 or V.shape != Ca.shape:
                    raise InputError(f"{path}: V and Ca must both have shape (N, L), "
                                     f"got {V.shape} and {Ca.shape}")
                traces = np.stack((V, Ca), axis=1)
            elif "V" in names:
                V = checks.real_array(_npz_member(path, archive, "V"), f"{path}: V")
                if V.ndim != 2:
                    raise InputError(f"{path}: V must have shape (N, L), got {V.shape}")
                traces = V[:, np.newaxis, :]  # V only
            else:
                raise InputError(f"{path}: holds {sorted(names)}; expected 'traces', "
                                 "'V' and 'Ca', or 'V' alone (and 't', optionally 'mask')")
            t = _npz_member(path, archive, "t") if need_t and "t" in names else None
            mask = (_npz_member(path, archive, "mask")
                    if need_mask and "mask" in names else None)
    except zipfile.BadZipFile as exc:
        raise InputError(f"{path}: not a readable .npz file ({exc})") from None
    return traces, t, mask


def _v_only_header(row):
    """A header that names no Ca column: time then V columns only."""
    return not any(field.strip().lower().startswith("ca") for field in row[1:])


def _read_csv(path):
    """time,V0,Ca0,V1,Ca1,... one row per sample, header row allowed; V only:
    time,V0,V1,... with a header that names no Ca column, or an even number
    of columns without a header."""
    rows = []
    width = None
    v_only = False
    with open(path, "rb") as f:
        reader = csv.reader(_decoded_lines(path, f))
        for number, row in _csv_rows(path, reader):
            if not row or (len(row) == 1 and not row[0].strip()):
                continue
            if width is None:
                width = len(row)
                header = is_header(row)
                v_only = _v_only_header(row) if header else width % 2 == 0
                if width < 2 or (not v_only and (width < 3 or (width - 1) % 2)):
                    plural = "s" * (width != 1)
                    raise InputError(f"{path} line {number}: {width} column{plural}; "
                                     "expected time followed by a V and a Ca column per set "
                                     "(or by V columns only)")
                if header:
                    continue
            if len(row) != width:
                raise InputError(f"{path} line {number}: {len(row)} columns, "
                                 f"expected {width}")
            rows.append([_parse_float(field, f"{path} line {number}") for field in row])
    if width is None:
        raise InputError(f"{path}: no data")
    data = np.array(rows, dtype=np.float64).reshape(len(rows), width)
    per_set = 1 if v_only else 2
    count = (width - 1) // per_set
    traces = np.ascontiguousarray(data[:, 1:].T.reshape(count, per_set, len(rows)))
    return traces, np.ascontiguousarray(data[:, 0]), None


def _csv_rows(path, reader):
    """(line number, fields) of each row; a field over the csv module's limit
    is an error naming file and line."""
    while True:
        try:
            row = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            raise InputError(f"{path} line {reader.line_num}: {exc}") from None
        yield reader.line_num, row


def read_batch(path, t_path=None, mask_path=None):
    """Traces, time axis and mask from one input file, checked.

    Parameters
    ----------
    path : str or os.PathLike
        .npy: the (N, 2, L) trace block, read by rows as it is sliced
        (stores.StoreTraces, as for a store); the time axis comes
        from `t_path`. .npz: arrays 'traces' or 'V' and 'Ca', and 't' (or
        `t_path`), optionally 'mask'. .csv: first column time, then V and
        Ca of each set. .zarr, .h5, .hdf5: a store with the arrays of an
        .npz; the traces are read only as they are sliced
        (stores.StoreTraces). Suffixes in any case.
    t_path, mask_path : str or os.PathLike, optional
        .npy or text files; they replace what the input itself holds.

    Returns
    -------
    traces : ndarray or stores.StoreTraces, shape (N, 2, L)
    t : ndarray of float64, shape (L,)
    mask : ndarray of uint8, shape (N,), or None

    Raises
    ------
    InputError
        For a file that cannot be used, named in the message.
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in INPUT_SUFFIXES:
        raise InputError(f"{path}: unknown input format; expected one of "
                         f"{', '.join(INPUT_SUFFIXES)}")
    if suffix == ".npy":
        traces, t, mask = npy_traces(path), None, None
        if t_path is None:
            raise InputError(f"{path}: a .npy trace block needs its time axis (--t FILE)")
    elif suffix == ".npz":
        traces, t, mask = _read_npz(path, need_t=t_path is None,
                                    need_mask=mask_path is None)
    elif suffix in stores.STORE_SUFFIXES:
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

    try:
        traces, t = checks.file_traces(traces, t, f"{path}")
    except ValueError as exc:  # TypeError, for a dtype, stays one
        raise InputError(str(exc)) from None
    if mask is not None:
        try:
            mask = checks.skip_bytes(mask, traces.shape[0], f"{mask_path or path}: mask")
        except (TypeError, ValueError) as exc:
            raise InputError(str(exc)) from None
    return traces, t, mask
