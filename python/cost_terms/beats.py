"""Recordings with many beats: found, cut into windows, measured one row per beat.

A recording is one voltage trace V (and optionally a calcium trace Ca) on an
increasing time axis, in the recording's own time (it may start far from 0).
Each beat is cut out as a window and given an axis of its own, re-based so
that the library's peak windows, formed from the largest time value, see the
beat and not the recording:

* With stimulus times (given, or a cycle length and a first time), a beat
  is the window from its stimulus to the next one, on an axis that is 0 at
  its stimulus.  A stimulus that arrives while the previous action potential
  has not yet repolarised below the re-arm level gets a row of its own with
  status ``no_ap``, and that action potential's window runs on to the next
  stimulus that finds the cell re-armed: one long action potential stays one
  beat.
* Without them, a window starts a margin before its upstroke and ends the
  same margin (that of the next beat) before the next upstroke, on an axis
  that is 0 at the window's first sample.  The margin is twice the time back
  from the onset to the last sample at the diastolic level (within 5 % of
  the way from the diastolic minimum to the threshold), so that the window
  starts on the diastolic level and its trough is never a point on the
  upstroke; it is at most a quarter of the time since the previous onset (the
  recording's start for the first beat), so that the upstroke stays in the
  first half of the window, where the library looks for the peak.

Upstrokes are upward crossings of a threshold (by default half the way from
the 2nd to the 98th percentile of the first block of samples), with a
refractory rule: after an upstroke no new one counts until V has fallen below
the re-arm level, 30 % of the way from that diastolic level to the threshold.
A notch, an EAD or a long plateau above the threshold is therefore no new
beat; and a crossing that falls back below the threshold within 1 ms (times
are in ms) is a stimulus artefact or a spike, no upstroke.

All terms come from the library's batch call: the beats whose re-based axes
are the same (every beat of a paced recording on a regular grid whose step
divides the cycle length exactly) go through one call, in blocks; a V-only
recording gives the V terms, two beats per call slot.
"""
import math
from dataclasses import dataclass
from pathlib import Path
from typing import List

import numpy as np

from . import batch
from ._internal.beat_windows import Beat, RecordingError, Splitter
from .terms import TERM_NAMES, TERMS_PER_TRACE

# Four paced beats of the example simulator's control cell, V (noisy) and Ca,
# as a lab export gives them: `cost-terms beats` reads it as it is.
SAMPLE_RECORDING = Path(__file__).resolve().parent / "data" / "paced_cell.csv"

V_TERMS = TERM_NAMES[:TERMS_PER_TRACE]
CA_TERMS = TERM_NAMES[TERMS_PER_TRACE:]
COLUMNS = ("beat", "onset", "cycle_length", "rest", "mdp", "status", "eads")

COMPLETE, INCOMPLETE, NO_AP = "complete", "incomplete", "no_ap"
STATUSES = (COMPLETE, INCOMPLETE, NO_AP)

EAD_MIN_RISE = 3.0          # [V]: a rise by at least this much is an EAD
EAD_FROM, EAD_TO = 30, 90   # between the crossings of these APD levels
ALTERNANS_APD = 5.0         # [t]
ALTERNANS_PEAK = 2.0        # [V]
ALTERNANS_BEATS = 4         # at least this many beats alternating in a row
CYCLE_CHANGE_SHARE = 0.05   # a cycle length that differs by more than this share
EVALUATE_BLOCK = 256        # beats per batch call at most
FLUSH_SAMPLES = 1 << 19     # beats closed are measured once they hold this many samples


