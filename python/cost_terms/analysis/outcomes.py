"""Logistic regression of outcome classes on log2 parameters (statsmodels).

For each class (not repolarised, alternans, EADs, ...) one model of
"this class against every other set" gives, per parameter, the change of the
log-odds per doubling of that parameter, with its confidence interval.
"""
import warnings
from dataclasses import dataclass

import numpy as np

from .regression import log_parameters

SEPARATED = 20.0


@dataclass
class OutcomeModel:
    """One class against the rest.

    Attributes
    ----------
    label : object
        The class.
    sets : int
        How many sets are in the class.
    coefficient, ci_low, ci_high : ndarray (p,)
        Log-odds per doubling.
    intercept : float
    separated : bool
        True when the parameters separate the class perfectly; the coefficients
        then come from a ridge-penalised fit and carry no interval (ci_low and
        ci_high are NaN).
    """

    label: object
    sets: int
    coefficient: np.ndarray
    ci_low: np.ndarray
    ci_high: np.ndarray
    intercept: float
    separated: bool


def outcome_models(outcome, params, names, labels=None, level=0.95):
    """A logistic model per outcome class.

    Parameters
    ----------
    outcome : array_like (N,), the class of each set (any hashable values)
    params : array_like (N, p), positive
    names : list of p str
    labels : iterable, optional
        The classes to model (default: every class present but the most
        common one, the usual "ok").  A class with no set, or with every set,
        is left out.

    Returns
    -------
    list of OutcomeModel
    """
    import statsmodels.api as sm
    from statsmodels.tools.sm_exceptions import PerfectSeparationError

    X = log_parameters(params, names) / np.log(2.0)
    outcome = np.asarray(outcome)
    if outcome.shape != (X.shape[0],):
        raise ValueError(f"outcome: expected {X.shape[0]} entries, got shape {outcome.shape}")
    classes, counts = np.unique(outcome, return_counts=True)
    if labels is None:
        labels = [c for c in classes if c != classes[np.argmax(counts)]]
    design = sm.add_constant(X, has_constant="add")
    models = []
    for label in labels:
        y = (outcome == label).astype(np.float64)
        count = int(y.sum())
        if count in (0, y.size):
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")   # overflow in exp near separation
                fit = sm.Logit(y, design).fit(disp=0, maxiter=200)
            coef, ci = np.asarray(fit.params), fit.conf_int(alpha=1.0 - level)
            # Odds that change by e^SEPARATED per doubling: the maximum
            # likelihood runs off to infinity, as with a perfect split.
            separated = not (np.all(np.isfinite(ci)) and np.all(np.abs(coef[1:]) < SEPARATED))
        except (PerfectSeparationError, np.linalg.LinAlgError):
            separated = True
        if separated:
            # A ridge keeps the coefficients finite; their signs and sizes
            # still say which parameters push a set into the class.
            from sklearn.linear_model import LogisticRegression
            ridge = LogisticRegression(C=1.0, max_iter=1000).fit(X, y)
            coef = np.concatenate([ridge.intercept_, ridge.coef_[0]])
            ci = np.full((design.shape[1], 2), np.nan)
        models.append(OutcomeModel(label=label, sets=count, coefficient=coef[1:],
                                   ci_low=ci[1:, 0], ci_high=ci[1:, 1],
                                   intercept=float(coef[0]), separated=separated))
    return models
