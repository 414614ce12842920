"""Objectives: one cost per parameter set, from targets on its terms."""
import math
from dataclasses import dataclass

import numpy as np

from ._term_columns import masked, real_number, term_bounds, term_column, term_slot
from ..terms import TERM_NAMES

@dataclass(frozen=True)
class Target:
    """What one term should be: a value (``low == high``) or a range.

    The scaled distance of a value x is 0 inside [low, high],
    ``(x - low) / scale`` below it and ``(x - high) / scale`` above it; the
    target contributes ``weight * distance**2`` to the cost.

    Parameters
    ----------
    term : str
        A name from :data:`cost_terms.TERM_NAMES`.
    low, high : float
        The range of zero cost, ``low <= high``; infinite bounds leave a side open.
    scale : float
        Positive and finite: the distance outside the range that costs ``weight``.
    weight : float, optional
        Non-negative and finite, 1 by default.

    Examples
    --------
    >>> Target.near("V_APD90", 360.0, scale=10.0).distance(np.array([340.0, 365.0])).tolist()
    [-2.0, 0.5]
    >>> Target.within("V_peak", 35.0, 50.0).distance(np.array([20.0, 40.0, 80.0])).tolist()
    [-1.0, 0.0, 2.0]
    """

    term: str
    low: float
    high: float
    scale: float
    weight: float = 1.0

    def __post_init__(self):
        low, high = term_bounds(self.term, self.low, self.high)
        scale = real_number(self.scale, f"{self.term}: scale")
        weight = real_number(self.weight, f"{self.term}: weight")
        if not 0.0 < scale < math.inf:
            raise ValueError(f"{self.term}: scale must be positive and finite, got {scale:g}")
        if not 0.0 <= weight < math.inf:
            raise ValueError(f"{self.term}: weight must be non-negative and finite, "
                             f"got {weight:g}")
        for field, value in (("low", low), ("high", high), ("scale", scale),
                             ("weight", weight)):
            object.__setattr__(self, field, value)

    @classmethod
    def near(cls, term, value, scale, weight=1.0):
        """A target value; the cost is ``weight * ((x - value) / scale)**2``."""
        return cls(term, value, value, scale, weight)

    @classmethod
    def within(cls, term, low, high, scale=None, weight=1.0):
        """A range of zero cost; `scale` defaults to its width ``high - low``."""
        if scale is None:
            low, high = term_bounds(term, low, high)
            scale = high - low
            if not 0.0 < scale < math.inf:
                raise ValueError(f"{term}: give a scale for the range [{low:g}, {high:g}]")
        return cls(term, low, high, scale, weight)

    def distance(self, values):
        """Signed scaled distance of each value from the range; NaN stays NaN."""
        x = np.asarray(values, dtype=np.float64)
        with np.errstate(invalid="ignore"):  # inf - inf where x sits on an infinite bound
            below = np.where(x < self.low, (x - self.low) / self.scale, 0.0)
            above = np.where(x > self.high, (x - self.high) / self.scale, 0.0)
        return np.where(np.isnan(x), np.nan, below + above)


class Objective:
    """A weighted least-squares objective: one cost per parameter set.

    ``cost = w_1 d_1**2 + w_2 d_2**2 + ...`` summed from the first target to the
    last, with ``d_k`` the scaled distance of the set's term from target k.
    A masked set (mask == 1) and a set whose targeted terms are not all finite
    cost +inf.

    Parameters
    ----------
    targets : iterable of Target
        At least one; a term may be targeted more than once.

    Examples
    --------
    >>> R = np.zeros((2, len(TERM_NAMES))); R[:, term_slot("V_APD90")] = [330.0, np.nan]
    >>> Objective([Target.near("V_APD90", 360.0, scale=10.0, weight=0.5)])(R).tolist()
    [4.5, inf]
    """

    def __init__(self, targets):
        self.targets = tuple(targets)
        if not self.targets:
            raise ValueError("an objective needs at least one target")
        for target in self.targets:
            if not isinstance(target, Target):
                raise TypeError(f"expected Target objects, got {type(target).__name__}")

    @classmethod
    def matching(cls, reference, terms, relative):
        """Targets at a reference set's values, each scaled by ``relative * |value|``.

        Parameters
        ----------
        reference : array_like (TERMS_PER_SET,)
            The cost terms of the reference set, in the order of TERM_NAMES.
        terms : iterable of str
            The terms to match; those whose reference value is zero or not
            finite are left out, since a relative scale cannot be formed.
        relative : float
            Relative tolerance, e.g. 0.01 for 1 %.

        Examples
        --------
        >>> ref = np.zeros(len(TERM_NAMES)); ref[term_slot("V_APD90")] = 360.0
        >>> Objective.matching(ref, ["V_APD90", "V_peak"], 0.01).targets
        (Target(term='V_APD90', low=360.0, high=360.0, scale=3.6, weight=1.0),)
        """
        reference = np.asarray(reference, dtype=np.float64)
        if reference.shape != (len(TERM_NAMES),):
            raise ValueError(f"reference: expected {len(TERM_NAMES)} cost terms, "
                             f"got shape {reference.shape}")
        targets = []
        for name in terms:
            value = float(reference[term_slot(name)])
            if math.isfinite(value) and value != 0.0:
                targets.append(Target.near(name, value, relative * abs(value)))
        return cls(targets)

    @property
    def terms(self):
        return [target.term for target in self.targets]

    def distances(self, R):
        """(N, k) signed scaled distances of each set from each of the k targets."""
        return np.stack([t.distance(term_column(R, t.term)) for t in self.targets], axis=1)

    def __call__(self, R, mask=None):
        cost = None
        finite = None
        for target in self.targets:
            x = term_column(R, target.term)
            d = target.distance(x)
            with np.errstate(invalid="ignore"):  # 0 * inf: such a set costs inf below
                part = target.weight * (d * d)
            cost = part if cost is None else cost + part
            finite = np.isfinite(x) if finite is None else finite & np.isfinite(x)
        cost = np.where(finite, cost, np.inf)
        if mask is not None:
            cost[masked(mask, cost.shape[0])] = np.inf
        return cost