@dataclass(frozen=True)
class LowPass:
    """A zero-phase Butterworth low-pass filter (scipy.signal.sosfiltfilt).

    Parameters
    ----------
    cutoff_hz : float
        Cut-off frequency in Hz.
    order : int
        Order of the Butterworth design (the response is applied forwards
        and backwards, so its attenuation is squared).
    time_unit : str
        Unit of the time axis: "ms" (default), "s" or "us".
    """
    cutoff_hz: float
    order: int = 4
    time_unit: str = "ms"

    def __post_init__(self):
        if not (math.isfinite(self.cutoff_hz) and self.cutoff_hz > 0):
            raise ValueError(f"filter: cut-off must be a positive frequency, "
                             f"got {self.cutoff_hz!r}")
        if not 1 <= int(self.order) <= 10:
            raise ValueError(f"filter: order must be 1 to 10, got {self.order!r}")
        if self.time_unit not in _SECONDS_PER_UNIT:
            raise ValueError(f"filter: time unit {self.time_unit!r} is not one of "
                             f"{', '.join(_SECONDS_PER_UNIT)}")

    def metadata(self):
        return {"kind": "Butterworth low-pass, zero-phase (scipy.signal.sosfiltfilt)",
                "cutoff_hz": self.cutoff_hz, "order": int(self.order)}

    def design(self, dt):
        """Second-order sections for the step dt and the context (in samples)
        kept on each side of a window so that its edges see the filter settled."""
        from scipy import signal
        fs = 1.0 / (dt * _SECONDS_PER_UNIT[self.time_unit])
        if not self.cutoff_hz < fs / 2:
            raise RecordingError(f"filter: cut-off {self.cutoff_hz:g} Hz is not below half "
                                 f"the sampling rate ({fs / 2:g} Hz)")
        sos = signal.butter(int(self.order), self.cutoff_hz, fs=fs, output="sos")
        return sos, int(math.ceil(10 * fs / self.cutoff_hz))


_SECONDS_PER_UNIT = {"ms": 1e-3, "s": 1.0, "us": 1e-6}


# -- measuring -------------------------------------------------------------
def _level(factor, v_max, v_min):
    return (1.0 - factor / 100.0) * (v_max - v_min) + v_min


def _falls(v, start, level):
    """First n >= max(1, start) with v[n-1] > level >= v[n], or None."""
    n0 = max(1, start)
    hit = np.flatnonzero((v[n0 - 1:-1] > level) & (v[n0:] <= level))
    return n0 + int(hit[0]) if hit.size else None


