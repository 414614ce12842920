"""Sensitivity and regression over a population: known answers come back."""
import math

import numpy as np
import pytest

from conftest import bits
from cost_terms import TERM_NAMES, TERMS_PER_SET
from cost_terms.analysis import (design, indices, inverse, outcome_models, pls_coefficients,
                                 regress, sobol)
from cost_terms.analysis.figures import heat_map, sobol_bars

PI = math.pi
ISHIGAMI_BOUNDS = [(-PI, PI)] * 3
ISHIGAMI_S1 = np.array([0.3139, 0.4424, 0.0])
ISHIGAMI_ST = np.array([0.5576, 0.4424, 0.2437])


def ishigami(x, a=7.0, b=0.1):
    return np.sin(x[:, 0]) + a * np.sin(x[:, 1]) ** 2 + b * x[:, 2] ** 4 * np.sin(x[:, 0])


@pytest.fixture(scope="module")
def ishigami_design():
    n = 4096
    X = design(ISHIGAMI_BOUNDS, n, seed=5)
    return n, X, ishigami(X)


# Jansen's first-order estimator is the least efficient of the four.
@pytest.mark.parametrize("estimator, s1_tol, st_tol", [
    ("saltelli", 0.05, 0.05), ("jansen", 0.08, 0.05), ("martinez", 0.04, 0.04),
    ("mauntz-kucherenko", 0.05, 0.05)])
def test_ishigami_indices_come_back(ishigami_design, estimator, s1_tol, st_tol):
    n, X, Y = ishigami_design
    s = indices(X, Y, n, estimator=estimator, bootstrap=100, seed=5)
    assert X.shape == (n * 5, 3) and s.evaluations == n * 5
    assert np.abs(s.S1 - ISHIGAMI_S1).max() < s1_tol
    assert np.abs(s.ST - ISHIGAMI_ST).max() < st_tol
    # x1 only acts through its interaction with x3: ST well above S1 for both
    assert (s.ST[[0, 2]] - s.S1[[0, 2]] > 0.15).all()
    for value, interval in ((s.S1, s.S1_interval), (s.ST, s.ST_interval)):
        assert interval.shape == (3, 2) and (interval[:, 0] < interval[:, 1]).all()
        assert ((interval[:, 0] - 0.02 <= value) & (value <= interval[:, 1] + 0.02)).all()


def test_two_estimators_on_one_design_agree_within_their_intervals(ishigami_design):
    n, X, Y = ishigami_design
    a = indices(X, Y, n, estimator="martinez", bootstrap=100)
    b = indices(X, Y, n, estimator="saltelli", bootstrap=100)
    for key in ("S1", "ST"):
        va, vb = getattr(a, key), getattr(b, key)
        ia, ib = getattr(a, key + "_interval"), getattr(b, key + "_interval")
        # each estimate lies inside the other's interval, widened by its half-width
        assert (np.abs(va - vb) <= (ia[:, 1] - ia[:, 0]) + (ib[:, 1] - ib[:, 0])).all()
        assert np.abs(va - vb).max() < 0.05


def test_sobol_is_reproducible_and_leaves_openturns_seeded_as_before():
    import openturns as ot

    ot.RandomGenerator.SetSeed(77)
    expected = ot.RandomGenerator.Generate()
    ot.RandomGenerator.SetSeed(77)
    first = sobol(ishigami, ISHIGAMI_BOUNDS, 256, seed=9, bootstrap=20)
    assert ot.RandomGenerator.Generate() == expected
    again = sobol(ishigami, ISHIGAMI_BOUNDS, 256, seed=9, bootstrap=20)
    for key in ("S1", "ST", "S1_interval", "ST_interval"):
        assert (bits(getattr(first, key)) == bits(getattr(again, key))).all()
    other = sobol(ishigami, ISHIGAMI_BOUNDS, 256, seed=10, bootstrap=20)
    assert not np.array_equal(first.S1, other.S1)


