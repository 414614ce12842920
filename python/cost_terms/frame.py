"""Result rows as a pandas DataFrame, one column per cost term."""
from typing import Optional, Sequence

import numpy as np

from ._internal import checks
from .terms import TERM_NAMES

FAILED_CHOICES = ("inf", "nan")


def failed_rows(R: np.ndarray, mask: Optional[np.ndarray] = None) -> np.ndarray:
    """Rows of sets that were not evaluated: masked, or every term +inf.

    Parameters
    ----------
    R : ndarray, shape (N, TERMS_PER_SET)
    mask : array_like of bool or integers 0 and 1, shape (N,), optional
        1 (or True) marks a set the batch skipped.

    Returns
    -------
    ndarray of bool, shape (N,)
    """
    return _failed(R, mask, checked=False)


def _failed(R, mask, checked):
    # checked: mask already is skip_bytes' result (to_dataframe made it for
    # its column), so scanning it again would find nothing new.
    failed = np.isposinf(R).all(axis=1)
    if mask is not None:
        skip = mask if checked else checks.skip_bytes(mask, R.shape[0])
        failed |= skip == 1
    return failed


def to_dataframe(R, mask=None, index: Optional[Sequence] = None,
                 failed: str = "inf") -> "pandas.DataFrame":  # noqa: F821
    """DataFrame of an (N, TERMS_PER_SET) result, or of one (TERMS_PER_SET,) row.

    Parameters
    ----------
    R : array_like, shape (N, TERMS_PER_SET) or (TERMS_PER_SET,)
        Rows of cost terms, as `evaluate` returns them.
    mask : array_like of bool or integers 0 and 1, shape (N,), optional
        The skip mask the batch ran with; added as a uint8 column "mask"
        before the terms.
    index : sequence, optional
        Labels of the parameter sets, e.g. their numbers in a larger
        population; by default 0 .. N-1. The index is named "set".
    failed : {"inf", "nan"}
        How rows of sets that were not evaluated (masked, or all +inf) are
        given: "inf" keeps the library's +inf, "nan" puts NaN in so that
        ``describe()``, means and quantiles skip them.

    Returns
    -------
    pandas.DataFrame
        Columns ["mask"] (when a mask is given) followed by TERM_NAMES,
        float64 terms bit for bit as in R (apart from failed="nan").

    Raises
    ------
    ImportError
        Without pandas.
    ValueError
        For a wrong shape, a mask or index of another length, or an unknown
        `failed`.
    """
    try:
        import pandas as pd
    except ImportError as exc:
        raise ImportError("to_dataframe needs pandas, which is not installed "
                          "(Debian: apt-get install python3-pandas)") from exc
    if failed not in FAILED_CHOICES:
        raise ValueError(f"failed: expected one of {FAILED_CHOICES}, got {failed!r}")
    rows = np.asarray(R)
    if rows.ndim == 1:
        rows = rows[np.newaxis, :]
    if rows.ndim != 2 or rows.shape[1] != len(TERM_NAMES):
        raise ValueError(f"R: expected shape (N, {len(TERM_NAMES)}), got {np.shape(R)}")
    count = rows.shape[0]
    if mask is not None:
        mask = checks.skip_bytes(mask, count)
    labels = pd.RangeIndex(count, name="set") if index is None else pd.Index(index, name="set")
    if len(labels) != count:
        raise ValueError(f"index: has {len(labels)} labels for {count} rows")
    frame = pd.DataFrame(rows, columns=TERM_NAMES, index=labels, copy=True)
    if failed == "nan":
        frame.loc[_failed(rows, mask, checked=True)] = np.nan
    if mask is not None:
        frame.insert(0, "mask", mask)
    return frame
