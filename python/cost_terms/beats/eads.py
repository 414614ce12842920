"""Early afterdepolarisations: the one EAD rule of the package.

The example simulator's beat features (examples/luo_rudy/beat_features.h)
apply this rule too, with the study's rise; its tests check that both count
the same beats.
"""
import math

import numpy as np

from .._internal import checks
from .._internal.measure_rules import amplitude_level, half_window_end

EAD_MIN_RISE = 3.0          # [V]: a rise by at least this much is an EAD
EAD_FROM, EAD_TO = 30, 90   # between the crossings of these APD levels


def falls(v, start, level):
    """First n >= max(1, start) with v[n-1] > level >= v[n], or None."""
    n0 = max(1, start)
    hit = np.flatnonzero((v[n0 - 1:-1] > level) & (v[n0:] <= level))
    return n0 + int(hit[0]) if hit.size else None


def check_rise(min_rise):
    """The rise as a float.  One that is not positive and finite would count
    every wiggle of noise (or nothing), so it is refused."""
    rise = float(min_rise)
    if not (math.isfinite(rise) and rise > 0):
        raise ValueError(f"the EAD rise must be a positive number of mV, got {min_rise!r}")
    return rise


def count_eads(V, t, min_rise=EAD_MIN_RISE, *, check_time=True, t0=None):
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
        In the unit of V (3 mV by default); positive and finite.
    check_time, t0
        As in `cost_terms.evaluate`: the axis is checked (finite, never
        decreasing) and a warning names an axis that starts far from 0,
        whose half window would be the recording's, not the beat's; t0
        ('first' or a number) is subtracted first.

    Returns
    -------
    int
    """
    min_rise = check_rise(min_rise)
    v = np.asarray(V, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    if v.ndim != 1 or v.shape != t.shape:
        raise ValueError("count_eads: V and t must be 1-D and of one length")
    if check_time or t0 is not None:
        t = checks.shifted_time_axis(np.ascontiguousarray(t), "t", t0=t0, check=check_time,
                                     stacklevel=2)
    if v.shape[0] < 3:
        return 0
    end_window = int(np.argmin(np.abs(t - half_window_end(float(t.max())))))
    window = v[:max(end_window, 1)]
    peak_idx = int(np.argmax(window))
    v_max, v_min = float(window[peak_idx]), float(v.min())
    a = falls(v, peak_idx, amplitude_level(EAD_FROM, v_max, v_min))
    if a is None:
        return 0
    b = falls(v, peak_idx, amplitude_level(EAD_TO, v_max, v_min))
    return rises(turning_points(v[a:(b if b is not None else v.shape[0])]), min_rise)


def turning_points(x):
    """The ends of x and every sample where it turns or stalls.  Between two
    of them x is strictly monotone, and along a monotone run `rises` changes
    state at most once, ending in the same state whether it sees the inner
    samples or only the run's end: so both give the same count."""
    if x.shape[0] < 3:
        return x
    d = np.diff(x)
    keep = np.ones(x.shape[0], dtype=bool)
    keep[1:-1] = d[:-1] * d[1:] <= 0
    return x[keep]


def rises(x, min_rise):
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
