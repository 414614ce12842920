"""Reading recordings: text and CSV, and lab formats through neo.

A recording is V (and optionally Ca) on a time axis.  It is read in blocks,
so that a long text recording streams; neo's formats are read whole (lab
files hold a sweep of a few million samples at most).  Times come out in ms
and V in mV: a file in s or V is converted, and a V unit that is not a
voltage is refused.  The units as read are kept in `Recording.units`.

Text and CSV: comma- or whitespace-separated numbers, '#' comments.  One
column is V (the step comes from `dt`); two without a header are time and
V; three are time, V and Ca.  With a header the columns are found by name
(time, t; V, Vm, voltage, membrane_voltage; Ca, Cai, calcium), or by the
names given; a unit may follow a name in parentheses or brackets, as in
``Time(ms)`` or ``membrane_voltage [mV]``.
"""
import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict

import numpy as np

from .io import is_number as _is_number  # one rule for what a header cell is
from ._internal import regular_files

TEXT_SUFFIXES = (".csv", ".txt", ".dat", ".tsv", ".asc")
# neo's readers that execute what the file carries (pickle.load); the other
# readers parse their formats (numpy.load keeps its allow_pickle=False).
CODE_RUNNING_READERS = ("PickleIO",)
BLOCK = 1 << 18

TIME_NAMES = ("time", "t", "times", "t_ms", "time_ms")
V_NAMES = ("v", "vm", "voltage", "membrane_voltage", "membrane_potential", "v_m")
CA_NAMES = ("ca", "cai", "calcium", "ca_i", "cai_um", "fluorescence")

# To ms and to mV.
TIME_SCALE = {"ms": 1.0, "s": 1e3, "sec": 1e3, "us": 1e-3, "µs": 1e-3, "min": 6e4}
VOLTAGE_SCALE = {"mv": 1.0, "v": 1e3, "uv": 1e-3, "µv": 1e-3}

_UNIT = re.compile(r"^\s*(?P<name>.*?)\s*[\(\[]\s*(?P<unit>[^\)\]]*?)\s*[\)\]]\s*$")


class RecordingFileError(ValueError):
    """A recording file that cannot be used; the message names it."""


@dataclass
class Recording:
    """What a recording file holds, ready to be read in blocks."""
    path: Path
    format: str
    has_ca: bool
    units: Dict[str, str]
    columns: Dict[str, str] = field(default_factory=dict)
    _blocks: Callable = field(repr=False, default=None)

    def blocks(self):
        """(t in ms, V in mV, Ca or None) blocks, in order."""
        return self._blocks()


def split_unit(name):
    """``"Time(ms)"`` -> ``("Time", "ms")``; ``"V"`` -> ``("V", None)``."""
    m = _UNIT.match(name)
    if m and m.group("name"):
        return m.group("name"), m.group("unit")
    return name.strip(), None


def _scale(path, unit, table, what, default):
    if unit is None or unit == "":
        return default, 1.0
    key = unit.strip().lower() if table is VOLTAGE_SCALE else unit.strip()
    if key not in table:
        raise RecordingFileError(f"{path}: the {what} unit {unit!r} is not one of "
                                 f"{', '.join(sorted(set(table)))}")
    return unit, table[key]


def _check_regular(path):
    """Refuses a FIFO, a device or a folder: a FIFO holds the reader forever,
    /dev/zero never ends (FileNotFoundError where nothing is there)."""
    refused = regular_files.refusal(path)
    if refused:
        raise RecordingFileError(f"{path}: {refused}")


def _first_lines(path):
    """(number of lines before the data, header fields or None, delimiter, width)."""
    skipped = 0
    header = None
    try:
        with open(path, encoding="utf-8-sig") as f:
            for line in f:
                text = line.strip()
                if not text or text.startswith("#"):
                    skipped += 1
                    continue
                delimiter = "," if "," in text else ("\t" if "\t" in text else None)
                fields = [x.strip() for x in (text.split(delimiter) if delimiter else text.split())]
                if not any(_is_number(x) for x in fields):
                    if header is not None:
                        raise RecordingFileError(f"{path} line {skipped + 1}: a second "
                                                 "line without numbers")
                    header = fields
                    skipped += 1
                    continue
                width = len(fields)
                return skipped, header, delimiter, width
    except UnicodeDecodeError:
        raise RecordingFileError(f"{path}: not UTF-8 text") from None
    raise RecordingFileError(f"{path}: no data (no line of numbers)")


