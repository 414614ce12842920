"""Checks of the time axis that the library itself never makes.

The library reads `t` as given: a decreasing axis gives negative durations,
a NaN passes, and since its peak windows are fractions of the largest time
value, an axis in absolute time (1000 to 2000 ms) gives windows that hold
the whole trace.  The checks here refuse the first two and warn of the third.
"""
import warnings

import numpy as np

from . import _checks

# t[0] further than this fraction of the span from 0 draws a warning.
START_FRACTION = 0.1

API_HINT = ("pass t0='first' to subtract t[0] from every time before the call, "
            "or check_time=False to keep the axis as it is")


def shift_of(t, t0):
    """The value that t0 asks to subtract from every time.

    Parameters
    ----------
    t : numpy.ndarray
        The time axis.
    t0 : None, 'first' or real number

    Returns
    -------
    float or None
    """
    if t0 is None:
        return None
    if isinstance(t0, str):
        if t0 != "first":
            raise ValueError(f"t0: expected 'first' or a number, got {t0!r}")
        return float(t[0]) if t.shape[0] else 0.0
    return _checks.double(t0, "t0")


def _refuse_bad_values(t, name):
    finite = np.isfinite(t)
    if not finite.all():
        i = int(np.argmin(finite))
        raise ValueError(f"{name}: time {i} is {t[i]!r}; a time axis must be finite")
    drops = np.flatnonzero(t[1:] < t[:-1])
    if drops.size:
        i = int(drops[0]) + 1
        raise ValueError(f"{name}: time {i} ({t[i]!r}) is less than time {i - 1} "
                         f"({t[i - 1]!r}); a time axis must never decrease "
                         "(equal steps are allowed)")


def start_warning(t, name, hint=API_HINT):
    """The warning text for an axis that starts far from 0.

    Parameters
    ----------
    t : numpy.ndarray
        Finite, never decreasing time axis.
    name : str
        How the text names the axis.
    hint : str
        The way out that the text offers.

    Returns
    -------
    str or None
        None when |t[0]| is at most 10 % of t[-1] - t[0].
    """
    if t.shape[0] == 0:
        return None
    span = float(t[-1]) - float(t[0])
    if not abs(float(t[0])) > START_FRACTION * span:
        return None
    return (f"{name}: the time axis starts at {float(t[0])!r}, more than "
            f"{START_FRACTION:.0%} of its span ({span!r}) from 0; the peak windows "
            "are formed from the largest time value, so durations and rise times "
            f"assume an axis that starts near 0: {hint}")


def checked(t, length=None, name="t", *, t0=None, check=True, hint=API_HINT, stacklevel=2):
    """The time axis as C-contiguous float64, shifted and checked.

    Parameters
    ----------
    t : array_like
        1-D time axis of a real dtype.
    length : int, optional
        Number of samples the traces have; t must have as many.
    name : str
        How messages name the axis.
    t0 : None, 'first' or real number
        Subtracted from every time before anything else ('first': t[0]).
    check : bool
        False passes the values through unchecked and without a warning.
    hint : str
        The way out that the warning offers.
    stacklevel : int
        Passed to warnings.warn, counted from the caller of this function.

    Returns
    -------
    numpy.ndarray

    Raises
    ------
    ValueError
        For a wrong length, a non-finite time or a decrease, naming the
        first bad index.

    Warns
    -----
    UserWarning
        When t[0] lies beyond 10 % of the axis' span from 0.
    """
    t = _checks.real_array(t, name)
    _checks.check_ndim(t, 1, name, "a 1-D time axis")
    if length is not None and t.shape[0] != length:
        raise ValueError(f"{name} has {t.shape[0]} samples but the traces have {length}")
    return shifted_and_checked(_checks.as_float64(t), name, t0=t0, check=check, hint=hint,
                               stacklevel=stacklevel + 1)


def shifted_and_checked(t, name="t", *, t0=None, check=True, hint=API_HINT, warn=True,
                        stacklevel=2):
    """`checked` without its conversion, for an axis that already is a 1-D
    C-contiguous float64 array: the measure wrappers convert t as they do
    their traces, with the same messages."""
    shift = shift_of(t, t0)
    if check:
        _refuse_bad_values(t, name)
    if shift is not None:
        t = t - shift
        if check:
            _refuse_bad_values(t, name)  # a shift can overflow
    if check:
        message = start_warning(t, name, hint) if warn else None
        if message is not None:
            warnings.warn(message, UserWarning, stacklevel=stacklevel + 1)
    return t
