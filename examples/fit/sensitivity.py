"""How tightly the cost terms pin down each scaling, from a local linearisation.

At the recovered point the objective's scaled distances d (one per target
term, in units of its tolerance) are differentiated by central differences
with respect to log2 of each scaling: J[i, j] = dd_i / dlog2(s_j).  If every
term were off by its tolerance at random, the scalings would be uncertain by
sqrt(diag((J^T J)^-1)) in log2 units; a scaling whose uncertainty is large
can be traded against the others (or changes nothing) without the terms
noticing.
"""
from dataclasses import dataclass

import numpy as np


@dataclass
class Sensitivity:
    jacobian: np.ndarray      # (k, p): d distance / d log2 scaling
    alone: np.ndarray         # (p,) log2 uncertainty with the other scalings held fixed
    marginal: np.ndarray      # (p,) log2 uncertainty when the others may compensate
    correlation: np.ndarray   # (p, p) of the scalings' errors, over the directions seen


def central_design(x, step):
    """(2p + 1, p) points: x, then x -+ step along each axis in turn."""
    p = x.shape[0]
    points = np.repeat(x[None], 2 * p + 1, axis=0)
    for j in range(p):
        points[1 + 2 * j, j] -= step
        points[2 + 2 * j, j] += step
    return points


def from_distances(distances, step):
    """Sensitivity from the (2p + 1, k) distances at the points of central_design."""
    p = (distances.shape[0] - 1) // 2
    jacobian = np.stack([(distances[2 + 2 * j] - distances[1 + 2 * j]) / (2 * step)
                         for j in range(p)], axis=1)
    with np.errstate(divide="ignore"):
        alone = 1.0 / np.sqrt(np.einsum("ij,ij->j", jacobian, jacobian))
    # (J^T J)^-1 = V diag(1 / s^2) V^T; a direction with s = 0 is not seen at all.
    _, singular, vt = np.linalg.svd(jacobian)
    singular = np.concatenate([singular, np.zeros(vt.shape[0] - singular.shape[0])])
    seen = singular > singular[0] * 1e-12
    scaled = vt[seen] / singular[seen, None]
    covariance = scaled.T @ scaled
    marginal = np.sqrt(np.diag(covariance))
    with np.errstate(invalid="ignore", divide="ignore"):
        correlation = np.nan_to_num(covariance / np.outer(marginal, marginal))
    marginal[(np.abs(vt[~seen]) > 1e-9).any(axis=0)] = np.inf
    return Sensitivity(jacobian, alone, marginal, correlation)