def _pick(path, names, wanted, candidates, what, required=True):
    """Index of the column named `wanted` (or one of `candidates`)."""
    bare = [split_unit(n)[0] for n in names]
    if wanted is not None:
        for i, (full, b) in enumerate(zip(names, bare)):
            if wanted in (full, b):
                return i
        if re.fullmatch(r"\d+", str(wanted)) and int(wanted) < len(names):
            return int(wanted)
        raise RecordingFileError(f"{path}: no column {wanted!r} for {what} "
                                 f"(columns: {', '.join(names)})")
    for i, b in enumerate(bare):
        if b.lower() in candidates:
            return i
    if required:
        raise RecordingFileError(f"{path}: no {what} column among {', '.join(names)}; "
                                 f"name it with --{what.lower()}-column")
    return None


def _text_recording(path, dt, time_column, v_column, ca_column):
    skipped, header, delimiter, width = _first_lines(path)
    if header is not None and len(header) != width:
        raise RecordingFileError(f"{path}: the header names {len(header)} columns but "
                                 f"the data has {width}")
    names = header or [str(i) for i in range(width)]
    if header is None:
        layout = {1: (None, 0, None), 2: (0, 1, None), 3: (0, 1, 2)}
        if width not in layout and (v_column is None):
            raise RecordingFileError(f"{path}: {width} columns without a header; expected "
                                     "1 (V, with --dt), 2 (time, V) or 3 (time, V, Ca), or "
                                     "name them with --time-column, --v-column, --ca-column")
        ti, vi, ci = layout.get(width, (None, None, None))
        if v_column is not None:
            vi = _pick(path, names, v_column, (), "V")
            ti = _pick(path, names, time_column, (), "time") if time_column is not None \
                else (None if dt is not None else ti)
            ci = _pick(path, names, ca_column, (), "Ca") if ca_column is not None else None
        elif ca_column is not None or time_column is not None:
            ti = _pick(path, names, time_column, (), "time") if time_column else ti
            ci = _pick(path, names, ca_column, (), "Ca") if ca_column else ci
    else:
        vi = _pick(path, names, v_column, V_NAMES, "V") if width > 1 or v_column \
            else 0
        ti = _pick(path, names, time_column, TIME_NAMES, "time",
                   required=dt is None and width > 1)
        ci = _pick(path, names, ca_column, CA_NAMES, "Ca", required=ca_column is not None)
    if ti is None and dt is None:
        raise RecordingFileError(f"{path}: no time column; give the sampling step with --dt")
    if ti is not None and dt is not None:
        raise RecordingFileError(f"{path}: has a time column ({names[ti]!r}); --dt is not used")
    if dt is not None and not (math.isfinite(dt) and dt > 0):
        raise RecordingFileError(f"--dt: must be a positive step, got {dt!r}")
    t_unit = split_unit(names[ti])[1] if ti is not None and header else None
    v_unit = split_unit(names[vi])[1] if header else None
    ca_unit = split_unit(names[ci])[1] if ci is not None and header else None
    t_unit, t_scale = _scale(path, t_unit, TIME_SCALE, "time", "ms")
    v_unit, v_scale = _scale(path, v_unit, VOLTAGE_SCALE, "voltage", "mV")
    cols = [c for c in (ti, vi, ci) if c is not None]

    def blocks():
        import pandas as pd
        reader = pd.read_csv(
            # Every column, no usecols: then a row with more fields than the
            # first (two rows glued together) is a parse error, not a lost sample.
            path, sep=delimiter if delimiter else r"\s+", header=None, skiprows=skipped,
            comment="#", chunksize=BLOCK, dtype={c: np.float64 for c in cols},
            engine="c", skip_blank_lines=True, encoding="utf-8-sig",
            float_precision="round_trip")  # the default parser is not correctly rounded
        done = 0
        try:
            for chunk in reader:
                data = chunk[cols].to_numpy(dtype=np.float64)
                n = data.shape[0]
                if ti is not None:
                    t = data[:, cols.index(ti)]
                    if t_scale != 1.0:
                        t = t * t_scale
                else:
                    t = (np.arange(done, done + n, dtype=np.float64)) * dt
                v = data[:, cols.index(vi)]
                if v_scale != 1.0:
                    v = v * v_scale
                ca = data[:, cols.index(ci)] if ci is not None else None
                done += n
                yield t, v, ca
        except (ValueError, pd.errors.ParserError) as exc:
            text = " ".join(str(exc).split())
            raise RecordingFileError(f"{path}: not a table of numbers ({text})") from None

    units = {"t": t_unit, "V": v_unit}
    if ci is not None:
        units["Ca"] = ca_unit or ""
    columns = {"t": names[ti] if ti is not None else f"--dt {dt!r}", "V": names[vi]}
    if ci is not None:
        columns["Ca"] = names[ci]
    return Recording(Path(path), "text", ci is not None, units, columns, blocks)


