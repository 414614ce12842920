import doctest
import math

import numpy as np
import pytest

from conftest import bits
from cost_terms import TERM_NAMES, TERMS_PER_SET, calibration
from cost_terms.calibration import Objective, Range, Target, accepted

inf, nan = math.inf, math.nan
APD90 = TERM_NAMES.index("V_APD90")
PEAK = TERM_NAMES.index("V_peak")
CA_PEAK = TERM_NAMES.index("Ca_peak")


def test_documented_examples_hold():
    """Every example in the package runs, with the public names in scope."""
    from pathlib import Path

    scope = {"np": np, "TERM_NAMES": TERM_NAMES, **{name: getattr(calibration, name)
                                                     for name in calibration.__all__}}
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    # module=False: the objects live in the package's modules but are known
    # by their public name, so no module filter applies.
    for test in finder.find(calibration, "cost_terms.calibration", module=False, globs=scope):
        runner.run(test)
    assert runner.failures == 0
    folder = Path(calibration.__file__).parent
    examples = sum(path.read_text().count(">>> ") for path in folder.glob("*.py"))
    assert runner.tries == examples


@pytest.mark.parametrize("target, x, expected", [
    (Target.near("V_APD90", 360.0, 10.0), 360.0, 0.0),
    (Target.near("V_APD90", 360.0, 10.0), 345.0, -1.5),
    (Target.near("V_APD90", 360.0, 10.0), 361.0, 0.1),
    (Target.within("V_peak", 35.0, 50.0, 5.0), 35.0, 0.0),      # bounds are inside
    (Target.within("V_peak", 35.0, 50.0, 5.0), 50.0, 0.0),
    (Target.within("V_peak", 35.0, 50.0, 5.0), 30.0, -1.0),
    (Target.within("V_peak", 35.0, 50.0, 5.0), 52.5, 0.5),
    (Target.within("V_peak", 35.0, 50.0), 80.0, 2.0),           # scale = width 15
    (Target.within("V_APD90", 300.0, inf, 10.0), 1e300, 0.0),   # one-sided
    (Target.within("V_APD90", 300.0, inf, 10.0), 290.0, -1.0),
    (Target.within("V_APD90", -inf, 300.0, 10.0), -inf, 0.0),
    (Target.near("V_APD90", 360.0, 10.0), inf, inf),
    (Target.near("V_APD90", 360.0, 10.0), nan, nan),
])
def test_distance(target, x, expected):
    got = target.distance(np.array([x]))[0]
    assert bits(got) == bits(expected) or (math.isnan(got) and math.isnan(expected))


def test_cost_is_the_weighted_sum_in_target_order():
    rng = np.random.default_rng(3)
    R = rng.uniform(-100, 500, (50, TERMS_PER_SET))
    targets = [Target.near("V_APD90", 360.0, 7.0, weight=0.3),
               Target.within("V_peak", 35.0, 50.0, 3.0, weight=2.0),
               Target.near("Ca_peak", 6.4, 0.1),
               Target.near("V_APD90", 350.0, 11.0)]          # a term may appear twice
    expected = []
    for row in R.tolist():
        total = 0.0
        for t in targets:
            x = row[TERM_NAMES.index(t.term)]
            d = (x - t.low) / t.scale if x < t.low else (x - t.high) / t.scale if x > t.high else 0.0
            total = total + t.weight * (d * d)
        expected.append(total)
    assert (bits(Objective(targets)(R)) == bits(expected)).all()


def test_masked_and_non_finite_sets_cost_inf_and_untargeted_terms_do_not_count():
    R = np.full((6, TERMS_PER_SET), 1.0)
    R[:, APD90] = 360.0
    R[1] = inf                                   # a skipped set as all_cost_terms fills it
    R[2, APD90] = nan
    R[3, APD90] = -inf
    R[4, CA_PEAK] = nan                          # not a target: no effect
    objective = Objective([Target.near("V_APD90", 350.0, 10.0)])
    cost = objective(R, mask=np.array([0, 0, 0, 0, 0, 1], np.uint8))
    assert cost.tolist() == [1.0, inf, inf, inf, 1.0, inf]
    assert objective(R, mask=np.array([False] * 5 + [True])).tolist() == cost.tolist()


