"""Acceptance ranges and weighted objectives over named cost terms.

A cost matrix ``R`` holds one row of terms per parameter set, in the order
of :data:`cost_terms.TERM_NAMES` (an ndarray of shape (N, TERMS_PER_SET)), or is a table
whose columns carry the term names (a pandas DataFrame, or a dict of arrays).

Range and accepted() select sets; Target and Objective score them;
read_targets() reads targets (mean and sd, or ranges) from a CSV file;
CorrelatedObjective weighs terms that move together by their covariance;
fit_warnings() says what a finished fit must warn about.

Examples
--------
Score three parameter sets against an APD90 of 360 ms (give or take 10 ms)
and a peak between 35 and 50 mV (scaled by 5 mV outside it):

>>> import numpy as np
>>> from cost_terms import TERM_NAMES
>>> from cost_terms.calibration import Objective, Target
>>> R = np.zeros((3, len(TERM_NAMES)))
>>> R[:, TERM_NAMES.index("V_APD90")] = [360.0, 380.0, 350.0]
>>> R[:, TERM_NAMES.index("V_peak")] = [40.0, 40.0, 55.0]
>>> objective = Objective([Target.near("V_APD90", 360.0, scale=10.0),
...                        Target.within("V_peak", 35.0, 50.0, scale=5.0)])
>>> objective(R, mask=[0, 0, 1]).tolist()
[0.0, 4.0, inf]

The third set is masked, so it costs infinity whatever its terms say.
"""
import math
from dataclasses import dataclass

import numpy as np

from ._internal import checks
from .terms import TERM_NAMES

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


def _real(value, what):
    value = checks.double(value, what)
    if math.isnan(value):
        raise ValueError(f"{what} is not a number")
    return value


def _bounds(term, low, high):
    term_slot(term)
    low, high = _real(low, f"{term}: low"), _real(high, f"{term}: high")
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
        low, high = _bounds(self.term, self.low, self.high)
        object.__setattr__(self, "low", low)
        object.__setattr__(self, "high", high)

    def contains(self, values):
        values = np.asarray(values, dtype=np.float64)
        return (values >= self.low) & (values <= self.high)

    def __str__(self):
        unit = f" {self.unit}" if self.unit else ""
        return f"{self.term} in [{self.low:g}, {self.high:g}]{unit}"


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
    return _acceptance(R, ranges, mask)[2]


def _acceptance(R, ranges, mask=None):
    """`accepted` with what it is made of: (finite_sets(R), each range's
    sets in order, the accepted sets), each column read once."""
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
    return finite, passes, keep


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
        low, high = _bounds(self.term, self.low, self.high)
        scale = _real(self.scale, f"{self.term}: scale")
        weight = _real(self.weight, f"{self.term}: weight")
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
            low, high = _bounds(term, low, high)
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


def read_ranges(path):
    """The acceptance ranges of a ranges file (term,low,high,...), as
    `cost-terms targets` writes it: a list of Range for `accepted`."""
    from .targets import read_ranges as read
    return read(path)


def objective_from_ranges(path, terms=None):
    """An Objective scoring each term of a ranges file against its mean,
    scaled by its sd (rows with sd 0 are left out); see targets.objective."""
    from .targets import objective
    return objective(path, terms)


# Targets from a file -----------------------------------------------------

TARGET_COLUMNS = ("term", "mean", "sd", "low", "high", "weight")


def _target_row(path, number, fields):
    """One Target from a row of read_targets' file, or None for a row of one
    value (no spread: a sd of 0 or NaN, and low = high)."""
    where = f"{path} line {number}"
    values = {}
    for name in TARGET_COLUMNS[1:]:
        text = fields.get(name, "").strip()
        if text:
            try:
                values[name] = float(text)
            except ValueError:
                raise ValueError(f"{where}: {name} {text!r} is not a number") from None
    term, weight = fields["term"].strip(), values.get("weight", 1.0)
    has_mean, has_range = {"mean", "sd"} <= set(values), {"low", "high"} <= set(values)
    try:
        term_slot(term)
        if has_mean and (values["sd"] < 0 or math.isinf(values["sd"])):
            raise ValueError(f"{term}: sd must be positive and finite, got {values['sd']:g}")
        # A ranges file of one recorded value gives sd NaN (or 0) and
        # low = high: such a row has no spread to weight by.
        spread_sd = has_mean and math.isfinite(values["sd"]) and values["sd"] > 0
        if has_mean and spread_sd:
            return Target.near(term, values["mean"], values["sd"], weight)
        if has_range and values["low"] != values["high"]:
            return Target.within(term, values["low"], values["high"], weight=weight)
        if has_mean or has_range:
            return None
    except ValueError as exc:
        raise ValueError(f"{where}: {exc}") from None
    raise ValueError(f"{where}: {term or 'the term'} needs mean and sd, or low and high")


