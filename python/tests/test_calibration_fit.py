"""Targets read from files, correlated terms, and what a fit says about itself."""
import math

import numpy as np
import pytest

from cost_terms import TERM_NAMES, TERMS_PER_SET
from cost_terms.calibration import (CorrelatedObjective, Objective, Target, fit_warnings,
                                    read_targets, term_slot)


@pytest.mark.parametrize("text, expected", [
    ("term,mean,sd\nV_APD90,360,12\n", [Target.near("V_APD90", 360, 12)]),
    ("term,low,high\nV_peak,35,50\n\n", [Target.within("V_peak", 35, 50)]),
    # both forms in one file; mean and sd win where a row has all four
    ("\ufeffterm,low,high,mean,sd,weight,note\nV_peak,35,50,,,,range\n"
     "V_APD90,300,400,360,12,2,both\n",
     [Target.within("V_peak", 35, 50), Target.near("V_APD90", 360, 12, weight=2.0)]),
    (" term , mean , sd \nCa_peak, 6.4 , 0.5\n", [Target.near("Ca_peak", 6.4, 0.5)]),
    # a ranges file of `cost-terms targets`: the mean and sd score, n is ignored
    ("term,low,high,mean,sd,n\nV_APD90,281.5,301.25,291.0,5.5,40\n",
     [Target.near("V_APD90", 291.0, 5.5)]),
    # sd NaN (two cells), but a range: the range is used
    ("term,low,high,mean,sd,n\nV_peak,30,40,35,nan,2\n", [Target.within("V_peak", 30, 40)]),
])
def test_targets_are_read_in_either_form(tmp_path, text, expected):
    path = tmp_path / "targets.csv"
    path.write_text(text, encoding="utf-8")
    assert read_targets(path) == expected


@pytest.mark.parametrize("text, message", [
    ("", "empty; expected a header"),
    ("term,mean\nV_APD90,360\n", "lacks term with mean,sd or low,high"),
    ("term,mean,sd\n", "no target with a spread"),
    ("term,mean,sd\nV_APD99,360,12\n", "line 2: unknown cost term 'V_APD99'"),
    ("term,mean,sd\nV_APD90,360,twelve\n", "line 2: sd 'twelve' is not a number"),
    ("term,mean,sd\nV_APD90,360,-1\n", "line 2: V_APD90: sd must be positive and finite, got -1"),
    ("term,mean,sd\nV_APD90,360,12,4\n", "line 2: 4 fields, expected 3"),
    ("term,low,high\nV_peak,50,35\n", "line 2: V_peak: low 50 is above high 35"),
    ("term,low,high\nV_peak,35,35\n", "no target with a spread"),     # and a warning
    ("term,mean,sd,low,high\nV_peak,40,,,\n", "line 2: V_peak needs mean and sd, or low and high"),
    ("term,mean,sd\nV_peak,40,2\n\nV_peak,41,2\n", "line 4: V_peak is already targeted on line 2"),
])
@pytest.mark.filterwarnings("ignore:.*has no spread")
def test_bad_target_files_name_the_line(tmp_path, text, message):
    path = tmp_path / "targets.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        read_targets(path)
    assert str(info.value).startswith(str(path)) and message in str(info.value)


def test_correlated_objective_is_the_generalised_least_squares_cost():
    rng = np.random.default_rng(1)
    terms = ["V_APD50", "V_APD90", "Ca_peak"]
    A = rng.normal(size=(3, 3))
    C = A @ A.T + 0.1 * np.eye(3)
    mean = np.array([250.0, 360.0, 6.0])
    R = np.zeros((5, len(TERM_NAMES)))
    R[:, [term_slot(t) for t in terms]] = mean + rng.normal(size=(5, 3))
    R[3, term_slot("Ca_peak")] = np.inf
    obj = CorrelatedObjective(terms, mean, C)
    x = R[:, [term_slot(t) for t in terms]] - mean
    expected = np.einsum("ni,ij,nj->n", x, np.linalg.inv(C), x)
    got = obj(R, mask=[0, 0, 0, 0, 1])
    assert got[:3] == pytest.approx(expected[:3], rel=1e-12)
    assert np.isinf(got[3:]).all()
    assert obj.spread == pytest.approx(np.sqrt(np.diag(C)))
    assert obj.scaled(4.0)(R)[:3] == pytest.approx(expected[:3] / 4.0, rel=1e-12)
    # with a diagonal covariance it is Objective with sd scales
    diagonal = CorrelatedObjective(terms, mean, np.diag([4.0, 9.0, 0.25]))
    plain = Objective([Target.near(t, m, s) for t, m, s in zip(terms, mean, [2.0, 3.0, 0.5])])
    assert diagonal(R[:3]) == pytest.approx(plain(R[:3]), rel=1e-12)