def test_named_columns_give_the_same_costs_as_the_matrix():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(4)
    R = rng.uniform(0, 400, (20, TERMS_PER_SET))
    objective = Objective([Target.near("V_APD90", 360.0, 7.0), Target.within("V_peak", 35, 50)])
    frame = pd.DataFrame(R, columns=TERM_NAMES)
    as_dict = {name: R[:, slot] for slot, name in enumerate(TERM_NAMES)}
    for table in (frame, as_dict):
        assert (bits(objective(table)) == bits(objective(R))).all()


def test_matching_leaves_out_terms_it_cannot_scale():
    ref = np.arange(TERMS_PER_SET, dtype=float)
    ref[PEAK] = 0.0
    ref[APD90] = -360.0
    ref[CA_PEAK] = inf
    objective = Objective.matching(ref, ["V_peak", "V_APD90", "Ca_peak"], 0.02)
    assert objective.targets == (Target("V_APD90", -360.0, -360.0, 7.2),)
    assert objective(ref[None])[0] == 0.0


@pytest.mark.parametrize("make, message", [
    (lambda: Target.near("V_APD", 1.0, 1.0), "unknown cost term 'V_APD'"),
    (lambda: Target.within("V_peak", 50.0, 35.0, 1.0), "low 50 is above high 35"),
    (lambda: Target.near("V_peak", nan, 1.0), "V_peak: low is not a number"),
    (lambda: Target.near("V_peak", 1.0, 0.0), "scale must be positive and finite"),
    (lambda: Target.near("V_peak", 1.0, -2.0), "scale must be positive and finite"),
    (lambda: Target.near("V_peak", 1.0, inf), "scale must be positive and finite"),
    (lambda: Target.near("V_peak", 1.0, 1.0, weight=-1.0), "weight must be non-negative"),
    (lambda: Target.within("V_peak", 40.0, 40.0), "give a scale"),
    (lambda: Target.within("V_peak", 40.0, inf), "give a scale"),
    (lambda: Range("V_peak", 2.0, 1.0), "low 2 is above high 1"),
    (lambda: Range("Ca_APD92", 1.0, 2.0), "unknown cost term"),
    (lambda: Objective([]), "at least one target"),
    (lambda: Objective([Target.near("V_peak", 40.0, 1.0)])(np.zeros((3, TERMS_PER_SET - 1))),
     f"shape (N, {TERMS_PER_SET})"),
    (lambda: Objective([Target.near("V_peak", 40.0, 1.0)])({"V_APD90": [1.0]}), "no column 'V_peak'"),
    (lambda: Objective([Target.near("V_peak", 40.0, 1.0)])(np.zeros((3, TERMS_PER_SET)), mask=[0, 1]),
     "mask: expected 3 entries"),
])
def test_bad_definitions_are_refused(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_accepted_keeps_finite_unmasked_sets_inside_every_range():
    R = np.zeros((6, TERMS_PER_SET))
    R[:, APD90] = [320.0, 400.0, 319.999, 360.0, 360.0, 360.0]
    R[:, PEAK] = [40.0, 40.0, 40.0, nan, 40.0, 40.0]
    R[5, CA_PEAK] = inf                          # not ranged, still rejects the set
    ranges = [Range("V_APD90", 320, 400), Range("V_peak", 35, 50)]
    expected = [True, True, False, False, False, False]
    assert accepted(R, ranges, mask=[0, 0, 0, 0, 1, 0]).tolist() == expected
    table = {name: R[:, slot] for slot, name in enumerate(TERM_NAMES) if name.startswith("V_")}
    table["Ca_peak"] = R[:, CA_PEAK]
    assert accepted(table, ranges, mask=[0, 0, 0, 0, 1, 0]).tolist() == expected
    assert Range("V_peak", -inf, inf).contains([inf, -inf, nan]).tolist() == [True, True, False]
