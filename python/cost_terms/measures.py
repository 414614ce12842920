"""Checked wrappers of the per-trace functions.

Each takes numpy arrays (any real dtype, any layout), passes their common
length itself and supplies the scratch array where a measure needs one.
"""
import functools
import inspect

import numpy as np

from . import _checks, time_axis
from ._lib import resolve
from .terms import TERMS_PER_TRACE


def _pair(V, t, min_length=1, names=("V", "t")):
    V = _checks.trace(V, names[0], min_length)
    t = _checks.trace(t, names[1], min_length)
    _checks.same_length([(names[0], V), (names[1], t)])
    return V, t, V.shape[0]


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
                axis = _checks.trace(bound.arguments[name], name, min_length=0)
                bound.arguments[name] = time_axis.checked(
                    axis, None, name, t0=t0, check=check_time, warn=windowed, stacklevel=2)
                args, kwargs = bound.args, bound.kwargs
            return func(*args, **kwargs)

        added = [inspect.Parameter("check_time", inspect.Parameter.KEYWORD_ONLY, default=True),
                 inspect.Parameter("t0", inspect.Parameter.KEYWORD_ONLY, default=None)]
        wrapper.__signature__ = signature.replace(
            parameters=[*signature.parameters.values(), *added])
        return wrapper
    return decorate


def _scratch(length):
    return np.empty(length, dtype=np.float64)


# Reductions: the C functions read x[0] whatever the count, so x may not be empty.

def array_max(x, *, library=None):
    x = _checks.trace(x, "x")
    return resolve(library).array_max_double(x, x.shape[0])


def array_min(x, *, library=None):
    x = _checks.trace(x, "x")
    return resolve(library).array_min_double(x, x.shape[0])


def argmax(x, *, library=None):
    x = _checks.trace(x, "x")
    return resolve(library).argmax(x, x.shape[0])


def argmin(x, *, library=None):
    x = _checks.trace(x, "x")
    return resolve(library).argmin(x, x.shape[0])


def sub_abs(x, y, *, library=None):
    """|x - y| element-wise, as a new array."""
    x = _checks.trace(x, "x", min_length=0)
    out = np.empty_like(x)
    resolve(library).sub_abs(out, x, _checks.double(y, "y"), x.shape[0])
    return out


# Crossing searches, in the C argument order without the length.

@_time_checked(windowed=False)
def get_t_start(max_idx, V, T, th, t_start, *, library=None):
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).get_t_start(_checks.int32(max_idx, "max_idx"), V, T,
                                        _checks.double(th, "th"), n,
                                        _checks.double(t_start, "t_start"))


@_time_checked(windowed=False)
def get_t_end(max_idx, V, T, th, t_end, *, library=None):
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).get_t_end(_checks.int32(max_idx, "max_idx"), V, T,
                                      _checks.double(th, "th"), n,
                                      _checks.double(t_end, "t_end"))


def get_dt_start(max_idx, V, th, *, library=None):
    """Index of the sample above th at the first upward crossing, 0 if none."""
    V = _checks.trace(V, "V", min_length=0)
    # The time axis and the default are not read by the index searches.
    return resolve(library).get_dt_start(_checks.int32(max_idx, "max_idx"), V, V,
                                         _checks.double(th, "th"), V.shape[0], 0.0)


def get_dt_end(max_idx, V, th, *, library=None):
    """Index of the sample above th at the first downward crossing, 0 if none."""
    V = _checks.trace(V, "V", min_length=0)
    return resolve(library).get_dt_end(_checks.int32(max_idx, "max_idx"), V, V,
                                       _checks.double(th, "th"), V.shape[0], 0.0)


# Measures.

@_time_checked(windowed=True)
def apd(V, t, factor, *, library=None):
    V, t, n = _pair(V, t)
    return resolve(library).apd(V, t, _checks.int32(factor, "factor"), n, _scratch(n))


@_time_checked(windowed=True)
def apd_up_xy(V, t, factor_x, factor_y, *, library=None):
    V, t, n = _pair(V, t)
    return resolve(library).apd_up_xy(V, t, _checks.int32(factor_x, "factor_x"),
                                      _checks.int32(factor_y, "factor_y"), n, _scratch(n))


@_time_checked(windowed=True)
def time_up(V, t, factor_low=20, factor_high=80, *, library=None):
    V, t, n = _pair(V, t)
    return resolve(library).time_up(V, t, n, _checks.int32(factor_low, "factor_low"),
                                    _checks.int32(factor_high, "factor_high"), _scratch(n))


@_time_checked(windowed=True)
def time_down(V, t, factor_low=20, factor_high=80, *, library=None):
    V, t, n = _pair(V, t)
    return resolve(library).time_down(V, t, n, _checks.int32(factor_low, "factor_low"),
                                      _checks.int32(factor_high, "factor_high"), _scratch(n))


@_time_checked(windowed=False)
def dv_dt_max(V, t, *, library=None):
    V, t, n = _pair(V, t, 0)
    return resolve(library).dv_dt_max(V, t, n)


@_time_checked(windowed=False)
def trapz(V, T, extra=0.0, *, library=None):
    V, T, n = _pair(V, T, 0, ("V", "T"))
    return resolve(library).trapz(V, T, n, _checks.double(extra, "extra"))


@_time_checked(windowed=False)
def compute_integral(V, t, factor=30, *, library=None):
    V, t, n = _pair(V, t)
    return resolve(library).compute_integral(V, t, n, _checks.int32(factor, "factor"))


# Cost vectors.

@_time_checked(windowed=True)
def trace_terms(V, t, *, library=None):
    """The 30 cost terms of one trace."""
    V, t, n = _pair(V, t)
    out = np.empty(TERMS_PER_TRACE, dtype=np.float64)
    resolve(library).cost_terms_trace(out, V, t, n)
    return out


@_time_checked(windowed=True)
def set_terms(V, Ca, t, *, library=None):
    """The 60 cost terms of one parameter set: those of V, then those of Ca."""
    V = _checks.trace(V, "V")
    Ca = _checks.trace(Ca, "Ca")
    t = _checks.trace(t, "t")
    _checks.same_length([("t", t), ("V", V), ("Ca", Ca)])
    out = np.empty(2 * TERMS_PER_TRACE, dtype=np.float64)
    resolve(library).full_cost_terms(out, V, Ca, t, t.shape[0])
    return out