def count_eads(V, t, min_rise=EAD_MIN_RISE):
    """Early afterdepolarisations of one beat: rises of V during repolarisation.

    The beat is given on its own axis (0 at its stimulus or window start).
    The peak and levels are the library's: the peak is the first largest
    sample of the first half of the axis (the samples before the one nearest
    half the largest time), the trough is the smallest sample, and the APD
    level of f % lies (1 - f/100) of the way from trough to peak.  Between
    the first fall through the APD30 level after the peak and the first fall
    through the APD90 level (the end of the beat when V never gets there),
    every rise of V by at least `min_rise` above its lowest value since the
    last EAD (or since the APD30 crossing) counts as one EAD; V must then
    fall by `min_rise` from its highest value before another rise can count.

    Parameters
    ----------
    V, t : array_like, 1-D, one length
    min_rise : float
        In the unit of V (3 mV by default).

    Returns
    -------
    int
    """
    v = np.asarray(V, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    if v.ndim != 1 or v.shape != t.shape:
        raise ValueError("count_eads: V and t must be 1-D and of one length")
    if v.shape[0] < 3:
        return 0
    half = float(t.max()) * 0.5
    end_window = int(np.argmin(np.abs(t - half)))
    window = v[:max(end_window, 1)]
    peak_idx = int(np.argmax(window))
    v_max, v_min = float(window[peak_idx]), float(v.min())
    a = _falls(v, peak_idx, _level(EAD_FROM, v_max, v_min))
    if a is None:
        return 0
    b = _falls(v, peak_idx, _level(EAD_TO, v_max, v_min))
    return _rises(_turning_points(v[a:(b if b is not None else v.shape[0])]), min_rise)


def _turning_points(x):
    """The ends of x and every sample where it turns or stalls.  Between two
    of them x is strictly monotone, and along a monotone run _rises changes
    state at most once, ending in the same state whether it sees the inner
    samples or only the run's end: so both give the same count."""
    if x.shape[0] < 3:
        return x
    d = np.diff(x)
    keep = np.ones(x.shape[0], dtype=bool)
    keep[1:-1] = d[:-1] * d[1:] <= 0
    return x[keep]


def _rises(x, min_rise):
    """Rises by at least min_rise above the lowest value since the last one,
    each after a fall by as much from the highest: the EAD count of a segment."""
    count, rising, low, high = 0, False, math.inf, -math.inf
    for value in x.tolist():
        if not rising:
            low = min(low, value)
            if value >= low + min_rise:
                count += 1
                rising, high = True, value
        else:
            high = max(high, value)
            if value <= high - min_rise:
                rising, low = False, value
    return count


def _evaluate_group(beats, has_ca, library):
    """The terms of beats that share one axis, in batch calls of EVALUATE_BLOCK."""
    t = beats[0].t
    rows = []
    for first in range(0, len(beats), EVALUATE_BLOCK):
        part = beats[first:first + EVALUATE_BLOCK]
        if has_ca:
            block = np.stack([np.stack((b.V, b.Ca)) for b in part])
            rows.append(batch.evaluate(block, t, check_time=False, library=library))
        else:
            # V only: set n of the call holds beat 2n as its V and beat 2n+1
            # as its Ca, whose terms are the same measures of that trace.
            vs = [b.V for b in part]
            if len(vs) % 2:
                vs.append(vs[-1])
            block = np.stack(vs).reshape(len(vs) // 2, 2, t.shape[0])
            R = batch.evaluate(block, t, check_time=False, library=library)
            rows.append(R.reshape(len(vs), TERMS_PER_TRACE)[:len(part)])
    return np.concatenate(rows)


def measure(beats, has_ca, library=None, ead_rise=EAD_MIN_RISE):
    """Terms, status and EAD count of each beat.

    Returns
    -------
    R : ndarray (n, TERMS_PER_TRACE or TERMS_PER_SET); NaN in rows of no_ap beats
    status : list of str
    eads : ndarray (n,) float, NaN for no_ap beats
    """
    width = 2 * TERMS_PER_TRACE if has_ca else TERMS_PER_TRACE
    R = np.full((len(beats), width), np.nan)
    groups = {}
    for k, b in enumerate(beats):
        if b.has_ap:
            groups.setdefault((b.t.shape[0], b.t.tobytes()), []).append(k)
    for ks in groups.values():
        R[ks] = _evaluate_group([beats[k] for k in ks], has_ca, library)
    status, eads = [], np.full(len(beats), np.nan)
    apd90 = V_TERMS.index("V_APD90")
    for k, b in enumerate(beats):
        if not b.has_ap:
            status.append(NO_AP)
            continue
        onset = b.onset - b.origin
        in_first_half = onset < 0.5 * float(b.t[-1])
        status.append(COMPLETE if math.isfinite(R[k, apd90]) and in_first_half else INCOMPLETE)
        eads[k] = count_eads(b.V, b.t, ead_rise)
    return R, status, eads


def table(beats, R, status, eads, has_ca):
    """The per-beat DataFrame: COLUMNS, then the V terms (and the Ca terms)."""
    import pandas as pd
    onsets = np.array([b.onset for b in beats], dtype=np.float64)
    cycle = np.full(len(beats), np.nan)
    with_ap = np.flatnonzero(~np.isnan(onsets))
    cycle[with_ap[:-1]] = onsets[with_ap[1:]] - onsets[with_ap[:-1]]
    frame = pd.DataFrame({
        "beat": np.arange(len(beats), dtype=np.int64),
        "onset": onsets,
        "cycle_length": cycle,
        "rest": [b.rest for b in beats],
        "mdp": [b.mdp for b in beats],
        "status": pd.Categorical(status, categories=STATUSES),
        "eads": pd.array([None if math.isnan(e) else int(e) for e in eads], dtype="Int64"),
    })
    names = list(V_TERMS) + (list(CA_TERMS) if has_ca else [])
    terms_frame = pd.DataFrame(R, columns=names)
    return pd.concat([frame, terms_frame], axis=1)


# -- over the beats --------------------------------------------------------
def summary(frame):
    """n, mean, sd (n - 1), min and max of every term over the complete beats."""
    import pandas as pd
    done = frame[frame["status"] == COMPLETE]
    names = [c for c in frame.columns if c in TERM_NAMES]
    rows = {}
    for name in names:
        x = done[name].to_numpy(dtype=np.float64)
        x = x[np.isfinite(x)]
        rows[name] = {"n": int(x.size),
                      "mean": float(np.mean(x)) if x.size else math.nan,
                      "sd": float(np.std(x, ddof=1)) if x.size > 1 else math.nan,
                      "min": float(x.min()) if x.size else math.nan,
                      "max": float(x.max()) if x.size else math.nan}
    return pd.DataFrame.from_dict(rows, orient="index", columns=["n", "mean", "sd", "min", "max"])


def _alternating_run(x, amount):
    """Longest run of consecutive values whose steps alternate in sign, each
    by more than `amount`: (length in beats, index of its first beat)."""
    best, first = (1 if x.size else 0), 0
    run, start = 1, 0
    steps = np.diff(x)
    for i, d in enumerate(steps):
        big = abs(d) > amount
        if big and (run == 1 or np.sign(d) != np.sign(steps[i - 1])):
            run += 1
        elif big:
            run, start = 2, i
        else:
            run, start = 1, i + 1
        if run > best:
            best, first = run, start
    return best, first


def alternans(frame, apd=ALTERNANS_APD, peak=ALTERNANS_PEAK, beats=ALTERNANS_BEATS):
    """Whether consecutive complete beats alternate in APD90 or in peak.

    A term alternates when at least `beats` consecutive complete beats
    (no other beat between them) step up, down, up ... (or down, up ...),
    each step larger than `apd` (for V_APD90) or `peak` (for V_peak).

    Returns
    -------
    dict
        For each of V_APD90 and V_peak: {"alternans": bool, "beats": length
        of the longest alternating run, "first_beat": where it starts}.
    """
    out = {}
    for name, amount in (("V_APD90", apd), ("V_peak", peak)):
        best = (0, None)
        # Runs of consecutive complete beats.
        complete = (frame["status"] == COMPLETE).to_numpy()
        values = frame[name].to_numpy(dtype=np.float64)
        k = 0
        while k < len(frame):
            if not complete[k]:
                k += 1
                continue
            j = k
            while j < len(frame) and complete[j]:
                j += 1
            length, first = _alternating_run(values[k:j], amount)
            if length > best[0]:
                best = (length, int(frame["beat"].iloc[k + first]))
            k = j
        out[name] = {"alternans": best[0] >= beats, "beats": best[0], "first_beat": best[1]}
    return out


def cycle_length_changes(frame, share=CYCLE_CHANGE_SHARE):
    """Beats whose cycle length differs from the previous beat's by more than
    `share` of it: a list of (beat, previous cycle length, cycle length)."""
    cl = frame["cycle_length"].to_numpy(dtype=np.float64)
    beats = frame["beat"].to_numpy()
    out = []
    prev = None
    for b, x in zip(beats, cl):
        if math.isnan(x):
            continue
        if prev is not None and abs(x - prev) > share * prev:
            out.append((int(b), float(prev), float(x)))
        prev = x
    return out


def _clean(x):
    """JSON has no NaN or infinities: they are written as strings."""
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)
    if isinstance(x, dict):
        return {k: _clean(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_clean(v) for v in x]
    return x


def metadata(splitter, frame, filter=None, ead_rise=EAD_MIN_RISE, **extra):
    """What the split was made with and what it found, for the output's .json."""
    sm = summary(frame)
    info = {
        "mode": "stimulus" if splitter.paced else "upstroke",
        "samples": splitter.samples,
        "threshold": splitter.threshold,
        "rearm_level": splitter.rearm,
        "filter": None if filter is None else filter.metadata(),
        "ead_min_rise": ead_rise,
        "beats": len(frame),
        "status_counts": {s: int((frame["status"] == s).sum()) for s in STATUSES},
        "spontaneous_onsets": sorted(splitter.spontaneous),
        "stimuli_before_start": splitter.dropped_stimuli,
        "stimuli_after_end": (0 if splitter.stimuli is None else
                              int((splitter.stimuli > splitter.last_time).sum())),
        "alternans": alternans(frame),
        "cycle_length_changes": cycle_length_changes(frame),
        "summary": {name: {"n": int(row["n"]), **{k: float(row[k]) for k in sm.columns[1:]}}
                    for name, row in sm.iterrows()},
    }
    if splitter.cycle_length is not None:
        info["cycle_length"] = splitter.cycle_length
    info.update(extra)
    return _clean(info)


# -- the public entries ----------------------------------------------------
def _splitter(t, V, Ca, stimulus, cycle_length, first_stimulus, threshold, filter, name):
    return Splitter(has_ca=Ca is not None, threshold=threshold, stimulus=stimulus,
                    cycle_length=cycle_length, first_stimulus=first_stimulus,
                    filter=filter, name=name)


def split(V, t, Ca=None, *, stimulus=None, cycle_length=None, first_stimulus=None,
          threshold=None, filter=None) -> List[Beat]:
    """The beats of a recording, each on its own re-based axis.

    Parameters
    ----------
    V, t : array_like, 1-D
        Voltage and its strictly increasing time axis, in the recording's time.
    Ca : array_like, optional
        Calcium on the same axis.
    stimulus : array_like, optional
        Stimulus times; or `cycle_length` (with `first_stimulus`, t[0] by default).
    threshold : float, optional
        Upstroke threshold in V's unit; by default half the way from the 2nd
        to the 98th percentile of V (of its first 2**18 samples).
    filter : LowPass, optional
        Applied to each window's V (and Ca), with context on both sides.

    Returns
    -------
    list of Beat

    Raises
    ------
    RecordingError
        No beat found, a gap (NaN), a time that does not increase.
    """
    splitter = _splitter(t, V, Ca, stimulus, cycle_length, first_stimulus, threshold,
                         filter, "recording")
    return splitter.feed(t, V, Ca) + splitter.finish()


def terms(V, t, Ca=None, *, stimulus=None, cycle_length=None, first_stimulus=None,
          threshold=None, filter=None, ead_rise=EAD_MIN_RISE, library=None):
    """One row per beat: COLUMNS, the V terms, and the Ca terms when Ca is given.

    Takes the arguments of `split`, and `ead_rise` (see count_eads).  The
    frame's ``attrs["metadata"]`` holds the threshold, the filter, the
    summary per term, alternans and cycle-length changes.

    Returns
    -------
    pandas.DataFrame
    """
    splitter = _splitter(t, V, Ca, stimulus, cycle_length, first_stimulus, threshold,
                         filter, "recording")
    beats = splitter.feed(t, V, Ca) + splitter.finish()
    return _frame(splitter, beats, Ca is not None, filter, ead_rise, library)


def _frame(splitter, beats, has_ca, filter, ead_rise, library, **extra):
    R, status, eads = measure(beats, has_ca, library, ead_rise)
    frame = table(beats, R, status, eads, has_ca)
    frame.attrs["metadata"] = metadata(splitter, frame, filter, ead_rise, **extra)
    return frame


def terms_of_blocks(blocks, *, has_ca, name="recording", stimulus=None, cycle_length=None,
                    first_stimulus=None, threshold=None, filter=None, ead_rise=EAD_MIN_RISE,
                    library=None, progress=None, **extra):
    """`terms` of a recording given as an iterable of (t, V, Ca) blocks.

    Beats are measured as their windows close, EVALUATE_BLOCK at a time, so
    memory is bounded by the longest window and the block size, not by the
    recording.  `progress(samples)` is called after each block.
    """
    splitter = Splitter(has_ca=has_ca, threshold=threshold, stimulus=stimulus,
                        cycle_length=cycle_length, first_stimulus=first_stimulus,
                        filter=filter, name=name)
    parts, waiting = [], []
    offset = 0

    def flush(beats):
        nonlocal offset
        R, status, eads = measure(beats, has_ca, library, ead_rise)
        parts.append((beats_meta(beats), R, status, eads))
        offset += len(beats)

    for t, V, Ca in blocks:
        waiting += splitter.feed(t, V, Ca)
        if len(waiting) >= EVALUATE_BLOCK or \
                sum(b.t.shape[0] for b in waiting) >= FLUSH_SAMPLES:
            flush(waiting)
            waiting = []
        if progress is not None:
            progress(splitter.samples + splitter._pending_count)
    waiting += splitter.finish()
    if waiting:
        flush(waiting)
    light = [b for p in parts for b in p[0]]
    R = np.concatenate([p[1] for p in parts])
    status = [s for p in parts for s in p[2]]
    eads = np.concatenate([p[3] for p in parts])
    frame = table(light, R, status, eads, has_ca)
    frame.attrs["metadata"] = metadata(splitter, frame, filter, ead_rise, **extra)
    return frame


def beats_meta(beats):
    """The beats without their samples (what the table needs), so that the
    windows already measured can be let go."""
    return [Beat(b.index, b.start, b.stop, b.origin, b.onset, b.rest, b.mdp, b.stimulus,
                 np.empty(0), np.empty(0)) for b in beats]
