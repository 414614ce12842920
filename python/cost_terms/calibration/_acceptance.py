"""Acceptance: inclusive ranges of terms, and the sets that pass all of them."""
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from ._term_columns import finite_sets, masked, term_bounds, term_column

@dataclass(frozen=True)
class Range:
    """An inclusive acceptance range ``low <= term <= high``.

    NaN is in no range; +inf and -inf are only in ranges that reach them.

    Parameters
    ----------
    term : str
        A name from :data:`cost_terms.TERM_NAMES`.
    low, high : float
        Bounds, ``low <= high``; infinite bounds leave a side open.
    unit : str, optional
        Shown when the range is printed.

    Examples
    --------
    >>> r = Range("V_APD90", 320, 400, "ms")
    >>> str(r)
    'V_APD90 in [320, 400] ms'
    >>> r.contains(np.array([319.0, 320.0, 400.0, np.nan])).tolist()
    [False, True, True, False]
    """

    term: str
    low: float
    high: float
    unit: str = ""

    def __post_init__(self):
        low, high = term_bounds(self.term, self.low, self.high)
        object.__setattr__(self, "low", low)
        object.__setattr__(self, "high", high)

    def contains(self, values):
        values = np.asarray(values, dtype=np.float64)
        return (values >= self.low) & (values <= self.high)

    def __str__(self):
        unit = f" {self.unit}" if self.unit else ""
        return f"{self.term} in [{self.low:g}, {self.high:g}]{unit}"


def accepted(R, ranges, mask=None):
    """The sets that pass: not masked (mask == 1), every term finite, inside every range.

    Returns
    -------
    ndarray of bool, shape (N,)

    Examples
    --------
    >>> R = np.zeros((3, len(TERM_NAMES))); R[:, term_slot("V_peak")] = [40.0, 60.0, 40.0]
    >>> R[2, term_slot("Ca_APD90")] = np.inf
    >>> accepted(R, [Range("V_peak", 35, 50)]).tolist()
    [True, False, False]
    """
    return acceptance(R, ranges, mask).accepted


class Acceptance(NamedTuple):
    """What `accepted` is made of."""

    finite: np.ndarray      # (N,) bool: every term finite
    passes: list            # one (N,) bool per range, in order
    accepted: np.ndarray    # (N,) bool: not masked, finite, inside every range


def acceptance(R, ranges, mask=None):
    """`accepted` with what it is made of, each column read once.

    Returns
    -------
    Acceptance (finite, passes, accepted)

    Examples
    --------
    >>> R = np.zeros((2, len(TERM_NAMES))); R[:, term_slot("V_peak")] = [40.0, 60.0]
    >>> [p.tolist() for p in acceptance(R, [Range("V_peak", 35, 50)]).passes]
    [[True, False]]
    """
    ranges = list(ranges)
    if not ranges:
        raise ValueError("no range given")
    finite = finite_sets(R)
    passes = [r.contains(term_column(R, r.term)) for r in ranges]
    keep = finite.copy()
    for inside in passes:
        keep &= inside
    if mask is not None:
        keep &= ~masked(mask, keep.shape[0])
    return Acceptance(finite, passes, keep)
