"""Checked wrappers of the per-trace functions.

Each takes numpy arrays (any real dtype, any layout), passes their common
length itself and supplies the scratch array where a measure needs one.
The results are the library's own doubles.
"""
import ctypes
import functools
import inspect
import math
import os
import warnings
from typing import Union

import numpy as np
from numpy.typing import ArrayLike

from ._internal import checks
from ._internal.lib import resolve
from .terms import TERMS_PER_TRACE

# A path to the shared object, a library already loaded, or None for the default.
Library = Union[None, str, os.PathLike, ctypes.CDLL]


def _pair(V, t, min_length=1, names=("V", "t")):
    V = checks.trace(V, names[0], min_length)
    t = checks.trace(t, names[1], min_length)
    checks.same_length([(names[0], V), (names[1], t)])
    return V, t, V.shape[0]


def percentage(value: Union[int, float], name: str) -> int:
    """A percentage as a C int: an integer or an integral float.

    50 and 50.0 are the same percentage; 50.5 has no C int and is refused.
    Outside 0..100 the level lies beyond the trough or the peak, which the
    library computes all the same, so that only warns, at the line that
    called the (time-checked) measure.
    """
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(value) or value != math.floor(value):
            raise ValueError(f"{name}: {value!r} is not a whole percentage")
        value = int(value)
    value = checks.int32(value, name)
    if not 0 <= value <= 100:
        warnings.warn(f"{name}: {value} % lies outside 0..100; its level is extrapolated "
                      "beyond the trough or the peak", stacklevel=4)
    return value


_TIME_OPTIONS_DOC = """
    Other Parameters
    ----------------
    check_time : bool
        False passes the time axis to the library unchecked, as it is;
        otherwise it must be finite and never decrease.
    t0 : None, 'first' or real number
        Subtracted from every time before the call ('first': t[0]).
"""


def _time_checked(windowed):
    """Adds check_time=True and t0=None, as in evaluate, to a wrapper whose
    time axis is its argument t or T; `windowed` measures (those with peak
    windows) also warn of an axis that does not start near 0."""
    def decorate(func):
        signature = inspect.signature(func)
        name = "t" if "t" in signature.parameters else "T"

        @functools.wraps(func)
        def wrapper(*args, check_time=True, t0=None, **kwargs):
            if check_time or t0 is not None:
                bound = signature.bind(*args, **kwargs)
                axis = checks.trace(bound.arguments[name], name, min_length=0)
                bound.arguments[name] = checks.shifted_time_axis(
                    axis, name, t0=t0, check=check_time, warn=windowed, stacklevel=2)
                args, kwargs = bound.args, bound.kwargs
            return func(*args, **kwargs)

        added = [inspect.Parameter("check_time", inspect.Parameter.KEYWORD_ONLY, default=True),
                 inspect.Parameter("t0", inspect.Parameter.KEYWORD_ONLY, default=None)]
        wrapper.__signature__ = signature.replace(
            parameters=[*signature.parameters.values(), *added])
        wrapper.__doc__ = (func.__doc__ or "").rstrip() + "\n" + _TIME_OPTIONS_DOC
        return wrapper
    return decorate


def _scratch(length):
    return np.empty(length, dtype=np.float64)


# Reductions: the C functions read x[0] whatever the count, so x may not be empty.

def array_max(x: ArrayLike, *, library: Library = None) -> float:
    """Largest sample of `x`.

    Parameters
    ----------
    x : array_like, shape (L,), L >= 1
        Any real dtype; converted to float64.
    library : str, os.PathLike or ctypes.CDLL, optional
        By default the library `load_library` finds.

    Returns
    -------
    float
        Of equal values the first (-0.0 before +0.0 stays -0.0). NaN samples
        are skipped, except a NaN first sample, which is returned.
    """
    x = checks.trace(x, "x")
    return resolve(library).array_max_double(x, x.shape[0])