# Correlated terms --------------------------------------------------------

class CorrelatedObjective:
    """Generalised least squares over terms that move together.

    ``cost = r^T C^-1 r`` with ``r = x - mean`` over the chosen terms and C
    their covariance; the distances are the whitened residuals ``L^-1 r``
    (C = L L^T), so that their sum of squares is the cost and each counts
    one independent standard deviation.  Seventeen APDs of one trace that
    share one error count as about one term, not seventeen.

    Parameters
    ----------
    terms : list of k str
    mean : array_like (k,)
    covariance : array_like (k, k), symmetric positive definite

    Examples
    --------
    Two terms that always err together count once:

    >>> obj = CorrelatedObjective(["V_APD80", "V_APD90"], [300.0, 360.0],
    ...                           [[100.0, 99.0], [99.0, 100.0]])
    >>> R = np.zeros((2, len(TERM_NAMES)))
    >>> R[:, [term_slot("V_APD80"), term_slot("V_APD90")]] = [[310.0, 370.0], [310.0, 350.0]]
    >>> np.round(obj(R), 3).tolist()
    [1.005, 200.0]
    """

    def __init__(self, terms, mean, covariance):
        self._terms = list(terms)
        for name in self._terms:
            term_slot(name)
        k = len(self._terms)
        if k == 0:
            raise ValueError("an objective needs at least one term")
        self.mean = np.asarray(mean, dtype=np.float64)
        self.covariance = np.asarray(covariance, dtype=np.float64)
        if self.mean.shape != (k,) or self.covariance.shape != (k, k):
            raise ValueError(f"{k} terms need a mean of shape ({k},) and a covariance of "
                             f"({k}, {k}); got {self.mean.shape} and {self.covariance.shape}")
        if not (np.isfinite(self.mean).all() and np.isfinite(self.covariance).all()):
            raise ValueError("the mean and the covariance must be finite")
        try:
            self._chol = np.linalg.cholesky(self.covariance)
        except np.linalg.LinAlgError:
            raise ValueError("the covariance is not positive definite; choose fewer terms "
                             "or shrink it (from_replicates does)") from None

    @classmethod
    def from_replicates(cls, R, terms, of_mean=True):
        """Mean and covariance of the terms over repeated beats or cells.

        The covariance is the Ledoit-Wolf shrinkage estimate (scikit-learn),
        which stays positive definite with fewer replicates than terms.
        With `of_mean` (default) it is divided by the number of replicates:
        the target is their mean, known that much better than one beat.

        R : (K, 60) cost rows of the K replicates, or a table; rows with a
        non-finite chosen term are left out.
        """
        from sklearn.covariance import LedoitWolf

        terms = list(terms)
        X = np.stack([term_column(R, name) for name in terms], axis=1)
        X = X[np.isfinite(X).all(axis=1)]
        if X.shape[0] < 2:
            raise ValueError(f"{X.shape[0]} replicate(s) with finite terms; need at least 2")
        # Terms differ in unit and size by orders of magnitude: shrink the
        # correlation, then scale back.
        sd = X.std(axis=0, ddof=1)
        if (sd == 0).any():
            raise ValueError(f"{terms[int(np.argmax(sd == 0))]} is the same in every "
                             "replicate, so it has no spread to weight it by")
        shrunk = LedoitWolf().fit((X - X.mean(axis=0)) / sd).covariance_
        covariance = shrunk * np.outer(sd, sd)
        if of_mean:
            covariance = covariance / X.shape[0]
        return cls(terms, X.mean(axis=0), covariance)

    @property
    def terms(self):
        return list(self._terms)

    @property
    def spread(self):
        """(k,) standard deviation of each term."""
        return np.sqrt(np.diag(self.covariance))

    def scaled(self, factor):
        """The same objective with the covariance multiplied by `factor`."""
        return CorrelatedObjective(self._terms, self.mean, self.covariance * factor)

    def standardized(self, R):
        """(N, k) residual of each term in units of its own spread (not whitened)."""
        x = np.stack([term_column(R, name) for name in self._terms], axis=1)
        return (x - self.mean) / self.spread

    def distances(self, R):
        """(N, k) whitened residuals; a non-finite term makes its row non-finite."""
        x = np.stack([term_column(R, name) for name in self._terms], axis=1)
        r = x - self.mean
        bad = ~np.isfinite(r).all(axis=1)
        r[bad] = 0.0
        from scipy.linalg import solve_triangular
        d = solve_triangular(self._chol, r.T, lower=True).T
        d[bad] = np.inf
        return d

    def __call__(self, R, mask=None):
        d = self.distances(R)
        cost = np.where(np.isfinite(d).all(axis=1), (d * d).sum(axis=1), np.inf)
        if mask is not None:
            cost[masked(mask, cost.shape[0])] = np.inf
        return cost
