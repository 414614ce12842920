"""Cutting a recording into beat windows, block by block.

The rules (upstrokes, re-arming, stimulus windows, margins) are stated in
the docstring of cost_terms.beats; this module only finds the windows, and
cost_terms.beats.measuring measures them.
"""
import math
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

THRESHOLD_SHARE = 0.5       # of the way from the 2nd to the 98th percentile
LEVEL_PERCENTILES = (2.0, 98.0)
REARM_SHARE = 0.3           # of the way from the diastolic level to the threshold
ARTEFACT_MS = 1.0           # above the threshold for less than this: an artefact, no upstroke
DIASTOLIC_SHARE = 0.05      # "at the diastolic level": this near the minimum
MARGIN_FACTOR = 2.0         # the margin, in multiples of the foot
MARGIN_CYCLE_SHARE = 0.25   # the margin is at most this share of the previous cycle
REST_SPAN_SHARE = 0.05      # slope span of the flattest-point search, share of the interval
REST_MIN_SAMPLES = 8
FIRST_BLOCK = 1 << 18       # samples the default threshold is taken from
# Stimulus times first + k * cycle length must be resolved to this fraction
# of the sampling step at the scale of the first stimulus and the recording.
GRID_RESOLUTION = 64
# Without a beat, only this many samples are kept for the diastolic searches.
MAX_LOOKBACK = 1 << 22


class RecordingError(ValueError):
    """A recording that cannot be split; the message names the problem."""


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
        self.levels = None           # V's 2nd and 98th percentiles over the first block
        self.spontaneous = []        # onsets (recording time) that no stimulus claims first
        self.dropped_stimuli = 0     # stimulus times before the recording's start
        self.samples = 0
        self.first_time = None
        self.step_range = (math.inf, -math.inf)  # smallest and largest sampling step
        self.step = None             # the median step of the first block: the recording's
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
    @property
    def samples_given(self):
        """Samples given so far, those still held back for the threshold included."""
        return self.samples + self._pending_count

    @property
    def last_time(self):
        """The time of the last sample given so far."""
        return self._last_t

    def _check(self, t, v, ca):
        where = self.samples_given
        for name, arr in (("time", t), ("V", v)) + ((("Ca", ca),) if ca is not None else ()):
            bad = ~np.isfinite(arr)
            if bad.any():
                i = int(np.argmax(bad))
                raise RecordingError(f"{self.name}: {name} at sample {where + i} is "
                                     f"{arr[i]!r}; gaps (NaN) and infinities cannot be split")
        joined = t if self._last_t is None else np.concatenate(([self._last_t], t))
        steps = np.diff(joined)
        bad = ~(steps > 0)
        if bad.any():
            i = int(np.argmax(bad)) + 1
            k = where + i - (0 if self._last_t is None else 1)
            raise RecordingError(f"{self.name}: time at sample {k} ({joined[i]!r}) does "
                                 f"not increase (the one before is {joined[i - 1]!r})")
        if steps.size:
            self.step_range = (min(self.step_range[0], float(steps.min())),
                               max(self.step_range[1], float(steps.max())))
        if t.shape[0]:
            if self.first_time is None:
                self.first_time = float(t[0])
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
        self.levels = (float(low), float(high))
        if self.threshold is None:
            self.threshold = float(low + THRESHOLD_SHARE * (high - low))
        self.diastolic = float(min(low, self.threshold))
        self.rearm = self.diastolic + REARM_SHARE * (self.threshold - self.diastolic)
        self._armed = self._armed_before = bool(first_v[0] < self.rearm)
        self._mdp = math.inf
        t0 = float(blocks[0][0][0])
        first_t = np.concatenate([b[0] for b in blocks])
        if first_t.shape[0] > 1:
            self.step = float(np.median(np.diff(first_t)))
        if self.paced:
            self._check_stimulus_grid(first_t)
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

    def _check_stimulus_grid(self, t):
        """Refuses stimuli closer than the sampling step (more stimuli than
        samples: a recording would give a row per sample) and a grid whose
        times, first + k * cycle length, are not resolved at the
        recording's scale (first + cycle length == first never advances)."""
        if t.shape[0] < 2:
            return
        step = self.step
        if self.stimuli is not None:
            gaps = np.diff(self.stimuli)
            if gaps.size and float(gaps.min()) < step:
                i = int(np.argmin(gaps))
                raise RecordingError(f"{self.name}: stimulus times {self.stimuli[i]!r} and "
                                     f"{self.stimuli[i + 1]!r} are closer than the sampling "
                                     f"step ({step:g})")
            return
        if self.cycle_length < step:
            raise RecordingError(f"{self.name}: the cycle length {self.cycle_length:g} is "
                                 f"shorter than the sampling step ({step:g})")
        first = float(t[0]) if self.first_stimulus is None else float(self.first_stimulus)
        if not math.isfinite(first):
            raise RecordingError(f"{self.name}: the first stimulus time {first!r} is not finite")
        scale = max(abs(first), abs(float(t[0])), abs(float(t[-1])))
        if GRID_RESOLUTION * float(np.spacing(scale)) > step:
            raise RecordingError(f"{self.name}: stimulus times from {first!r} every "
                                 f"{self.cycle_length:g} cannot be placed to the sampling "
                                 f"step ({step:g}): at that scale doubles are "
                                 f"{float(np.spacing(scale)):g} apart")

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