def array_min(x: ArrayLike, *, library: Library = None) -> float:
    """Smallest sample of `x`.

    Returns
    -------
    float
        Of equal values the first; NaN samples skipped except a NaN first
        sample, which is returned (the rules of `array_max`).
    """
    x = checks.trace(x, "x")
    return resolve(library).array_min_double(x, x.shape[0])


def argmax(x: ArrayLike, *, library: Library = None) -> int:
    """Index of the first largest sample of `x`.

    Returns
    -------
    int
        The index whose sample is, bit for bit, `array_max(x)`; 0 when x[0]
        is NaN.
    """
    x = checks.trace(x, "x")
    return resolve(library).argmax(x, x.shape[0])


def argmin(x: ArrayLike, *, library: Library = None) -> int:
    """Index of the first smallest sample of `x`.

    Returns
    -------
    int
        The index whose sample is, bit for bit, `array_min(x)`; 0 when x[0]
        is NaN.
    """
    x = checks.trace(x, "x")
    return resolve(library).argmin(x, x.shape[0])


def sub_abs(x: ArrayLike, y: float, *, library: Library = None) -> np.ndarray:
    """Distance of every sample of `x` from `y`.

    Returns
    -------
    ndarray of float64, shape (L,)
        ``|x[i] - y|``; a zero difference is +0.0, NaN stays NaN.
    """
    x = checks.trace(x, "x", min_length=0)
    out = np.empty_like(x)
    resolve(library).sub_abs(out, x, checks.double(y, "y"), x.shape[0])
    return out


# Crossing searches, in the C argument order without the length.

@_time_checked(windowed=False)
def get_t_start(max_idx: int, V: ArrayLike, T: ArrayLike, th: float, t_start: float, *,
                library: Library = None) -> float:
    """Time of the first upward crossing of `th` up to sample `max_idx`.

    Parameters
    ----------
    max_idx : int
        The search covers the pairs of samples that end at or before
        min(max_idx, L - 1).
    V, T : array_like, shape (L,)
        Trace and time axis.
    th : float
        Level; a sample equal to it counts as not above it.
    t_start : float
        What to return when there is no crossing.

    Returns
    -------
    float
        The time at which the line through the two samples around the first
        upward crossing (V[n] <= th < V[n+1]) reaches `th`. `t_start` when
        there is none: max_idx <= 0, L <= 1, a NaN level, or a trace above
        `th` from its first sample to the peak. NaN when the two samples
        have the same time.
    """
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).get_t_start(checks.int32(max_idx, "max_idx"), V, T,
                                        checks.double(th, "th"), n,
                                        checks.double(t_start, "t_start"))


@_time_checked(windowed=False)
def get_t_end(max_idx: int, V: ArrayLike, T: ArrayLike, th: float, t_end: float, *,
              library: Library = None) -> float:
    """Time of the first downward crossing of `th` from sample `max_idx` on.

    Returns
    -------
    float
        The interpolated time of the first pair V[n-1] > th >= V[n] with
        n >= max(1, max_idx); `t_end` when there is none (max_idx >= L, a
        NaN level, or a trace that stays above `th` to its end).

    See Also
    --------
    get_t_start : the same parameters, searching upwards before the peak.
    """
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).get_t_end(checks.int32(max_idx, "max_idx"), V, T,
                                      checks.double(th, "th"), n,
                                      checks.double(t_end, "t_end"))


def get_dt_start(max_idx: int, V: ArrayLike, th: float, *, library: Library = None) -> int:
    """Index of the sample above `th` at the first upward crossing up to `max_idx`.

    Returns
    -------
    int
        n + 1 for the first pair V[n] <= th < V[n+1] (always >= 1); 0 when
        there is none.
    """
    V = checks.trace(V, "V", min_length=0)
    # The time axis and the default are not read by the index searches.
    return resolve(library).get_dt_start(checks.int32(max_idx, "max_idx"), V, V,
                                         checks.double(th, "th"), V.shape[0], 0.0)