def test_several_outputs_give_one_row_each_and_the_design_is_seen_once():
    calls = []

    def func(x):
        calls.append(x.shape)
        return np.stack([ishigami(x), x[:, 2]], axis=1)

    s = sobol(func, ISHIGAMI_BOUNDS, 1024, seed=2, bootstrap=20, names=["a", "b", "c"],
              outputs=["ishigami", "x3"])
    assert calls == [(1024 * 5, 3)]
    assert s.S1.shape == (2, 3) and s.ST_interval.shape == (2, 3, 2)
    assert s.names == ["a", "b", "c"] and s.outputs == ["ishigami", "x3"]
    assert s.S1[1] == pytest.approx([0, 0, 1], abs=0.03)
    assert s.ST[1] == pytest.approx([0, 0, 1], abs=0.03)


@pytest.mark.parametrize("call, message", [
    (lambda: sobol(ishigami, [(0, 1), (1, 1)], 64), "bounds of input 1: (1, 1)"),
    (lambda: sobol(ishigami, [(0, np.inf)] * 3, 64), "bounds of input 0"),
    (lambda: sobol(ishigami, [0, 1, 2], 64), "one (low, high) pair per input"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 1), "n must be a whole number at least 8, got 1"),
    # n = 2 gave S1 = 6.1 (and 762 on another seed)
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 2), "n must be a whole number at least 8, got 2"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64.5), "at least 8, got 64.5"),
    (lambda: sobol(lambda x: np.full(len(x), 3.0), ISHIGAMI_BOUNDS, 64),
     "output 0 is the same (3) in all 320 sets: it has no variance"),
    (lambda: sobol(lambda x: np.stack([x[:, 0], np.ones(len(x))], 1), ISHIGAMI_BOUNDS, 64,
                   outputs=["f", "flat"]), "flat is the same (1) in all 320 sets"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, names=["a", "b"]),
     "inputs: 2 names for 3 inputs"),
    (lambda: sobol(lambda x: np.stack([x[:, 0], x[:, 1]], 1), ISHIGAMI_BOUNDS, 64,
                   outputs=["f"]), "outputs: 1 names for 2 outputs"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, bootstrap=0),
     "bootstrap must be a whole number at least 2, got 0"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, bootstrap=-5), "bootstrap must be"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, bootstrap=1), "at least 2, got 1"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, seed=-1),
     "seed must be a whole number from 0 to 18446744073709551615, got -1"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, seed=2 ** 64), "seed must be"),
    (lambda: sobol(ishigami, [(-1e308, 1e308)] * 3, 64),
     "bounds of input 0: (-1e+308, 1e+308) is wider than a double can hold"),
    (lambda: indices(np.zeros((320, 3)), np.arange(320.0), 64, seed=1.5), "seed must be"),
    (lambda: sobol(ishigami, ISHIGAMI_BOUNDS, 64, estimator="sobol"), "unknown estimator"),
    (lambda: sobol(lambda x: np.where(x[:, 0] > 3.0, np.inf, x[:, 1]), ISHIGAMI_BOUNDS, 64),
     "output 0: "),
    (lambda: sobol(lambda x: np.stack([x[:, 0], np.where(x[:, 1] > 3, np.nan, 1.0)], 1),
                   ISHIGAMI_BOUNDS, 64, outputs=["ok", "apd"]), "apd: "),
    (lambda: indices(np.zeros((10, 3)), np.zeros(10), 64), "has 320 sets"),
])
def test_bad_sobol_calls_say_what_is_wrong(call, message):
    with pytest.raises(ValueError, match=None) as info:
        call()
    assert message in str(info.value)


def test_a_bad_request_is_refused_before_the_model_runs():
    calls = []
    for options in ({"names": ["a"]}, {"bootstrap": 0}, {"estimator": "x"}, {"seed": -1}):
        with pytest.raises(ValueError):
            sobol(lambda x: calls.append(len(x)) or x[:, 0], ISHIGAMI_BOUNDS, 64, **options)
    assert calls == []


