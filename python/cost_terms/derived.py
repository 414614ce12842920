"""Quantities derived from the cost terms, kept apart from the cost terms."""
import numpy as np

from ._internal import checks
from .terms import TERM_NAMES, TERMS_PER_TRACE

_PEAK_INDEX = TERM_NAMES.index("V_peak_index")


def peak_times(R, t) -> np.ndarray:
    """Times of the peaks of V and Ca, from their peak indices and the time axis.

    Parameters
    ----------
    R : array_like, shape (N, TERMS_PER_SET) or (TERMS_PER_SET,)
        Cost terms as `evaluate` returns them.
    t : array_like, shape (L,)
        The time axis the traces were sampled on.

    Returns
    -------
    ndarray, shape (N, 2) or (2,)
        ``t[V_peak_index]`` and ``t[Ca_peak_index]`` of each row; NaN for a
        row whose index is not a sample of t (the +inf of a skipped set).
    """
    rows = np.asarray(R, dtype=np.float64)
    t = checks.trace(t, "t")
    single = rows.ndim == 1
    rows = np.atleast_2d(rows)
    if rows.ndim != 2 or rows.shape[1] != len(TERM_NAMES):
        raise ValueError(f"R: expected shape (N, {len(TERM_NAMES)}), got {np.shape(R)}")
    index = rows[:, [_PEAK_INDEX, TERMS_PER_TRACE + _PEAK_INDEX]]
    valid = np.isfinite(index) & (index >= 0) & (index < t.shape[0])
    out = np.full(index.shape, np.nan)
    out[valid] = t[index[valid].astype(np.int64)]
    return out[0] if single else out