def get_dt_end(max_idx: int, V: ArrayLike, th: float, *, library: Library = None) -> int:
    """Index of the sample above `th` at the first downward crossing from `max_idx` on.

    Returns
    -------
    int
        n - 1 for the first pair V[n-1] > th >= V[n]; 0 when there is none,
        and also when that pair is samples 0 and 1.
    """
    V = checks.trace(V, "V", min_length=0)
    return resolve(library).get_dt_end(checks.int32(max_idx, "max_idx"), V, V,
                                       checks.double(th, "th"), V.shape[0], 0.0)


# Measures.

@_time_checked(windowed=True)
def apd(V: ArrayLike, t: ArrayLike, factor: int, *, library: Library = None) -> float:
    """Action-potential (or transient) duration at percentage `factor`.

    Parameters
    ----------
    V, t : array_like, shape (L,), L >= 1
        Trace and time axis.
    factor : int
        Percentage, a whole number (50 or 50.0); outside 0..100 it warns.
    library : str, os.PathLike or ctypes.CDLL, optional

    Returns
    -------
    float
        From the upward crossing of the level before the peak to its first
        downward crossing after it. Without an upward crossing the time of
        the downward one itself (counted from t = 0); +inf without a
        downward crossing (also for a NaN peak or trough).

    Notes
    -----
    The level of percentage f is (1 - f/100) * (peak - trough) + trough, so
    90 is the level 10 % above the trough. The peak is the largest sample
    before the one nearest to half of max(t) (the first sample when that
    window is empty), the trough that of the whole trace. `apd_up_xy` uses
    the same window; `time_up` and `time_down` one that ends near four
    fifths of max(t).
    """
    V, t, n = _pair(V, t)
    return resolve(library).apd(V, t, percentage(factor, "factor"), n, _scratch(n))


@_time_checked(windowed=True)
def apd_up_xy(V: ArrayLike, t: ArrayLike, factor_x: int, factor_y: int, *,
              library: Library = None) -> float:
    """Upstroke duration from the level of `factor_y` up to that of `factor_x`.

    Parameters
    ----------
    V, t : array_like, shape (L,), L >= 1
    factor_x, factor_y : int
        Percentages with factor_x < factor_y, so that the level of x is the
        higher one.

    Returns
    -------
    float
        tx - ty, the upward crossing times of the two levels before the
        peak. -inf when factor_x > factor_y, 0.0 when they are equal.
        Without a crossing of level y: 0.0; without one of level x: -ty;
        without either (or with a NaN peak): 0.0.
    """
    V, t, n = _pair(V, t)
    return resolve(library).apd_up_xy(V, t, percentage(factor_x, "factor_x"),
                                      percentage(factor_y, "factor_y"), n, _scratch(n))


@_time_checked(windowed=True)
def time_up(V: ArrayLike, t: ArrayLike, factor_low: int = 20, factor_high: int = 80, *,
            library: Library = None) -> float:
    """Rise time from the level of `factor_high` up to that of `factor_low`.

    The peak window ends near four fifths of max(t).

    Parameters
    ----------
    V, t : array_like, shape (L,), L >= 1
    factor_low, factor_high : int
        Percentages; the level of factor_low is the higher one. They are
        not compared: swapped, the result changes sign.

    Returns
    -------
    float
        The upward crossing time of the factor_low level minus that of the
        factor_high level, both before the peak. A missing crossing of the
        factor_low level counts as the peak's time, a missing one of the
        factor_high level as 0.0: without either the result is the peak's
        time t[max_idx].
    """
    V, t, n = _pair(V, t)
    return resolve(library).time_up(V, t, n, percentage(factor_low, "factor_low"),
                                    percentage(factor_high, "factor_high"), _scratch(n))