def test_the_smallest_accepted_design_and_bootstrap_still_run():
    study = sobol(lambda x: x[:, 0] + 0.1 * x[:, 1], [(0, 1), (0, 1)], 8, bootstrap=2, seed=0)
    assert study.n == 8 and study.evaluations == 32 and np.isfinite(study.S1).all()


def _population(count=400, seed=0, noise=0.02):
    """Scalings and a cost matrix whose columns follow known power laws."""
    rng = np.random.default_rng(seed)
    params = np.exp(rng.uniform(-0.7, 0.7, (count, 3)))
    log_p = np.log(params)
    R = np.ones((count, TERMS_PER_SET))
    truth = {"V_APD90": (5.9, [0.8, -0.5, 0.0]),
             "V_peak": (3.7, [0.0, 0.1, 0.3]),
             "Ca_peak": (1.8, [1.0, 0.0, -0.2])}
    for term, (b0, b) in truth.items():
        R[:, TERM_NAMES.index(term)] = np.exp(b0 + log_p @ b + rng.normal(0, noise, count))
    return params, R, truth


def test_regression_recovers_known_elasticities_inside_its_intervals():
    params, R, truth = _population()
    # 99.9 %: nine intervals that all hold (coverage itself is tested below)
    fit = regress(R, params, ["GK", "GNa", "Gsi"], terms=list(truth), level=0.999)
    assert fit.terms == list(truth) and fit.sets.tolist() == [400] * 3
    for i, (term, (b0, b)) in enumerate(truth.items()):
        assert fit.intercept[i] == pytest.approx(b0, abs=0.01)
        assert (fit.ci_low[i] <= b).all() and (np.array(b) <= fit.ci_high[i]).all()
        assert (fit.ci_high[i] - fit.ci_low[i] < 0.02).all()
        assert fit.r2[i] > 0.97
    assert fit.dominant("V_APD90", 2) == ["GK", "GNa"]
    rows = list(fit.rows())
    assert len(rows) == 9 and rows[1][:2] == ("V_APD90", "GNa")
    assert rows[1][2:] == (fit.coefficient[0, 1], fit.ci_low[0, 1], fit.ci_high[0, 1], fit.r2[0])


def test_interval_coverage_is_near_its_level():
    hits = 0
    for seed in range(40):
        params, R, truth = _population(count=60, seed=seed, noise=0.1)
        fit = regress(R, params, ["a", "b", "c"], terms=["V_APD90"], level=0.9)
        b = truth["V_APD90"][1]
        hits += int(((fit.ci_low[0] <= b) & (b <= fit.ci_high[0])).sum())
    assert 0.82 <= hits / 120 <= 0.97


def test_terms_that_cannot_be_fitted_are_skipped_with_their_reason():
    params, R, _ = _population(count=50)
    R[:, TERM_NAMES.index("V_trough")] = -80.0 - params[:, 0]      # negative: |y| is fitted
    R[:, TERM_NAMES.index("Ca_trough")] = np.linspace(-1, 1, 50)   # both signs
    R[:3, TERM_NAMES.index("Ca_peak")] = np.inf                    # 47 finite sets left
    R[4:, TERM_NAMES.index("Ca_APD90")] = np.nan                   # 4: too few for 3
    fit = regress(R, params, ["a", "b", "c"])
    assert "V_trough" in fit.terms and fit.sets[fit.terms.index("Ca_peak")] == 47
    assert fit.skipped["Ca_trough"] == "takes both signs or zero"
    assert fit.skipped["V_APD10"] == "is the same in every set"
    assert fit.skipped["Ca_APD90"] == "has 4 finite sets, too few for 3 parameters"
    assert len(fit.terms) + len(fit.skipped) == TERMS_PER_SET


def test_subset_restricts_the_fit():
    params, R, truth = _population()
    keep = params[:, 0] > 1.0
    fit = regress(R, params, ["a", "b", "c"], terms=["V_APD90"], subset=keep)
    assert fit.sets.tolist() == [int(keep.sum())]
    assert fit.coefficient[0] == pytest.approx(truth["V_APD90"][1], abs=0.02)


