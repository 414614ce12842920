"""Skip masks as the bytes 0 and 1 that the library expects.

The library skips a set only where the mask byte is exactly 1, so every
other byte would be evaluated silently: a bool whose True is stored as 2
(from a view or a foreign writer), or an integer 2, must never reach it.
"""
import numpy as np

from . import _checks


def check_layout(arr, count, name="mask"):
    """Refuses a mask (numpy or dask) whose dtype is not bool or integer, or
    whose shape is not (count,); its values are skip_bytes' to check."""
    if arr.dtype.kind not in "biu":
        raise TypeError(f"{name}: dtype {arr.dtype} is not bool or integer")
    _checks.check_ndim(arr, 1, name, f"a 1-D array of {count} entries")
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
    check_layout(arr, count, name)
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
