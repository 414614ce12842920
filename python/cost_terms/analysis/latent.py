"""Partial least squares between log parameters and log terms (scikit-learn).

Many terms move together (17 APDs of one trace), so a term-by-term
regression counts the same information many times.  PLS finds a few latent
directions shared by all terms.  Forward, it gives one coefficient matrix
for all terms at once; inverse, it predicts the parameters from the terms,
and the cross-validated prediction error says how well a population's terms
determine each parameter.
"""
from dataclasses import dataclass

import numpy as np

from .regression import log_parameters, log_term
from ..calibration import term_column


@dataclass
class Inverse:
    """Cross-validated prediction of log parameters from log terms.

    Attributes
    ----------
    parameters : list of str
    rmse : ndarray (p,)
        Prediction error in natural-log units (0.1: about 10 %).
    q2 : ndarray (p,)
        1 - PRESS / total sum of squares: 1 is perfect, 0 no better than the mean.
    components, folds, sets : int
    """

    parameters: list
    rmse: np.ndarray
    q2: np.ndarray
    components: int
    folds: int
    sets: int


def _log_terms(R, terms):
    """(N, k) log|term| of the terms that have one sign; the rows with all finite."""
    columns, used = [], []
    for term in terms:
        values = term_column(R, term)
        finite = np.isfinite(values)
        y, _ = log_term(values[finite])
        if y is None:
            continue
        column = np.full(values.shape, np.nan)
        column[finite] = y
        columns.append(column)
        used.append(term)
    if not columns:
        raise ValueError("no term of one sign that varies")
    Y = np.stack(columns, axis=1)
    return Y, used


def _rows(R, params, names, terms, subset):
    X = log_parameters(params, names)
    Y, used = _log_terms(R, terms)
    keep = np.isfinite(Y).all(axis=1)
    if subset is not None:
        keep &= np.asarray(subset, bool)
    return X[keep], Y[keep], used


def pls_coefficients(R, params, names, terms, components=2, subset=None):
    """(coefficients (k, p), terms used): the PLS estimate of d log term / d log parameter.

    The model is fitted on standardised variables and its coefficients are
    returned in the original log units, comparable with regress().
    """
    from sklearn.cross_decomposition import PLSRegression

    X, Y, used = _rows(R, params, names, terms, subset)
    model = PLSRegression(n_components=min(components, X.shape[1]), scale=True).fit(X, Y)
    # The model is linear: a unit step along each log parameter gives its
    # column of d log term / d log parameter (sklearn's coef_ changes its
    # orientation between versions).
    base = X.mean(axis=0, keepdims=True)
    steps = base + np.eye(X.shape[1])
    coef = (model.predict(steps) - model.predict(base)).T
    return coef, used


def inverse(R, params, names, terms, components=None, folds=5, subset=None, seed=0):
    """How well the terms predict the parameters: cross-validated PLS.

    Parameters
    ----------
    components : int, optional
        Latent directions (default: the number of parameters).
    folds : int
        The sets are shuffled with `seed` and split into this many folds;
        each fold is predicted by a model fitted on the others.

    Returns
    -------
    Inverse
    """
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import KFold, cross_val_predict

    X, Y, used = _rows(R, params, names, terms, subset)
    if X.shape[0] < 2 * folds:
        raise ValueError(f"{X.shape[0]} complete sets are too few for {folds}-fold "
                         "cross-validation")
    components = X.shape[1] if components is None else components
    components = min(components, Y.shape[1], X.shape[0] - X.shape[0] // folds - 1)
    model = PLSRegression(n_components=components, scale=True)
    predicted = cross_val_predict(model, Y, X, cv=KFold(folds, shuffle=True, random_state=seed))
    residual = predicted - X
    press = (residual ** 2).sum(axis=0)
    total = ((X - X.mean(axis=0)) ** 2).sum(axis=0)
    return Inverse(parameters=list(names), rmse=np.sqrt(press / X.shape[0]),
                   q2=1.0 - press / total, components=components, folds=folds,
                   sets=X.shape[0])
