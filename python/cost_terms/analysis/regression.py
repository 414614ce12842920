"""Multivariable regression of log terms on log parameters over a population.

Each term y is fitted as ``log|y| = b0 + sum_j b_j log p_j`` by ordinary
least squares (statsmodels), so ``b_j`` is the term's elasticity: the
relative change of the term per relative change of parameter j (a doubling
of p_j multiplies |y| by ``2**b_j``).  The coefficients come with their
confidence intervals and each term with its R².

The design is checked on the rows each term is fitted on: parameters that
move together there (a rank below p, or a condition number above
CONDITION_LIMIT) have effects that no fit can tell apart, and least squares
would share them out arbitrarily with intervals that look exact.  Such a
design is refused, naming the parameters.
"""
import math
from dataclasses import dataclass

import numpy as np

from ..calibration import term_column
from ..terms import TERM_NAMES

LONG_COLUMNS = ("term", "parameter", "coefficient", "ci_low", "ci_high", "r2")
# Past 1/sqrt(eps) a coefficient of the centred, scaled design keeps fewer
# than half of its digits.
CONDITION_LIMIT = 1.0 / math.sqrt(np.finfo(np.float64).eps)


@dataclass
class Regression:
    """Coefficients of the log-log regression of every fitted term.

    terms : list of str, the fitted terms (rows of the arrays)
    parameters : list of str (columns)
    coefficient, ci_low, ci_high : ndarray (terms, parameters)
    intercept : ndarray (terms,)
    r2 : ndarray (terms,)
    sets : ndarray (terms,) of int, the sets each term was fitted on
    skipped : dict {term: reason} for the terms that could not be fitted
    level : float, the confidence level of the intervals
    condition : ndarray (terms,), the condition number of the centred, scaled
    log parameters on the sets each term was fitted on
    """

    terms: list
    parameters: list
    coefficient: np.ndarray
    ci_low: np.ndarray
    ci_high: np.ndarray
    intercept: np.ndarray
    r2: np.ndarray
    sets: np.ndarray
    skipped: dict
    level: float
    condition: np.ndarray

    def rows(self):
        """Long form: one (term, parameter, coefficient, ci_low, ci_high, r2)
        per term and parameter, terms in order."""
        for i, term in enumerate(self.terms):
            for j, name in enumerate(self.parameters):
                yield (term, name, float(self.coefficient[i, j]), float(self.ci_low[i, j]),
                       float(self.ci_high[i, j]), float(self.r2[i]))

    def dominant(self, term, count=1):
        """The `count` parameters with the largest absolute coefficient for `term`."""
        i = self.terms.index(term)
        order = np.argsort(-np.abs(self.coefficient[i]), kind="stable")
        return [self.parameters[j] for j in order[:count]]


def log_parameters(params, names):
    """Natural logs of positive, finite parameters; ValueError naming the first bad one."""
    params = np.asarray(params, dtype=np.float64)
    if params.ndim != 2 or params.shape[1] != len(names):
        raise ValueError(f"parameters: expected shape (N, {len(names)}), got {params.shape}")
    bad = ~(np.isfinite(params) & (params > 0))
    if bad.any():
        n, j = map(int, np.argwhere(bad)[0])
        raise ValueError(f"parameter {names[j]} of set {n} is {params[n, j]:g}; "
                         "a log regression needs positive, finite parameters")
    logs = np.log(params)
    # A constant column is the intercept again: its coefficient would be
    # an arbitrary share of it.
    flat = [name for name, column in zip(names, logs.T) if column.size and np.ptp(column) == 0]
    if flat:
        raise ValueError(f"parameter {flat[0]} is the same in every set, so no term's "
                         "change can be put down to it; leave it out")
    return logs


def design_condition(X):
    """(rank, condition number) of the columns of X centred and scaled to
    unit length, so that units and the intercept do not enter."""
    Z = X - X.mean(axis=0)
    norms = np.sqrt((Z * Z).sum(axis=0))
    if (norms == 0).any():
        return int((norms > 0).sum()), math.inf
    s = np.linalg.svd(Z / norms, compute_uv=False)
    rank = int((s > s[0] * max(Z.shape) * np.finfo(np.float64).eps).sum())
    return rank, (float(s[0] / s[-1]) if s[-1] > 0 else math.inf)


