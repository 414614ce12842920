"""Every check of what is passed to the library, in one place.

C validates nothing, so everything it would misread is refused here: arrays
are made C-contiguous float64 (a copy only when they are not already),
counts must fit the C integer types they are passed as, skip masks become
the bytes 0 and 1, and the time axis is checked as the library never does.
"""
import operator
import warnings

import numpy as np

INT32_MAX = 2**31 - 1
INT32_MIN = -2**31
INT64_MAX = 2**63 - 1

REAL_KINDS = "iuf"


def check_real_dtype(arr, name):
    """TypeError unless arr (numpy or dask) has a real dtype."""
    if arr.dtype.kind not in REAL_KINDS:
        raise TypeError(f"{name}: dtype {arr.dtype} is not a real number type "
                        "(integers and floats are accepted)")


def real_array(x, name):
    """x as an ndarray of a real dtype (not yet converted), else TypeError."""
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    check_real_dtype(arr, name)
    return arr


def as_float64(arr):
    """C-contiguous, aligned float64; no copy when arr already is one.

    An array unpickled or read from a buffer at an odd offset is contiguous
    but not aligned, and the library reads doubles where they lie.
    """
    out = np.ascontiguousarray(arr, dtype=np.float64)
    return out if out.flags.aligned else out.copy()


def check_ndim(arr, ndim, name, what):
    if arr.ndim != ndim:
        raise ValueError(f"{name}: expected {what}, got an array of shape {arr.shape}")


def check_length(length, name):
    """A sample count passed to C as int."""
    if length > INT32_MAX:
        raise ValueError(f"{name}: {length} samples per trace do not fit a 32-bit int "
                         f"(at most {INT32_MAX})")


def int32(value, name):
    """A Python or numpy integer that fits C int (ctypes would truncate it)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got a bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if not INT32_MIN <= value <= INT32_MAX:
        raise ValueError(f"{name}: {value} does not fit a 32-bit int")
    return value


def double(value, name):
    """A real scalar as Python float; NaN and infinities are fine."""
    if isinstance(value, (bool, np.bool_, complex, np.complexfloating, str, bytes)):
        raise TypeError(f"{name}: expected a real number, got {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a real number, got {type(value).__name__}") from None


def trace(x, name, min_length=1):
    """A 1-D trace or time axis ready for C."""
    arr = real_array(x, name)
    check_ndim(arr, 1, name, "a 1-D array")
    check_length(arr.shape[0], name)
    if arr.shape[0] < min_length:
        raise ValueError(f"{name}: needs at least {min_length} sample(s), got {arr.shape[0]}")
    return as_float64(arr)


def traces_given(traces, V, Ca):
    """Whether a batch comes as one traces array rather than as V and Ca;
    TypeError for both forms or neither."""
    if traces is not None:
        if V is not None or Ca is not None:
            raise TypeError("give either traces or V and Ca, not both")
        return True
    if V is None or Ca is None:
        raise TypeError("give traces of shape (N, 2, L), or V and Ca (or V alone) of "
                        "shape (N, L)")
    return False


def check_pair(V, Ca):
    """V and Ca (numpy or dask) both of one shape (N, L)."""
    check_ndim(V, 2, "V", "shape (N, L)")
    check_ndim(Ca, 2, "Ca", "shape (N, L)")
    if V.shape != Ca.shape:
        raise ValueError(f"V has shape {V.shape} but Ca has shape {Ca.shape}")


def same_length(arrays):
    """Every (name, array) pair has the length of the first one."""
    (first_name, first), *rest = arrays
    for name, arr in rest:
        if arr.shape[0] != first.shape[0]:
            raise ValueError(f"{name} has {arr.shape[0]} samples but {first_name} "
                             f"has {first.shape[0]}")



def check_samples(length, count, skip):
    """Refuses traces of no samples when a set is to be evaluated: the
    library reads the first sample of every trace it evaluates."""
    if length < 1:
        evaluated = count if skip is None else int(np.count_nonzero(skip != 1))
        if evaluated:
            raise ValueError(f"traces have no samples but {evaluated} parameter set(s) "
                             "are to be evaluated")


def file_traces(traces, t, name):
    """The traces (N, 2, L) and time axis (L,) read from the file `name`:
    both of a real dtype, t as C-contiguous float64.  The traces are not
    converted; an object that only reads on slicing (a store) keeps its
    own dtype, which its reader has checked."""
    traces = traces if hasattr(traces, "dtype") else np.asarray(traces)
    check_real_dtype(traces, name)
    if traces.ndim != 3 or traces.shape[1] not in (1, 2):
        raise ValueError(f"{name}: traces must have shape (N, 2, L), got {traces.shape} "
                         "(V only: (N, 1, L))")
    t = real_array(t, f"{name}: t")
    check_ndim(t, 1, f"{name}: t", "a 1-D time axis")
    if t.shape[0] != traces.shape[2]:
        raise ValueError(f"{name}: the traces have {traces.shape[2]} samples but the "
                         f"time axis has {t.shape[0]}")
    return traces, as_float64(t)


def trace_block(traces, V, Ca):
    """The batch as one (N, 2, L) array of a real dtype, not yet converted:
    `traces` (N, 2, L) or one set (2, L), else V and Ca (N, L) stacked.
    V only: `traces` (N, 1, L), or V (N, L) without Ca, gives (N, 1, L)."""
    if traces is None and V is not None and Ca is None:
        V = real_array(V, "V")
        check_ndim(V, 2, "V", "shape (N, L)")
        check_length(V.shape[1], "V")
        return V[:, np.newaxis, :]
    if traces_given(traces, V, Ca):
        arr = real_array(traces, "traces")
        if arr.ndim == 2 and arr.shape[0] == 2:
            return arr[np.newaxis]  # one parameter set
        if arr.ndim != 3 or arr.shape[1] not in (1, 2):
            raise ValueError(f"traces: expected shape (N, 2, L) or (2, L), got {arr.shape} "
                             "(V only: (N, 1, L))")
        return arr
    V = real_array(V, "V")
    Ca = real_array(Ca, "Ca")
    check_pair(V, Ca)
    check_length(V.shape[1], "V")
    return np.stack((V, Ca), axis=1)


def batch_arguments(traces, V, Ca, t, mask, workers, *, t0=None, check_time=True,
                    stacklevel=2):
    """What an evaluation passes to C, checked in one place.

    Returns
    -------
    block : numpy.ndarray, (N, 2, L) or (N, 1, L) C-contiguous float64
    t : numpy.ndarray, (L,) float64, shifted by t0 and checked unless check_time is False
    skip : numpy.ndarray, (N,) uint8 of 0 and 1
    workers : int

    stacklevel counts as for time_axis, from the caller of this function.
    """
    block = trace_block(traces, V, Ca)
    if t is None:
        raise TypeError("t (the time axis) is required")
    count, length = block.shape[0], block.shape[2]
    check_length(length, "traces")
    t = time_axis(t, length, "t", t0=t0, check=check_time, stacklevel=stacklevel + 1)
    if count > INT64_MAX:
        raise ValueError(f"{count} parameter sets do not fit a 64-bit count")
    skip = None if mask is None else skip_bytes(mask, count)
    check_samples(length, count, skip)
    if skip is None:
        skip = np.zeros(count, dtype=np.uint8)
    workers = int32(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers: must be at least 1, got {workers}")
    return as_float64(block), t, skip, workers

# Skip masks: the bytes 0 and 1 that the library expects.
#
# The library skips a set only where the mask byte is exactly 1, so every
# other byte would be evaluated silently: a bool whose True is stored as 2
# (from a view or a foreign writer), or an integer 2, must never reach it.


def check_mask_layout(arr, count, name="mask"):
    """Refuses a mask (numpy or dask) whose dtype is not bool or integer, or
    whose shape is not (count,); its values are skip_bytes' to check."""
    if arr.dtype.kind not in "biu":
        raise TypeError(f"{name}: dtype {arr.dtype} is not bool or integer")
    check_ndim(arr, 1, name, f"a 1-D array of {count} entries")
    if arr.shape[0] != count:
        raise ValueError(f"{name}: has {arr.shape[0]} entries for {count} parameter sets")