@pytest.mark.parametrize("params, message", [
    (np.array([[1.0, 0.0]] * 5), "parameter b of set 0 is 0"),
    (np.array([[1.0, 2.0]] * 4 + [[np.nan, 1.0]]), "parameter a of set 4 is nan"),
    (np.ones((5, 3)), "expected shape (N, 2)"),
    (np.array([[1.0, 2.0], [1.5, 2.0], [0.7, 2.0], [1.2, 2.0], [0.9, 2.0]]),
     "parameter b is the same in every set"),
])
def test_regression_refuses_parameters_it_cannot_log(params, message):
    with pytest.raises(ValueError) as info:
        regress(np.ones((5, TERMS_PER_SET)), params, ["a", "b"])
    assert message in str(info.value)


def _degenerate(case):
    """(params, names, subset) of a design whose effects cannot be told apart
    on the sets fitted, and the term V_APD90 = a * c**0.3 driven by them."""
    rng = np.random.default_rng(3)
    a, c = np.exp(rng.uniform(-0.5, 0.5, (2, 300)))
    half = np.arange(300) < 150
    wild = np.exp(rng.uniform(-0.5, 0.5, 300))
    subset = None
    if case == "twice":             # b = 2a: the same column after the log, bar a constant
        params, names = np.stack([a, 2 * a, c], 1), ["a", "b", "c"]
    elif case == "product":         # log d = log a + log c
        params, names = np.stack([a, c, a * c], 1), ["a", "c", "d"]
    elif case == "masked":          # m varies only among sets that are left out
        params, names = np.stack([a, c, np.where(half, 1.0, wild)], 1), ["a", "c", "m"]
        subset = half
    elif case == "near":            # b = 2a to one part in 1e12
        params = np.stack([a, 2 * a * (1 + 1e-12 * rng.standard_normal(300)), c], 1)
        names = ["a", "b", "c"]
    R = np.ones((300, TERMS_PER_SET))
    R[:, TERM_NAMES.index("V_APD90")] = 3 * a * c ** 0.3 * np.exp(rng.normal(0, 0.01, 300))
    return params, names, subset


@pytest.mark.parametrize("case, message", [
    ("twice", "parameters a, b move together on the 300 sets fitted (rank 2 of 3, condition "
              "number "),
    ("product", "parameters a, c, d move together on the 300 sets fitted (rank 2 of 3, "),
    ("masked", "parameter m is the same in all of the 150 sets fitted"),
    ("near", "parameters a, b move together on the 300 sets fitted ("),
])
def test_a_design_whose_effects_cannot_be_told_apart_is_refused_by_name(case, message):
    params, names, subset = _degenerate(case)
    R = np.ones((300, TERMS_PER_SET))
    with pytest.raises(ValueError) as info:
        regress(R, params, names, terms=["V_APD90"], subset=subset)
    assert message in str(info.value)
    if case != "masked":
        assert str(info.value).endswith("so their effects cannot be told apart; leave one of "
                                        "them out")


def test_a_design_degenerate_on_one_term_s_rows_skips_that_term_only():
    params, names, _ = _degenerate("masked")
    R = np.ones((300, TERMS_PER_SET))
    a, c = params[:, 0], params[:, 1]
    R[:, TERM_NAMES.index("V_APD90")] = 3 * a * c ** 0.3
    R[:, TERM_NAMES.index("V_APD50")] = 2 * a * params[:, 2] ** 0.5
    R[params[:, 2] != 1.0, TERM_NAMES.index("V_APD90")] = np.nan   # fitted on m = 1 only
    fit = regress(R, params, names, terms=["V_APD90", "V_APD50"])
    assert fit.terms == ["V_APD50"]
    assert fit.skipped["V_APD90"].startswith("cannot be fitted: parameter m is the same in "
                                             "all of the 150 sets fitted")
    assert fit.coefficient[0] == pytest.approx([1.0, 0.0, 0.5], abs=1e-9)
    assert 1.0 <= fit.condition[0] < 2.0


