"""Reading one term out of a cost matrix or a table, and the checks every
range and target shares."""
import math

import numpy as np

from .._internal import checks
from ..terms import TERM_NAMES

_TERM_INDEX = {name: slot for slot, name in enumerate(TERM_NAMES)}


def term_slot(name):
    """Column of the term `name` in a cost row.

    Returns
    -------
    int
        Its slot, 0 to 59.

    Raises
    ------
    ValueError
        For a name that is not in TERM_NAMES.
    """
    try:
        return _TERM_INDEX[name]
    except KeyError:
        raise ValueError(f"unknown cost term {name!r} "
                         "(`cost-terms terms` lists the names)") from None


def real_number(value, what):
    value = checks.double(value, what)
    if math.isnan(value):
        raise ValueError(f"{what} is not a number")
    return value


def term_bounds(term, low, high):
    term_slot(term)
    low, high = real_number(low, f"{term}: low"), real_number(high, f"{term}: high")
    if low > high:
        raise ValueError(f"{term}: low {low:g} is above high {high:g}")
    return low, high


def masked(mask, count):
    """The sets that `mask` marks with 1.

    Returns
    -------
    ndarray of bool, shape (count,)
        True where the mask is 1 (a bool True counts as 1).
    """
    arr = np.asarray(mask)
    if arr.shape != (count,):
        raise ValueError(f"mask: expected {count} entries, got shape {arr.shape}")
    return arr == 1


def term_column(R, name):
    """The values of one term across parameter sets.

    Parameters
    ----------
    R : ndarray (N, TERMS_PER_SET), or (N, TERMS_PER_TRACE) of V terms, or a table
        with term-named columns
    name : str

    Returns
    -------
    ndarray of float64, shape (N,)
    """
    if isinstance(R, (list, tuple)):
        R = np.asarray(R, dtype=np.float64)
    if isinstance(R, np.ndarray):
        v_only = R.ndim == 2 and R.shape[1] == len(TERM_NAMES) // 2
        if R.ndim != 2 or (R.shape[1] != len(TERM_NAMES) and not v_only):
            raise ValueError(f"cost matrix: expected shape (N, {len(TERM_NAMES)}), "
                             f"got {R.shape} (V only: (N, {len(TERM_NAMES) // 2}))")
        slot = term_slot(name)
        if slot >= R.shape[1]:
            raise ValueError(f"cost matrix: {name} is not among the V terms of a V-only "
                             "matrix")
        return np.asarray(R[:, slot], dtype=np.float64)
    term_slot(name)
    try:
        column = R[name]
    except KeyError:
        raise ValueError(f"cost table: no column {name!r}") from None
    return np.asarray(column, dtype=np.float64)


def finite_sets(R):
    """The sets whose every term is finite (for a table: every term column).

    Returns
    -------
    ndarray of bool, shape (N,)
    """
    if isinstance(R, (list, tuple, np.ndarray)):
        term_column(R, TERM_NAMES[0])  # checks the shape
        return np.isfinite(np.asarray(R, dtype=np.float64)).all(axis=1)
    names = [name for name in TERM_NAMES if name in R]
    if not names:
        raise ValueError("cost table: no column named after a cost term")
    finite = np.isfinite(term_column(R, names[0]))
    for name in names[1:]:
        finite &= np.isfinite(term_column(R, name))
    return finite
