"""Local least-squares polish of the search's best point (scipy's least_squares).

The residuals are the objective's scaled distances; the Jacobian is formed
by central differences from one simulator batch of 2p cells, instead of the
p separate runs that least_squares would start for its own differences.
"""
import numpy as np

from examples.fit import sensitivity


class Residuals:
    """distances(log2 scalings) and their Jacobian, each one simulator batch."""

    def __init__(self, batch, objective, step):
        self.batch = batch
        self.objective = objective
        self.step = step
        self.batches = 0

    def _distances(self, points):
        R, mask = self.batch.cost_terms(2.0 ** points)
        self.batches += 1
        d = self.objective.distances(R)
        d[mask == 1] = np.inf
        return d

    def __call__(self, x):
        d = self._distances(x[None])[0]
        # least_squares needs finite residuals; a failed cell is far from any target.
        return np.where(np.isfinite(d), d, 1e6)

    def jacobian(self, x):
        # x sits inside the bounds; a step past one is still a valid cell to simulate.
        points = sensitivity.central_design(x, self.step)[1:]
        d = self._distances(points)
        if not np.isfinite(d).all():
            return np.zeros((d.shape[1], x.shape[0]))
        return np.stack([(d[1 + 2 * j] - d[2 * j]) / (2 * self.step)
                         for j in range(x.shape[0])], axis=1)


def polish(batch, objective, x0, bounds, step, max_evaluations):
    """scipy's OptimizeResult of a bounded trust-region fit from x0."""
    from scipy.optimize import least_squares

    residuals = Residuals(batch, objective, step)
    low, high = np.array(bounds, dtype=np.float64).T
    x0 = np.clip(x0, low + 1e-9, high - 1e-9)
    result = least_squares(residuals, x0, jac=residuals.jacobian, bounds=(low, high),
                           method="trf", x_scale="jac", max_nfev=max_evaluations)
    result.batches = residuals.batches
    return result