def degenerate_design(X, names):
    """Why the log parameters X of the fitted sets cannot be told apart, naming
    the parameters, or None when they can."""
    sets = f"the {X.shape[0]} sets fitted"
    flat = [name for name, column in zip(names, X.T) if np.ptp(column) == 0]
    if flat:
        return (f"parameter {flat[0]} is the same in all of {sets}, so no change of a "
                "term can be put down to it; leave it out or fit other sets")
    rank, condition = design_condition(X)
    if condition <= CONDITION_LIMIT:
        return None
    Z = X - X.mean(axis=0)
    direction = np.linalg.svd(Z / np.sqrt((Z * Z).sum(axis=0)))[2][-1]
    weight = np.abs(direction)
    involved = [name for name, w in zip(names, weight) if w > 0.1 * weight.max()]
    return (f"parameters {', '.join(involved)} move together on {sets} (rank {rank} of "
            f"{len(names)}, condition number {condition:.3g} > {CONDITION_LIMIT:.3g}), so "
            "their effects cannot be told apart; leave one of them out")


def log_term(values):
    """(log|values|, reason): the log of a term of one sign, or None with why not."""
    if not (np.all(values > 0) or np.all(values < 0)):
        return None, "takes both signs or zero"
    y = np.log(np.abs(values))
    if np.ptp(y) == 0.0:
        return None, "is the same in every set"
    return y, None


def regress(R, params, names, terms=None, subset=None, level=0.95):
    """Log-log regression of cost terms on parameters.

    Parameters
    ----------
    R : ndarray (N, 60), or a table with term-named columns
    params : array_like (N, p), positive
    names : list of p str
    terms : list of str, optional
        The terms to fit (default all 60); a term that takes both signs, is
        constant, or has fewer finite sets than p + 2 is skipped with its reason.
    subset : array_like (N,) of bool, optional
        Fit only these sets (e.g. the accepted ones).
    level : float
        Confidence level of the intervals.

    Returns
    -------
    Regression

    Examples
    --------
    >>> rng = np.random.default_rng(0)
    >>> p = np.exp(rng.uniform(-0.7, 0.7, (200, 2)))
    >>> R = np.ones((200, 60)); R[:, 0] = 3.0 * p[:, 0] ** 2 / p[:, 1]
    >>> fit = regress(R, p, ["a", "b"], terms=[TERM_NAMES[0]])
    >>> np.round(fit.coefficient, 6).tolist(), float(fit.r2[0])
    ([[2.0, -1.0]], 1.0)
    """
    import statsmodels.api as sm

    X = log_parameters(params, names)
    terms = list(TERM_NAMES if terms is None else terms)
    keep = np.ones(X.shape[0], bool) if subset is None else np.asarray(subset, bool)
    if keep.shape != (X.shape[0],):
        raise ValueError(f"subset: expected {X.shape[0]} entries, got shape {keep.shape}")
    if not 0.0 < level < 1.0:
        raise ValueError(f"level must lie in (0, 1), got {level:g}")
    if keep.sum() >= X.shape[1] + 2:
        reason = degenerate_design(X[keep], names)
        if reason is not None:
            raise ValueError(reason)
    design = sm.add_constant(X, has_constant="add")
    fitted, rows, skipped = [], [], {}
    for term in terms:
        values = term_column(R, term)
        if values.shape[0] != X.shape[0]:
            raise ValueError(f"{values.shape[0]} cost rows for {X.shape[0]} parameter rows")
        use = keep & np.isfinite(values)
        if use.sum() < X.shape[1] + 2:
            skipped[term] = f"has {int(use.sum())} finite sets, too few for {len(names)} parameters"
            continue
        y, reason = log_term(values[use])
        if y is None:
            skipped[term] = reason
            continue
        reason = degenerate_design(X[use], names)
        if reason is not None:
            skipped[term] = f"cannot be fitted: {reason}"
            continue
        ols = sm.OLS(y, design[use]).fit()
        ci = ols.conf_int(alpha=1.0 - level)
        fitted.append(term)
        rows.append((ols.params, ci[:, 0], ci[:, 1], ols.rsquared, int(use.sum()),
                     design_condition(X[use])[1]))
    p = len(names)
    if rows:
        coef = np.array([r[0] for r in rows])
        low, high = np.array([r[1] for r in rows]), np.array([r[2] for r in rows])
    else:
        coef = low = high = np.empty((0, p + 1))
    return Regression(terms=fitted, parameters=list(names), coefficient=coef[:, 1:],
                      ci_low=low[:, 1:], ci_high=high[:, 1:], intercept=coef[:, 0],
                      r2=np.array([r[3] for r in rows]), sets=np.array([r[4] for r in rows], int),
                      skipped=skipped, level=level,
                      condition=np.array([r[5] for r in rows], dtype=np.float64))