def skip_bytes(m, count, name="mask"):
    """A skip mask of `count` entries as C-contiguous uint8 holding 0 or 1.

    Parameters
    ----------
    m : array_like
        bool (True skips, whatever non-zero byte stores it), or integers
        that are all 0 or 1; a list of either works too.
    count : int
        Number of parameter sets.
    name : str
        How messages name the mask.

    Returns
    -------
    numpy.ndarray
        uint8, no copy when `m` already is contiguous 0/1 bytes.

    Raises
    ------
    TypeError
        For another dtype.
    ValueError
        For another shape or length, or a value other than 0 and 1 (the
        first one is named with its index).
    """
    arr = m if isinstance(m, np.ndarray) else np.asarray(m)
    check_mask_layout(arr, count, name)
    if arr.dtype == np.bool_:
        stored = arr.view(np.uint8)
        if (stored > 1).any():
            return (stored != 0).view(np.uint8)
        return np.ascontiguousarray(stored)
    bad = np.flatnonzero((arr != 0) & (arr != 1))
    if bad.size:
        index = int(bad[0])
        raise ValueError(f"{name}: value {arr[index]} at index {index} is not 0 or 1 "
                         "(1 skips the set)")
    return np.ascontiguousarray(arr, dtype=np.uint8)


# The time axis, checked as the library itself never does.
#
# The library reads `t` as given: a decreasing axis gives negative durations,
# a NaN passes, and since its peak windows are fractions of the largest time
# value, an axis in absolute time (1000 to 2000 ms) gives windows that hold
# the whole trace.  The checks below refuse the first two and warn of the third.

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
    return double(t0, "t0")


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


def time_axis(t, length=None, name="t", *, t0=None, check=True, hint=API_HINT, stacklevel=2):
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
    t = real_array(t, name)
    check_ndim(t, 1, name, "a 1-D time axis")
    if length is not None and t.shape[0] != length:
        raise ValueError(f"{name} has {t.shape[0]} samples but the traces have {length}")
    return shifted_time_axis(as_float64(t), name, t0=t0, check=check, hint=hint,
                               stacklevel=stacklevel + 1)


def shifted_time_axis(t, name="t", *, t0=None, check=True, hint=API_HINT, warn=True,
                        stacklevel=2):
    """`time_axis` without its conversion, for an axis that already is a 1-D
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
