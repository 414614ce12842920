"""Argument checks and conversions shared by the wrappers and the batch.

C validates nothing, so everything it would misread is refused here: arrays
are made C-contiguous float64 (a copy only when they are not already), and
counts must fit the C integer types they are passed as.
"""
import operator

import numpy as np

INT32_MAX = 2**31 - 1
INT32_MIN = -2**31
INT64_MAX = 2**63 - 1

_REAL_KINDS = "iuf"


def check_real_dtype(arr, name):
    """TypeError unless arr (numpy or dask) has a real dtype."""
    if arr.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name}: dtype {arr.dtype} is not a real number type "
                        "(integers and floats are accepted)")


def real_array(x, name):
    """x as an ndarray of a real dtype (not yet converted), else TypeError."""
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    check_real_dtype(arr, name)
    return arr


def as_float64(arr):
    """C-contiguous float64; no copy when arr already is one."""
    return np.ascontiguousarray(arr, dtype=np.float64)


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
        raise TypeError("give traces of shape (N, 2, L), or both V and Ca of shape (N, L)")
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

