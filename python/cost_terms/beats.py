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
recording gives the 30 V terms, two beats per call slot.
"""
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

import numpy as np

from . import batch
from .terms import TERM_NAMES, TERMS_PER_TRACE

# Four paced beats of the example simulator's control cell, V (noisy) and Ca,
# as a lab export gives them: `cost-terms beats` reads it as it is.
SAMPLE_RECORDING = Path(__file__).resolve().parent / "data" / "paced_cell.csv"

V_TERMS = TERM_NAMES[:TERMS_PER_TRACE]
CA_TERMS = TERM_NAMES[TERMS_PER_TRACE:]
COLUMNS = ("beat", "onset", "cycle_length", "rest", "mdp", "status", "eads")

COMPLETE, INCOMPLETE, NO_AP = "complete", "incomplete", "no_ap"
STATUSES = (COMPLETE, INCOMPLETE, NO_AP)

THRESHOLD_SHARE = 0.5       # of the way from the 2nd to the 98th percentile
LEVEL_PERCENTILES = (2.0, 98.0)
REARM_SHARE = 0.3           # of the way from the diastolic level to the threshold
ARTEFACT_MS = 1.0           # above the threshold for less than this: an artefact, no upstroke
DIASTOLIC_SHARE = 0.05      # "at the diastolic level": this near the minimum
MARGIN_FACTOR = 2.0         # the margin, in multiples of the foot
MARGIN_CYCLE_SHARE = 0.25   # the margin is at most this share of the previous cycle
REST_SPAN_SHARE = 0.05      # slope span of the flattest-point search, share of the interval
REST_MIN_SAMPLES = 8
EAD_MIN_RISE = 3.0          # [V]: a rise by at least this much is an EAD
EAD_FROM, EAD_TO = 30, 90   # between the crossings of these APD levels
ALTERNANS_APD = 5.0         # [t]
ALTERNANS_PEAK = 2.0        # [V]
ALTERNANS_BEATS = 4         # at least this many beats alternating in a row
CYCLE_CHANGE_SHARE = 0.05   # a cycle length that differs by more than this share
FIRST_BLOCK = 1 << 18       # samples the default threshold is taken from
EVALUATE_BLOCK = 256        # beats per batch call at most
FLUSH_SAMPLES = 1 << 19     # beats closed are measured once they hold this many samples
# Without a beat, only this many samples are kept for the diastolic searches.
MAX_LOOKBACK = 1 << 22


class RecordingError(ValueError):
    """A recording that cannot be split; the message names the problem."""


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


@dataclass
class Beat:
    """One window of a recording.

    ``t`` is the window's own axis (0 at its stimulus, or at its first
    sample without stimulus times); ``start``/``stop`` index the recording.
    """
    index: int
    start: int
    stop: int
    origin: float                 # the recording time that t counts from
    onset: float                  # threshold crossing in the recording's time; NaN: none
    rest: float
    mdp: float
    stimulus: float               # NaN without stimulus times
    t: np.ndarray = field(repr=False)
    V: np.ndarray = field(repr=False)
    Ca: Optional[np.ndarray] = field(repr=False, default=None)

    @property
    def has_ap(self):
        return not math.isnan(self.onset)


def _crossing_time(t_u, v_u, t_o, v_o, level):
    return t_u + (level - v_u) * (t_o - t_u) / (v_o - v_u)


def _flattest(v):
    """The mean of V where it changes least over a span: the diastolic potential;
    NaN when fewer than REST_MIN_SAMPLES samples precede the upstroke (a
    recording that starts at its first stimulus has no diastole to show)."""
    n = v.shape[0]
    if n < REST_MIN_SAMPLES:
        return math.nan
    w = max(1, int(n * REST_SPAN_SHARE))
    if n < 2 * w + 1:
        return float(np.mean(v)) if n else math.nan
    slope = np.abs(v[2 * w:] - v[:-2 * w])
    i = int(np.argmin(slope))
    return float(np.mean(v[i:i + 2 * w + 1]))


class Splitter:
    """Cuts a recording, given block by block, into beats.

    feed() takes consecutive blocks of (t, V, Ca) and returns the beats whose
    windows it could close; finish() returns the rest.  Only the samples of
    the open window (and at most MAX_LOOKBACK samples of diastole) are kept,
    so a recording of any length streams in bounded memory.
    """

    def __init__(self, *, has_ca=False, threshold=None, stimulus=None, cycle_length=None,
                 first_stimulus=None, filter=None, name="recording"):
        self.name = name
        self.has_ca = has_ca
        self.filter = filter
        self.threshold = None if threshold is None else float(threshold)
        if stimulus is not None and cycle_length is not None:
            raise ValueError("give stimulus times or a cycle length, not both")
        if cycle_length is not None and not (math.isfinite(cycle_length) and cycle_length > 0):
            raise ValueError(f"cycle length must be positive and finite, got {cycle_length!r}")
        if first_stimulus is not None and cycle_length is None:
            raise ValueError("a first stimulus time goes with a cycle length")
        self.cycle_length = None if cycle_length is None else float(cycle_length)
        self.first_stimulus = first_stimulus
        self.stimuli = None
        if stimulus is not None:
            s = np.asarray(stimulus, dtype=np.float64).ravel()
            if s.size == 0:
                raise ValueError("no stimulus time given")
            if not np.isfinite(s).all() or (s.size > 1 and not (np.diff(s) > 0).all()):
                raise ValueError("stimulus times must be finite and increasing")
            self.stimuli = s
        self.paced = stimulus is not None or cycle_length is not None
        self.rearm = None
        self.diastolic = None
        self.spontaneous = []        # onsets (recording time) that no stimulus claims first
        self.dropped_stimuli = 0     # stimulus times before the recording's start
        self.samples = 0
        # Samples kept; _base is the recording index of their first one.
        self._t = np.empty(0)
        self._v = np.empty(0)
        self._ca = np.empty(0) if has_ca else None
        self._base = 0
        self._last_t = None
        self._pending = []           # the first blocks, until the threshold is known
        self._pending_count = 0
        # Detector: events are (index, "onset", (time, rest, mdp, re-arm index)) or
        # (index, "rearm", None), in the order of their samples.
        self._armed = False
        self._arm_index = 0
        self._mdp, self._mdp_from = math.inf, 0
        self._scanned = 0
        self._events = []
        self._armed_before = False   # the state before the first event kept
        # Windows.
        self._beats = 0
        self._open = None            # upstroke mode: (start index, onset info, onset index)
        self._prev_onset = None
        self._stim_k = 0             # stimulus mode: the open window's stimulus
        self._stim_first = None      # with a cycle length: the time of stimulus 0
        self._sos, self._pad, self._dt = None, 0, None
        self._queue = []             # windows closed but not yet cut (see _beat)

    # -- input ---------------------------------------------------------------
    def _check(self, t, v, ca):
        where = self.samples + self._pending_count
        for name, arr in (("time", t), ("V", v)) + ((("Ca", ca),) if ca is not None else ()):
            bad = ~np.isfinite(arr)
            if bad.any():
                i = int(np.argmax(bad))
                raise RecordingError(f"{self.name}: {name} at sample {where + i} is "
                                     f"{arr[i]!r}; gaps (NaN) and infinities cannot be split")
        joined = t if self._last_t is None else np.concatenate(([self._last_t], t))
        bad = ~(np.diff(joined) > 0)
        if bad.any():
            i = int(np.argmax(bad)) + 1
            k = where + i - (0 if self._last_t is None else 1)
            raise RecordingError(f"{self.name}: time at sample {k} ({joined[i]!r}) does "
                                 f"not increase (the one before is {joined[i - 1]!r})")
        if t.shape[0]:
            self._last_t = float(t[-1])

    def feed(self, t, V, Ca=None):
        """Take the next block of samples; returns the beats it closed."""
        t = np.ascontiguousarray(t, dtype=np.float64)
        v = np.ascontiguousarray(V, dtype=np.float64)
        ca = None if Ca is None else np.ascontiguousarray(Ca, dtype=np.float64)
        if (ca is not None) != self.has_ca:
            raise ValueError("Ca must be given exactly when the splitter was made with has_ca")
        if t.ndim != 1 or v.shape != t.shape or (ca is not None and ca.shape != t.shape):
            raise ValueError("t, V (and Ca) must be 1-D and of one length")
        self._check(t, v, ca)
        if self.rearm is None:
            self._pending.append((t, v, ca))
            self._pending_count += t.shape[0]
            return self._start() if self._pending_count >= FIRST_BLOCK else []
        return self._append(t, v, ca)

    def finish(self):
        """The beats left once the recording has ended."""
        out = self._start() if self.rearm is None else []
        if self.samples == 0:
            raise RecordingError(f"{self.name}: no samples")
        self._scanned = self.samples  # a crossing in the last ARTEFACT_MS is no upstroke
        out += self._close(final=True)
        while self.paced and self._events:
            self._drop_event()
        if self._beats == 0:
            if self.paced:
                raise RecordingError(f"{self.name}: no stimulus falls within the recording")
            raise RecordingError(f"{self.name}: no beat found (no upward crossing of the "
                                 f"threshold {self.threshold:g} after the trace was below "
                                 f"{self.rearm:g})")
        return out

    def _start(self):
        blocks, self._pending, self._pending_count = self._pending, [], 0
        if not blocks:
            return []
        first_v = np.concatenate([b[1] for b in blocks])
        if first_v.size == 0:
            self._pending = []
            return []
        low, high = np.percentile(first_v, LEVEL_PERCENTILES)
        if self.threshold is None:
            self.threshold = float(low + THRESHOLD_SHARE * (high - low))
        self.diastolic = float(min(low, self.threshold))
        self.rearm = self.diastolic + REARM_SHARE * (self.threshold - self.diastolic)
        self._armed = self._armed_before = bool(first_v[0] < self.rearm)
        self._mdp = math.inf
        t0 = float(blocks[0][0][0])
        if self.paced:
            if self.stimuli is None:
                first = self.first_stimulus
                self._stim_first = t0 if first is None else float(first)
                if self._stim_first < t0:
                    k = math.ceil((t0 - self._stim_first) / self.cycle_length)
                    self.dropped_stimuli = k
                    self._stim_k = k
            else:
                self.dropped_stimuli = int((self.stimuli < t0).sum())
                self._stim_k = self.dropped_stimuli
        out = []
        for t, v, ca in blocks:
            out += self._append(t, v, ca)
        return out

    def _stimulus(self, k):
        """Time of stimulus k, or None past the last one given."""
        if self.stimuli is not None:
            return float(self.stimuli[k]) if k < self.stimuli.size else None
        return self._stim_first + k * self.cycle_length

    def _regular_step(self, t):
        if self._dt is None:
            joined = np.concatenate((self._t[-1:], t))
            if joined.shape[0] < 2:
                return False
            self._dt = float(np.median(np.diff(joined)))
            self._sos, self._pad = self.filter.design(self._dt)
        joined = np.concatenate((self._t[-1:], t))
        steps = np.diff(joined)
        if steps.size and np.abs(steps - self._dt).max() > 1e-6 * self._dt:
            raise RecordingError(f"{self.name}: the filter needs a regular sampling step, "
                                 f"but the step changes near sample {self.samples}")
        return True

    def _append(self, t, v, ca):
        if self.filter is not None:
            self._regular_step(t)
        self._t = np.concatenate((self._t, t))
        self._v = np.concatenate((self._v, v))
        if ca is not None:
            self._ca = np.concatenate((self._ca, ca))
        self.samples += t.shape[0]
        self._detect()
        out = self._close(final=False)
        self._trim()
        return out

    # -- upstrokes -----------------------------------------------------------
    def _detect(self):
        """Onsets and re-arm points of the samples not yet scanned."""
        base, v, t = self._base, self._v, self._t
        pos, hi = self._scanned, self.samples
        if hi <= pos:
            return
        th = self.threshold
        lo = max(pos, 1)
        seg = v[lo - 1 - base:hi - base]
        ups = np.flatnonzero((seg[:-1] <= th) & (seg[1:] > th)) + lo
        downs = np.flatnonzero(v[pos - base:hi - base] < self.rearm) + pos
        falls = np.flatnonzero(v[pos - base:hi - base] <= th) + pos
        scanned = hi
        while True:
            if self._armed:
                k = int(np.searchsorted(ups, pos))
                c = int(ups[k]) if k < ups.size else hi
                if c > self._mdp_from:
                    self._mdp = min(self._mdp, float(v[self._mdp_from - base:c - base].min()))
                    self._mdp_from = c
                if k == ups.size:
                    break
                f = int(np.searchsorted(falls, c, side="right"))
                if f < falls.size:
                    if t[falls[f] - base] - t[c - base] < ARTEFACT_MS:
                        pos = int(falls[f])  # a stimulus artefact or a spike
                        continue
                elif t[hi - 1 - base] - t[c - base] < ARTEFACT_MS:
                    scanned = c  # too soon to tell: look again with the next block
                    break
                onset = _crossing_time(t[c - 1 - base], v[c - 1 - base], t[c - base],
                                       v[c - base], th)
                a = max(self._arm_index, base)
                rest = _flattest(v[a - base:c - base])
                self._events.append((c, "onset", (onset, rest, self._mdp, a)))
                self._armed = False
                pos = c + 1
            else:
                k = int(np.searchsorted(downs, pos))
                if k == downs.size:
                    break
                r = int(downs[k])
                self._events.append((r, "rearm", None))
                self._armed = True
                self._arm_index = r
                self._mdp, self._mdp_from = math.inf, r
                pos = r + 1
        self._scanned = scanned

    def _armed_at(self, index):
        """The detector's state at sample `index` (scanned, and not before the
        first kept event)."""
        armed = self._armed_before
        for i, kind, _ in self._events:
            if i > index:
                break
            armed = kind == "rearm"
        return armed

    def _onsets(self, t_from, t_to):
        """Kept onsets with a time in [t_from, t_to) (t_to None: no end)."""
        out = []
        for i, kind, info in self._events:
            if kind != "onset":
                continue
            if t_to is not None and info[0] >= t_to:
                break  # events come in time order
            if t_from <= info[0]:
                out.append((i, info))
        return out

    # -- windows -------------------------------------------------------------
    def _beat(self, start, stop, origin, onset, stimulus):
        """Queues the window [start, stop); it is cut once the filter (if any)
        has its context after `stop`, so that the blocks a recording comes
        in never change a beat."""
        self._queue.append((self._beats, start, stop, origin, onset, stimulus))
        self._beats += 1

    def _no_ap(self, at, stimulus):
        self._queue.append((self._beats, at, at, stimulus, None, stimulus))
        self._beats += 1

    def _cut(self, final):
        """The queued windows whose samples (and filter context) are all here."""
        out = []
        while self._queue:
            index, start, stop, origin, onset, stimulus = self._queue[0]
            if not final and stop > start and stop + self._pad > self.samples:
                break
            self._queue.pop(0)
            base = self._base
            a, b = start - base, stop - base
            v, ca = self._v, self._ca
            if self._sos is not None and b > a:
                v_w = self._filtered(v, a, b)
                ca_w = None if ca is None else self._filtered(ca, a, b)
            else:
                v_w = v[a:b].copy()
                ca_w = None if ca is None else ca[a:b].copy()
            time, rest, mdp = onset[:3] if onset is not None else (math.nan,) * 3
            out.append(Beat(index, start, stop, origin, time, rest, mdp, stimulus,
                            self._t[a:b] - origin, v_w, ca_w))
        return out

    def _filtered(self, x, a, b):
        from scipy import signal
        lo, hi = max(0, a - self._pad), min(x.shape[0], b + self._pad)
        if hi - lo <= 3 * 2 * self._sos.shape[0]:
            return x[a:b].copy()  # too short for the filter's edge handling
        y = signal.sosfiltfilt(self._sos, x[lo:hi])
        return np.ascontiguousarray(y[a - lo:b - lo])

    def _index_at(self, time):
        """Recording index of the first kept sample at or after `time`."""
        return self._base + int(np.searchsorted(self._t, time, side="left"))

    def _close(self, final):
        """Closes the windows whose end is known; returns the beats now cut."""
        if self.paced:
            self._close_paced(final)
        else:
            self._close_upstrokes(final)
        return self._cut(final)

    def _window_start(self, c, onset, mdp, armed):
        """The window of the onset at sample c starts twice its foot before it,
        at most a quarter of the time since the previous onset; the foot
        begins at the last sample at the diastolic level since re-arming."""
        base, v = self._base, self._v
        level = mdp + DIASTOLIC_SHARE * (self.threshold - mdp)
        a = max(armed, base)
        below = np.flatnonzero(v[a - base:c - base] <= level)
        j = a + int(below[-1]) if below.size else a
        foot = onset - float(self._t[j - base])
        margin = MARGIN_FACTOR * foot
        if self._prev_onset is not None:
            margin = min(margin, MARGIN_CYCLE_SHARE * (onset - self._prev_onset))
        return max(base, min(self._index_at(onset - margin), c - 1))

    def _first_start(self, start, onset, c, following):
        """The first window ends no other, so its margin is capped by its own
        cycle (to `following`, the next onset or the recording's end) instead."""
        limit = self._index_at(onset - MARGIN_CYCLE_SHARE * (following - onset))
        return max(start, min(limit, c - 1))

    def _close_upstrokes(self, final):
        for c, kind, info in self._events:
            if kind != "onset":
                continue
            start = self._window_start(c, info[0], info[2], info[3])
            if self._open is not None:
                self._upstroke_beat(start, following=info[0])
            self._open = (start, info, c)
            self._prev_onset = info[0]
        self._events = []
        if final and self._open is not None:
            self._upstroke_beat(self.samples, following=self._last_t)
            self._open = None

    def _upstroke_beat(self, stop, following):
        s0, info, c = self._open
        if self._beats == 0:
            s0 = self._first_start(s0, info[0], c, following)
        self._beat(s0, stop, float(self._t[s0 - self._base]), info, math.nan)

    def _close_paced(self, final):
        last_t = self._last_t
        while True:
            s = self._stimulus(self._stim_k)
            if s is None or s > last_t:
                break
            start = self._index_at(s)
            absorbed = 0
            while True:
                nxt = self._stimulus(self._stim_k + 1 + absorbed)
                if nxt is None or nxt > last_t:
                    if not final:
                        return
                    stop, nxt = self.samples, None
                    break
                stop = self._index_at(nxt)
                if stop >= self._scanned:
                    return  # the state at the next stimulus is not known yet
                mine = self._onsets(s, nxt)
                if mine and not self._armed_at(stop):
                    absorbed += 1   # still refractory: the same beat goes on
                    continue
                break
            mine = self._onsets(s, nxt)
            self.spontaneous += [info[0] for _, info in mine[1:]]
            self._beat(start, stop, s, mine[0][1] if mine else None, s)
            for k in range(absorbed):
                self._no_ap(stop, self._stimulus(self._stim_k + 1 + k))
            self._stim_k += 1 + absorbed
            while self._events and self._events[0][0] < stop:
                self._drop_event()  # decided: what is left is the open window's
            if nxt is None:
                break

    def _drop_event(self):
        i, kind, info = self._events.pop(0)
        self._armed_before = kind == "rearm"
        first = self._stimulus(self.dropped_stimuli)
        if kind == "onset" and first is not None and info[0] < first:
            self.spontaneous.append(info[0])

    def _trim(self):
        """Drops the samples and events that no open or future window needs."""
        if self.paced:
            s = self._stimulus(self._stim_k)
            keep = self.samples if s is None else min(self.samples, self._index_at(s))
        else:
            keep = self._open[0] if self._open is not None else self.samples
        if self._armed:
            keep = min(keep, max(self._arm_index, self.samples - MAX_LOOKBACK))
        if self._queue:
            keep = min(keep, self._queue[0][1])
        keep = max(keep - self._pad, self._base)
        if self.paced:
            # Events before the kept samples decide nothing any more, but the
            # state they leave does.
            while self._events and self._events[0][0] < keep:
                self._drop_event()
        cut = keep - self._base
        if cut > 0:
            self._t = self._t[cut:].copy()
            self._v = self._v[cut:].copy()
            if self._ca is not None:
                self._ca = self._ca[cut:].copy()
            self._base = keep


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
    seg = v[a:(b if b is not None else v.shape[0])]
    count, rising, low, high = 0, False, math.inf, -math.inf
    for x in seg.tolist():  # a few hundred samples of one repolarisation
        if not rising:
            low = min(low, x)
            if x >= low + min_rise:
                count += 1
                rising, high = True, x
        else:
            high = max(high, x)
            if x <= high - min_rise:
                rising, low = False, x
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
            # as its Ca, whose 30 terms are the same measures of that trace.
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
    R : ndarray (n, 30 or 60); NaN in rows of no_ap beats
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
    """One row per beat: COLUMNS, the 30 V terms, and the 30 Ca terms when Ca is given.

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