def read_targets(path):
    """Targets from a CSV with a header naming its columns.

    The column ``term`` names a cost term; each row gives either ``mean`` and
    ``sd`` (a target value whose distance is counted in standard deviations)
    or ``low`` and ``high`` (a range of zero cost, its width the scale
    outside it); where a row has all four, mean and sd are used.  A
    ``weight`` column is optional (1 by default); other columns are ignored,
    so the ranges files of ``cost-terms targets`` (term,low,high,mean,sd,n)
    are read as they are.  A term may appear once.  A row without spread
    (sd NaN or 0 and low = high, as one recorded value gives) is left out
    with a warning that names it.

    Examples
    --------
    ``term,mean,sd`` / ``V_APD90,360,12`` gives ``Target.near("V_APD90", 360, 12)``;
    ``term,low,high`` / ``V_peak,35,50`` gives ``Target.within("V_peak", 35, 50)``.

    Returns
    -------
    list of Target, in file order

    Raises
    ------
    ValueError
        Naming the file and line: a missing column, an unknown term, a field
        that is not a number, a term given twice, a bad range or sd.
    """
    import csv

    targets, seen = [], {}
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(f)
        header = next((row for row in reader if any(x.strip() for x in row)), None)
        if header is None:
            raise ValueError(f"{path}: empty; expected a header such as term,mean,sd "
                             "or term,low,high")
        header = [name.strip() for name in header]
        if "term" not in header or not ({"mean", "sd"} <= set(header)
                                        or {"low", "high"} <= set(header)):
            raise ValueError(f"{path}: the header {','.join(header)} lacks term with "
                             "mean,sd or low,high")
        for number, row in enumerate(reader, start=2):
            if not any(x.strip() for x in row):
                continue
            if len(row) != len(header):
                raise ValueError(f"{path} line {number}: {len(row)} fields, expected "
                                 f"{len(header)}")
            target = _target_row(path, number, dict(zip(header, row)))
            if target is None:
                import warnings
                warnings.warn(f"{path} line {number}: {row[header.index('term')].strip()} "
                              "has no spread (sd NaN or 0, low = high); left out",
                              stacklevel=2)
                continue
            if target.term in seen:
                raise ValueError(f"{path} line {number}: {target.term} is already "
                                 f"targeted on line {seen[target.term]}")
            seen[target.term] = number
            targets.append(target)
    if not targets:
        raise ValueError(f"{path}: no target with a spread after the header")
    return targets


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


# What a fit should say about itself ------------------------------------------

# A residual whose chance under the targets' spread is below this is "far above" it.
RESIDUAL_P = 1e-3
AT_BOUND = 1e-3            # share of a bound interval that counts as on the bound


def fit_warnings(names, values, bounds, cost, terms, converged=True, reason=""):
    """The warnings a finished fit must print, as sentences.

    names : parameter names; values : their fitted values; bounds : one
    (low, high) pair per parameter, in the units of values; cost : the sum
    of squared distances at the fit (in units of the targets' spread);
    terms : how many distances it sums; converged, reason : the search's verdict.

    A parameter at a bound, a residual far above what the targets' spread
    allows (chi-squared with terms - parameters degrees of freedom, chance
    below RESIDUAL_P), and a search that did not converge each give one.
    """
    from scipy.stats import chi2

    said = []
    if not converged:
        said.append(f"the search did not converge ({reason}); the scalings below are where "
                    "it stopped, not a fit")
    for name, value, (low, high) in zip(names, values, bounds):
        margin = AT_BOUND * (high - low)
        for side, bound in (("lower", low), ("upper", high)):
            if abs(value - bound) <= margin:
                said.append(f"{name} ends at its {side} bound ({bound:g}): the data push it "
                            "further, so it is not determined (or the model does not fit)")
    dof = max(terms - len(names), 1)
    if not np.isfinite(cost) or chi2.sf(cost, dof) < RESIDUAL_P:
        said.append(f"the residual is far above the targets' spread: cost {cost:.4g} over "
                    f"{terms} terms, where a model that fits would give about {dof} "
                    f"± {np.sqrt(2 * dof):.2g}; the model does not reproduce the data, and "
                    "the scalings absorb the difference (their uncertainties do not cover it)")
    return said