def _channel(path, signals, wanted, what):
    """(signal, column) of the channel `wanted` (name or index) among all the
    analog signals of a segment, counted channel by channel."""
    channels = []
    for sig in signals:
        names = sig.array_annotations.get("channel_names", None)
        for c in range(sig.shape[1]):
            name = str(names[c]) if names is not None and c < len(names) else sig.name
            channels.append((sig, c, name))
    if not channels:
        raise RecordingFileError(f"{path}: holds no analog signal")
    if wanted is None:
        return channels[0][:2]
    for sig, c, name in channels:
        if name == str(wanted):
            return sig, c
    if re.fullmatch(r"\d+", str(wanted)):
        k = int(wanted)
        if k < len(channels):
            return channels[k][:2]
    listing = ", ".join(f"{k} ({name})" for k, (_, _, name) in enumerate(channels))
    raise RecordingFileError(f"{path}: no {what} channel {wanted!r}; channels: {listing}")


def _neo_reader(path, neo):
    """The class neo.io.get_io would make for this file (by its suffix), not yet made."""
    extension = path.suffix[1:]
    for reader in neo.io.iolist:
        if extension in reader.extensions:
            return reader
    raise RecordingFileError(f"{path}: neither text ({', '.join(TEXT_SUFFIXES)}) nor a "
                             f"format that neo reads (no reader for {path.suffix!r})")