def test_replicates_that_share_an_error_weigh_as_one_term():
    # 17 APDs moved by one shared error and a little of their own, 8 beats:
    # fewer replicates than terms, yet the shrunk covariance is usable.
    rng = np.random.default_rng(2)
    terms = [f"V_APD{f}" for f in range(10, 95, 5)]
    base = np.linspace(100, 360, 17)
    beats = np.zeros((8, len(TERM_NAMES)))
    beats[:, [term_slot(t) for t in terms]] = (base + 5.0 * rng.normal(size=(8, 1))
                                               + 0.5 * rng.normal(size=(8, 17)))
    obj = CorrelatedObjective.from_replicates(beats, terms, of_mean=False)
    assert obj.mean == pytest.approx(beats[:, [term_slot(t) for t in terms]].mean(axis=0))
    one_sd = np.zeros((1, len(TERM_NAMES)))
    one_sd[0, [term_slot(t) for t in terms]] = obj.mean + obj.spread   # the shared direction
    independent = Objective([Target.near(t, m, s) for t, m, s in zip(terms, obj.mean, obj.spread)])
    assert independent(one_sd)[0] == pytest.approx(17.0)
    assert obj(one_sd)[0] < 3.0
    of_mean = CorrelatedObjective.from_replicates(beats, terms)
    assert of_mean.covariance == pytest.approx(obj.covariance / 8)


@pytest.mark.parametrize("make, message", [
    (lambda: CorrelatedObjective(["V_APD90"], [1.0], [[0.0]]), "not positive definite"),
    (lambda: CorrelatedObjective(["V_APD90"], [1.0, 2.0], [[1.0]]), "a mean of shape (1,)"),
    (lambda: CorrelatedObjective(["V_APD90"], [np.nan], [[1.0]]), "must be finite"),
    (lambda: CorrelatedObjective([], [], np.zeros((0, 0))), "at least one term"),
    (lambda: CorrelatedObjective.from_replicates(np.ones((1, TERMS_PER_SET)), ["V_peak"]), "1 replicate"),
    (lambda: CorrelatedObjective.from_replicates(np.ones((3, TERMS_PER_SET)), ["V_peak"]),
     "V_peak is the same in every replicate"),
])
def test_bad_correlated_objectives_are_refused(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert message in str(info.value)


BOUNDS = [(-1.0, 1.0)] * 3


@pytest.mark.parametrize("values, cost, converged, expected", [
    ([0.2, -0.3, 0.0], 40.0, True, []),                     # 40 over 43 dof: fine
    ([0.2, 1.0, -0.9995], 40.0, True, ["b ends at its upper bound (1)",
                                       "c ends at its lower bound (-1)"]),
    ([0.2, 0.0, 0.0], 671.0, True, ["the residual is far above the targets' spread: "
                                    "cost 671 over 46 terms"]),
    ([0.2, 0.0, 0.0], math.inf, True, ["the residual is far above"]),
    ([0.2, 0.0, 0.0], 1.0, False, ["the search did not converge (maxiter)"]),
])
def test_a_fit_warns_about_bounds_residuals_and_convergence(values, cost, converged, expected):
    said = fit_warnings(["a", "b", "c"], values, BOUNDS, cost, 46, converged, "maxiter")
    assert len(said) == len(expected)
    for sentence, start in zip(said, expected):
        assert sentence.startswith(start)


def test_a_row_of_one_value_is_left_out_with_a_warning(tmp_path):
    path = tmp_path / "ranges.csv"
    path.write_text("term,low,high,mean,sd,n\nV_APD90,300,320,310,5,12\n"
                    "Ca_peak,6.1,6.1,6.1,nan,1\nV_peak,40,40,40,0,3\n")
    with pytest.warns(UserWarning) as caught:
        targets = read_targets(path)
    assert targets == [Target.near("V_APD90", 310, 5)]
    assert [str(w.message) for w in caught] == [
        f"{path} line 3: Ca_peak has no spread (sd NaN or 0, low = high); left out",
        f"{path} line 4: V_peak has no spread (sd NaN or 0, low = high); left out"]
    path.write_text("term,low,high,mean,sd,n\nCa_peak,6.1,6.1,6.1,nan,1\n")
    with pytest.warns(UserWarning), pytest.raises(ValueError, match="no target with a spread"):
        read_targets(path)


def test_the_ranges_that_targets_writes_are_read_as_mean_and_sd(tmp_path):
    import pandas as pd

    from cost_terms import calibration as ranges_files

    beats = pd.DataFrame({"V_APD90": [300.0, 310.0, 305.0, 315.0],
                          "V_peak": [40.0, 40.0, 40.0, 40.0],     # no spread
                          "Ca_peak": [6.0, 6.5, np.nan, 6.2]})
    path = tmp_path / "ranges.csv"
    ranges_files.write_ranges(ranges_files.ranges(beats, method="min-max"), path)
    with pytest.warns(UserWarning, match="line 3: V_peak has no spread"):
        got = read_targets(path)
    assert got == [Target.near("V_APD90", 307.5, float(np.std([300, 310, 305, 315], ddof=1))),
                   Target.near("Ca_peak", float(np.mean([6.0, 6.5, 6.2])),
                               float(np.std([6.0, 6.5, 6.2], ddof=1)))]
