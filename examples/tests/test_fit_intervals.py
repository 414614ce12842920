"""The fit's intervals, its loose directions and its verdict, on problems
whose answers are known."""
from types import SimpleNamespace

import numpy as np
import pytest

from examples.fit import fit_conductances, intervals

NAMES = ["GNa", "Gsi", "GK", "GK1", "GKp", "Gb"]


def _linear_problem(rng, k=12, p=3):
    """A linear model y = A theta whose target errors share a common part
    along the model's first column (covariance S), and a weight that misses
    it: the whitening L is of S's diagonal alone, as a covariance shrunk
    towards no correlation from few replicates would be."""
    A = rng.normal(size=(k, p))
    u = A[:, 0] / np.linalg.norm(A[:, 0])
    S = np.eye(k) + 60.0 * np.outer(u, u)
    L = np.linalg.cholesky(np.diag(np.diag(S)))
    return A, S, L


def test_the_sandwich_covers_where_a_wrong_weight_makes_local_intervals_too_narrow():
    rng = np.random.default_rng(7)
    A, S, L = _linear_problem(rng)
    J = np.linalg.solve(L, A)            # whitened Jacobian
    replicates, trials = 16, 2000
    hits = {"local": 0, "sandwich": 0}
    z2 = {"local": [], "sandwich": []}
    for _ in range(trials):
        beats = rng.multivariate_normal(np.zeros(len(S)), S, replicates)
        mean = beats.mean(axis=0)
        D = np.linalg.solve(L, (beats - mean).T).T * np.sqrt(replicates)  # weight of the mean
        # The fit: least squares of the whitened target error (truth 0).
        theta = -np.linalg.lstsq(J * np.sqrt(replicates), np.linalg.solve(L, mean)
                                 * np.sqrt(replicates), rcond=None)[0]
        Js = J * np.sqrt(replicates)
        ways = {"local": intervals.gaussian("local", theta, intervals.local_covariance(Js)),
                "sandwich": intervals.gaussian(
                    "sandwich", theta, intervals.sandwich_covariance(Js, D, 1.0),
                    intervals.student_quantile(replicates - 1))}
        for name, way in ways.items():
            hits[name] += int(way.covers(np.zeros(A.shape[1])).sum())
            z2[name].extend((theta / way.sd) ** 2)
    total = trials * A.shape[1]
    assert 0.93 <= hits["sandwich"] / total <= 0.97
    assert 0.9 <= np.sqrt(np.mean(z2["sandwich"])) <= 1.2
    # The wrong weight's own intervals miss far more often than 5 %.
    assert hits["local"] / total < 0.85


def test_sloppy_directions_name_the_scalings_that_trade_off():
    # GK and Gb move the terms alike but for sign: GK - Gb is the loose way.
    J = np.zeros((8, 6))
    J[:6, :] = np.eye(6) * 5.0
    J[6, 2], J[6, 5] = 40.0, 40.0
    J[7, 2], J[7, 5] = 40.0, 40.0
    J[2, 2] = J[5, 5] = 0.0
    directions = intervals.sloppy_directions(J, NAMES)
    sd, v, text = directions[0]
    assert text == "+0.71 GK -0.71 Gb" or text == "+0.71 Gb -0.71 GK"
    assert sd > directions[1][0] and np.isclose(np.linalg.norm(v), 1.0)
    assert all(directions[m][0] >= directions[m + 1][0] for m in range(5))


def test_the_quadratic_check_tells_a_bent_valley_from_a_parabola():
    J = np.diag([1.0, 10.0])
    directions = intervals.sloppy_directions(J, ["a", "b"])
    x = np.zeros(2)
    points, steps = intervals.direction_points(x, directions, 2.0, [(-5, 5), (-5, 5)])

    def parabola(p):
        return ((p @ J.T) ** 2).sum(axis=1)

    def bent(p):  # flatter on one side of the loose direction
        d = p @ J.T
        return np.where(d[:, 0] > 0, 0.3, 1.0) * d[:, 0] ** 2 + d[:, 1] ** 2

    _, quadratic = intervals.quadratic_check(0.0, parabola(points), steps, directions, 1e-6)
    rows, bent_ok = intervals.quadratic_check(0.0, bent(points), steps, directions, 1e-6)
    assert quadratic and not bent_ok
    assert [r["quadratic"] for r in rows] == [False, True]   # the loose one is bent
    # A direction narrower than the resolved step is not judged.
    assert intervals.quadratic_check(0.0, bent(points), steps, directions, 10.0)[1]


def _result(success, message):
    return SimpleNamespace(success=success, message=message)


def _polish(status, message):
    return SimpleNamespace(status=status, message=message)


CAP = "Maximum number of iterations has been exceeded."
VERDICTS = [  # search, polish, cost over 49 terms -> a fit?, reason begins
    (_result(True, "Optimization terminated successfully."),
     _polish(2, "`ftol` termination condition is satisfied."), 41.0, True, "the polish converged"),
    # Stopped by its generation cap, but the polish converged within the spread.
    (_result(False, CAP), _polish(3, "`xtol` termination condition is satisfied."), 2e-5, True,
     "the polish converged"),
    (_result(False, CAP), _polish(3, "`xtol` termination condition is satisfied."), 900.0, False,
     "the search did not converge"),
    (_result(True, "Optimization terminated successfully."),
     _polish(0, "The maximum number of function evaluations is exceeded."), 40.0, False,
     "the polish did not converge"),
    (_result(True, "Optimization terminated successfully."),
     _polish(1, "`gtol` termination condition is satisfied."), float("inf"), False,
     "the cost inf is far above"),
]


@pytest.mark.parametrize("search, polished, cost, fit, reason", VERDICTS)
def test_the_verdict_follows_the_facts(search, polished, cost, fit, reason):
    got, said = fit_conductances._verdict(search, polished, cost, 49)
    assert got is fit and said.startswith(reason), said
    if fit and not search.success:
        assert "after a search that did not converge" in said