@_time_checked(windowed=True)
def time_down(V: ArrayLike, t: ArrayLike, factor_low: int = 20, factor_high: int = 80, *,
              library: Library = None) -> float:
    """Decay time from the level of `factor_low` down to that of `factor_high`.

    Both are the first downward crossings after the peak, so on an action
    potential with a notch the start can be the fall from the spike rather
    than the final repolarisation. The peak window ends near four fifths of
    max(t).

    Returns
    -------
    float
        t_end_down - t_start_down. A missing downward crossing is replaced
        by the upward crossing time of the factor_low level (or the peak's
        time when that is missing too): without either downward crossing
        the result is 0.0; without the first it is t_end_down minus that
        time; without the second it is that time minus t_start_down.
    """
    V, t, n = _pair(V, t)
    return resolve(library).time_down(V, t, n, percentage(factor_low, "factor_low"),
                                      percentage(factor_high, "factor_high"), _scratch(n))


@_time_checked(windowed=False)
def dv_dt_max(V: ArrayLike, t: ArrayLike, *, library: Library = None) -> float:
    """Largest slope (V[i+1] - V[i]) / (t[i+1] - t[i]) over adjacent samples.

    Returns
    -------
    float
        +0.0 when no pair rises (also for L <= 1); pairs whose slope is NaN
        are skipped.
    """
    V, t, n = _pair(V, t, 0)
    return resolve(library).dv_dt_max(V, t, n)


@_time_checked(windowed=False)
def trapz(V: ArrayLike, T: ArrayLike, extra: float = 0.0, *, library: Library = None) -> float:
    """Trapezoidal integral of V + extra over T, summed in index order.

    Returns
    -------
    float
        +0.0 for fewer than two samples.
    """
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).trapz(V, T, n, checks.double(extra, "extra"))


@_time_checked(windowed=False)
def compute_integral(V: ArrayLike, t: ArrayLike, factor: int = 30, *,
                     library: Library = None) -> float:
    """Area of the trace above the level of `factor` around its peak.

    The level is formed from the peak and trough of the whole trace. The
    trapezoids run from the first sample above the level on the rise to two
    samples before the last one above it on the fall; samples in that span
    below the level count negatively.

    Returns
    -------
    float
        +inf when the span holds fewer than two samples: no downward
        crossing after the peak, fewer than four samples above the level, a
        flat trace, L = 1, or a NaN first sample. NaN when a NaN sample lies
        in the span.
    """
    V, t, n = _pair(V, t)
    return resolve(library).compute_integral(V, t, n, percentage(factor, "factor"))


# Cost vectors.

@_time_checked(windowed=True)
def trace_terms(V: ArrayLike, t: ArrayLike, *, library: Library = None) -> np.ndarray:
    """The cost terms of one trace, in the order of TERMS[:TERMS_PER_TRACE].

    Returns
    -------
    ndarray, shape (TERMS_PER_TRACE,)
        Each slot holds its measure's value, including the values by which
        a measure says it cannot be formed (see the measure functions).
    """
    V, t, n = _pair(V, t)
    out = np.empty(TERMS_PER_TRACE, dtype=np.float64)
    resolve(library).cost_terms_trace(out, V, t, n)
    return out


@_time_checked(windowed=True)
def set_terms(V: ArrayLike, Ca: ArrayLike, t: ArrayLike, *, library: Library = None) -> np.ndarray:
    """The cost terms of one parameter set: those of V, then those of Ca.

    Returns
    -------
    ndarray, shape (TERMS_PER_SET,)
        The row that `evaluate` gives for this set.
    """
    V = checks.trace(V, "V")
    Ca = checks.trace(Ca, "Ca")
    t = checks.trace(t, "t")
    checks.same_length([("t", t), ("V", V), ("Ca", Ca)])
    out = np.empty(2 * TERMS_PER_TRACE, dtype=np.float64)
    resolve(library).full_cost_terms(out, V, Ca, t, t.shape[0])
    return out