def _neo_recording(path, channel, ca_channel, sweep, trust_code):
    try:
        import neo
        import quantities as pq
    except ImportError as exc:
        raise RecordingFileError(f"{path}: reading lab formats needs neo (Debian: "
                                 f"python3-neo): {exc}") from None
    reader = _neo_reader(path, neo)
    if reader.__name__ in CODE_RUNNING_READERS and not trust_code:
        raise RecordingFileError(f"{path}: a pickled file is Python code and runs when it "
                                 "is read; it is read only with --trust-pickle, for a file "
                                 "you made yourself")
    try:
        io = reader(str(path))
        block = io.read_block(lazy=False)
    except (OSError, IOError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise RecordingFileError(f"{path}: neo cannot read it ({exc})") from None
    except Exception as exc:  # noqa: BLE001 - neo's readers raise anything on a bad file
        raise RecordingFileError(f"{path}: neo cannot read it ({type(exc).__name__}: "
                                 f"{' '.join(str(exc).split())})") from None
    if not isinstance(block, neo.Block):
        raise RecordingFileError(f"{path}: holds a {type(block).__name__}, not a neo Block "
                                 "of recorded signals")
    segments = block.segments
    if not segments:
        raise RecordingFileError(f"{path}: holds no sweep")
    k = 0 if sweep is None else sweep
    if not 0 <= k < len(segments):
        raise RecordingFileError(f"{path}: --sweep {k}: the file holds sweeps 0 to "
                                 f"{len(segments) - 1}")
    signals = segments[k].analogsignals
    sig, c = _channel(path, signals, channel, "V")
    try:
        v = sig[:, c].rescale(pq.mV).magnitude.ravel()
    except ValueError:
        raise RecordingFileError(f"{path}: channel {channel if channel is not None else 0} "
                                 f"is in {sig.units.dimensionality}, not a voltage; choose "
                                 "the voltage channel with --channel") from None
    t = sig.times.rescale(pq.ms).magnitude.astype(np.float64)
    ca = None
    if ca_channel is not None:
        csig, cc = _channel(path, signals, ca_channel, "Ca")
        if csig.shape[0] != sig.shape[0] or csig.sampling_rate != sig.sampling_rate:
            raise RecordingFileError(f"{path}: the Ca channel is not sampled like V")
        ca = csig[:, cc].magnitude.ravel().astype(np.float64)
    units = {"t": str(sig.times.units.dimensionality), "V": str(sig.units.dimensionality)}
    if ca is not None:
        units["Ca"] = str(csig.units.dimensionality)
    v = np.ascontiguousarray(v, dtype=np.float64)

    def blocks():
        for a in range(0, t.shape[0], BLOCK):
            yield t[a:a + BLOCK], v[a:a + BLOCK], None if ca is None else ca[a:a + BLOCK]
    return Recording(Path(path), type(io).__name__, ca is not None, units,
                     {"sweep": str(k), "sweeps": str(len(segments))}, blocks)


def open_recording(path, *, dt=None, time_column=None, v_column=None, ca_column=None,
                   channel=None, ca_channel=None, sweep=None, trust_pickle=False):
    """A recording file, checked far enough to name its columns and units.

    Parameters
    ----------
    path : str or os.PathLike
        Text (.csv, .txt, .dat, .tsv, .asc), or a format that neo reads
        (.abf, .wcp, .edr, .smr, .axgd, .axgx, .mat, ...); pickled files only
        with `trust_pickle`.
    dt : float, optional
        Sampling step in ms, for text without a time column.
    time_column, v_column, ca_column : str, optional
        Column names (or indices, counted from 0) in a text file.
    channel, ca_channel : str or int, optional
        neo formats: the V channel (default the first) and a Ca channel.
    sweep : int, optional
        neo formats: the sweep (segment), 0 by default.
    trust_pickle : bool
        Read a pickled neo file (.pkl, .pickle).  Unpickling runs the code
        the file carries: only for files you made yourself.  Refused by default.

    Returns
    -------
    Recording

    Raises
    ------
    RecordingFileError
        Naming the file and the problem; FileNotFoundError for a missing file.
    """
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(2, "No such file or directory", str(path))
    _check_regular(path)
    if path.suffix.lower() in TEXT_SUFFIXES:
        if channel is not None or sweep is not None or ca_channel is not None:
            raise RecordingFileError(f"{path}: --channel and --sweep are for lab formats; "
                                     "name text columns with --v-column and --ca-column")
        return _text_recording(path, dt, time_column, v_column, ca_column)
    if dt is not None or time_column or v_column or ca_column:
        raise RecordingFileError(f"{path}: --dt and the column options are for text files; "
                                 "a lab format carries its own sampling and channels")
    if trust_pickle is not True and trust_pickle is not False:
        raise TypeError("trust_pickle must be True or False")
    return _neo_recording(path, channel, ca_channel, sweep, trust_pickle)


def read_times(path):
    """A column of times (ms) from a text file, header line allowed."""
    path = Path(path)
    _check_regular(path)
    values = []
    with open(path, encoding="utf-8-sig") as f:
        for number, line in enumerate(f, start=1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            fields = text.replace(",", " ").split()
            if not values and not any(_is_number(x) for x in fields):
                continue
            try:
                values.append(float(fields[0]))
            except ValueError:
                raise RecordingFileError(f"{path} line {number}: cannot read "
                                         f"{fields[0]!r} as a time") from None
    if not values:
        raise RecordingFileError(f"{path}: no stimulus time")
    s = np.array(values)
    bad = np.flatnonzero(~np.isfinite(s))
    if bad.size:
        raise RecordingFileError(f"{path}: stimulus time {bad[0]} is {s[bad[0]]!r}")
    drops = np.flatnonzero(np.diff(s) <= 0)
    if drops.size:
        raise RecordingFileError(f"{path}: stimulus times must increase; time "
                                 f"{drops[0] + 1} ({s[drops[0] + 1]!r}) does not")
    return s