def test_the_condition_limit_leaves_an_honest_near_collinear_fit_alone():
    # b = 2a to one part in 1e4: a wide but honest interval, no refusal
    rng = np.random.default_rng(5)
    a, c = np.exp(rng.uniform(-0.5, 0.5, (2, 300)))
    params = np.stack([a, 2 * a * np.exp(1e-4 * rng.standard_normal(300)), c], 1)
    R = np.ones((300, TERMS_PER_SET))
    R[:, TERM_NAMES.index("V_APD90")] = 3 * a * c ** 0.3 * np.exp(rng.normal(0, 0.01, 300))
    fit = regress(R, params, ["a", "b", "c"], terms=["V_APD90"])
    assert 1e3 < fit.condition[0] < 1e6
    low, high = fit.ci_low[0], fit.ci_high[0]
    assert (high[:2] - low[:2] > 1.0).all()            # a and b cannot be told apart well
    assert low[2] < 0.3 < high[2]


def test_pls_agrees_with_the_regression_and_the_inverse_sees_the_unidentifiable():
    # Three terms driven by the first two parameters; the third acts on nothing.
    rng = np.random.default_rng(4)
    params = np.exp(rng.uniform(-0.7, 0.7, (300, 3)))
    log_p = np.log(params)
    R = np.ones((300, TERMS_PER_SET))
    B = np.array([[1.0, 0.0, 0.0], [0.5, 0.5, 0.0], [0.0, -1.0, 0.0]])
    terms = ["V_APD90", "V_APD50", "Ca_peak"]
    for k, term in enumerate(terms):
        R[:, TERM_NAMES.index(term)] = np.exp(log_p @ B[k] + rng.normal(0, 0.01, 300))
    coef, used = pls_coefficients(R, params, ["a", "b", "c"], terms, components=2)
    assert used == terms and coef == pytest.approx(B, abs=0.03)
    inv = inverse(R, params, ["a", "b", "c"], terms, folds=5)
    assert inv.q2[:2].min() > 0.99 and inv.rmse[:2].max() < 0.03
    assert inv.q2[2] < 0.05 and inv.rmse[2] > 0.3          # spread of U(-0.7, 0.7): 0.40
    assert inv.sets == 300 and inv.components == 3


def test_logistic_models_find_the_driving_parameter_and_flag_a_perfect_split():
    rng = np.random.default_rng(6)
    params = np.exp2(rng.uniform(-1, 1, (800, 3)))
    log2 = np.log2(params)
    odds = 1 / (1 + np.exp(-(-1.0 + 2.5 * log2[:, 0])))
    outcome = np.where(rng.random(800) < odds, "alternans", "ok").astype(object)
    outcome[log2[:, 2] > 0.9] = "not repolarised"                 # a sharp threshold
    models = {m.label: m for m in outcome_models(outcome, params, ["GK", "Gsi", "Gb"])}
    assert sorted(models) == ["alternans", "not repolarised"]
    alt = models["alternans"]
    assert not alt.separated and alt.ci_low[0] < 2.5 < alt.ci_high[0]
    assert alt.ci_low[1] < 0 < alt.ci_high[1]
    split = models["not repolarised"]
    assert split.separated and np.isnan(split.ci_low).all()
    assert split.coefficient[2] > 1.0 > np.abs(split.coefficient[:2]).max()
    assert outcome_models(np.zeros(800), params, ["GK", "Gsi", "Gb"]) == []


def test_figures_are_drawn(tmp_path):
    params, R, truth = _population()
    fit = regress(R, params, ["GK", "GNa", "Gsi"], terms=list(truth))
    heat_map(tmp_path / "heat.png", fit)
    study = sobol(lambda x: np.stack([ishigami(x), x[:, 0]], 1), ISHIGAMI_BOUNDS, 64,
                  bootstrap=10, outputs=["f", "x1"])
    sobol_bars(tmp_path / "sobol.png", study)
    for name in ("heat.png", "sobol.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
