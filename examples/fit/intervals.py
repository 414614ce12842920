"""The 95 % intervals of the fitted scalings, and the directions the terms leave loose.

Three ways, chosen by the fit and named in its record:
- "local": the Jacobian J of the whitened distances at the fit,
  covariance (J^T J)^-1.  Right only when the objective's weights are the
  true inverse covariance of the target's error.
- "sandwich": with noisy replicates, the weights come from a covariance
  estimated from a few beats (shrunk), so they are not the true one, and
  (J^T J)^-1 is then too narrow (measured: RMS z 1.3-1.4).  The error of
  the fit is -J^+ e, e the whitened error of the target; its covariance is
  formed from the replicates' own whitened deviations instead of trusting
  the weights, and the interval takes Student's t with replicates - 1
  degrees of freedom, since that covariance is itself estimated.
- "posterior": where the objective is not quadratic along a loose
  direction (checked below), the quantiles of an emcee sample, made at
  least as wide as the sandwich interval.
The sloppy directions are the eigenvectors of the approximate Fisher
information J^T J with the smallest eigenvalues.
"""
from dataclasses import dataclass

import numpy as np

LEVEL = 0.95
Z95 = 1.959963984540054
# The objective along a direction is taken as quadratic when the cost at
# the interval's ends rises by within this share of the rise predicted.
QUADRATIC_WITHIN = 0.25
NAMED_COMPONENT = 0.25      # components of a direction named in the output


@dataclass
class Intervals:
    method: str            # "local", "sandwich" or "posterior"
    sd: np.ndarray         # (p,) log2
    low: np.ndarray        # (p,) log2 ends of the 95 % interval
    high: np.ndarray
    quantile: float        # half-width in sd of the Gaussian ways
    covariance: np.ndarray = None  # (p, p) log2, of the Gaussian ways

    def covers(self, true_log2):
        return (self.low <= true_log2) & (true_log2 <= self.high)

    def record(self):
        return {"method": self.method, "sd_log2": self.sd.tolist(),
                "low_log2": self.low.tolist(), "high_log2": self.high.tolist(),
                "quantile": self.quantile}


def gaussian(method, x, covariance, quantile=Z95):
    sd = np.sqrt(np.maximum(np.diag(covariance), 0.0))
    return Intervals(method, sd, x - quantile * sd, x + quantile * sd, quantile, covariance)


def local_covariance(jacobian):
    return np.linalg.pinv(jacobian.T @ jacobian)


def sandwich_covariance(jacobian, replicate_distances, draws_factor):
    """Covariance of the fitted log2 scalings from the replicates' whitened
    deviations D (K, k) from the target mean.

    The target is the mean of the K replicates; the model's noise bias, a
    mean over fixed draws, adds (draws_factor - 1) times that error.
    """
    D = np.asarray(replicate_distances, dtype=np.float64)
    K = D.shape[0]
    E = D @ np.linalg.pinv(jacobian).T          # each replicate's move of the fit
    return draws_factor * (E.T @ E) / (K * (K - 1))


def student_quantile(dof):
    from scipy.stats import t
    return float(t.ppf(0.5 + LEVEL / 2, dof))


def sloppy_directions(jacobian, names):
    """[(sd along it in log2, unit vector (p,), its text)] from the loosest
    to the stiffest: eigenvectors of J^T J."""
    values, vectors = np.linalg.eigh(jacobian.T @ jacobian)
    found = []
    for value, v in zip(values, vectors.T):
        v = v * np.sign(v[np.argmax(np.abs(v))])    # largest component positive
        sd = 1.0 / np.sqrt(value) if value > 0 else np.inf
        parts = [f"{c:+.2f} {n}" for c, n in sorted(zip(v, names), key=lambda cn: -abs(cn[0]))
                 if abs(c) >= NAMED_COMPONENT]
        found.append((sd, v, " ".join(parts)))
    return found


def direction_points(x, directions, quantile, bounds):
    """(2m, p) points x -+ quantile * sd * v along each direction, inside the
    bounds (a step that would leave them is shortened), and the steps taken."""
    low, high = np.array(bounds, dtype=np.float64).T
    points, steps = [], []
    for sd, v, _ in directions:
        for sign in (-1.0, 1.0):
            step = sign * quantile * min(sd, 1.0)
            with np.errstate(divide="ignore", invalid="ignore"):
                room = np.where(v * step > 0, (high - x) / (v * step), (low - x) / (v * step))
            shrink = float(np.min(np.where(np.abs(v * step) > 0, room, np.inf), initial=1.0))
            step *= min(1.0, 0.999 * shrink)
            points.append(x + step * v)
            steps.append(step)
    return np.array(points), np.array(steps)


def quadratic_check(cost_at_fit, costs, steps, directions, resolved):
    """[(direction text, predicted rise, rises at - and +)] and whether every
    rise lies within QUADRATIC_WITHIN of the one the Jacobian predicts.

    Only directions whose sd is at least `resolved` are judged: the Jacobian
    is a difference over that step, so along a narrower direction the terms'
    sample-grid steps, not the objective's shape, decide the rise.
    """
    rows, agree = [], True
    for m, (sd, _, text) in enumerate(directions):
        rises = costs[2 * m:2 * m + 2] - cost_at_fit
        predicted = (steps[2 * m:2 * m + 2] / sd) ** 2 if np.isfinite(sd) else np.zeros(2)
        ok = bool(sd < resolved or np.all(np.abs(rises - predicted)
                                          <= QUADRATIC_WITHIN * predicted))
        agree &= ok
        rows.append({"direction": text, "predicted_rise": predicted.tolist(),
                     "rise": rises.tolist(), "quadratic": ok})
    return rows, agree


def posterior_intervals(chain, sandwich):
    """The sample's 2.5 and 97.5 % quantiles, each side at least as far from
    the sample's median as the sandwich interval's end is from its centre."""
    lo, median, hi = np.percentile(chain, [50 * (1 - LEVEL), 50, 100 - 50 * (1 - LEVEL)], axis=0)
    half = sandwich.quantile * sandwich.sd
    low = np.minimum(lo, median - half)
    high = np.maximum(hi, median + half)
    sd = np.maximum(chain.std(axis=0, ddof=1), sandwich.sd)
    return Intervals("posterior", sd, low, high, sandwich.quantile, sandwich.covariance)
