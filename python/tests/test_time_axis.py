"""The time axis is checked before the library sees it, and can be shifted."""
import re
import warnings

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from cost_terms.plot import plot_parameter_set
from helpers import run

TRACES, T = make_batch(6, 50, seed=4)
V, CA = TRACES[0]


def callers(tmp_path):
    return {
        "evaluate": lambda t, **kw: cost_terms.evaluate(TRACES, t, **kw),
        "trace_terms": lambda t, **kw: cost_terms.trace_terms(V, t, **kw),
        "apd": lambda t, **kw: cost_terms.apd(V, t, 50, **kw),
        "trapz": lambda t, **kw: cost_terms.trapz(V, t, **kw),
        "plot": lambda t, **kw: plot_parameter_set(V, CA, t, tmp_path / "x.png", size=(4, 3),
                                                   dpi=20, **kw),
    }


WINDOWED = ["evaluate", "trace_terms", "apd", "plot"]


def spoiled(index, value):
    t = T.copy()
    t[index] = value
    return t


BAD_AXES = [
    (spoiled(3, np.nan), "time 3 is nan; a time axis must be finite"),
    (spoiled(0, -np.inf), "time 0 is -inf"),
    (spoiled(49, np.inf), "time 49 is inf"),
    (spoiled(20, T[18]), r"time 20 \(183\.6734693877551\) is less than time 19 "
                         r"\(193\.87755102040816\); a time axis must never decrease"),
]


@pytest.mark.parametrize("caller", ["evaluate", "trace_terms", "apd", "trapz", "plot"])
@pytest.mark.parametrize("t, message", BAD_AXES)
def test_bad_axis_is_refused_with_its_first_bad_index(tmp_path, caller, t, message):
    with pytest.raises(ValueError, match=message):
        callers(tmp_path)[caller](t)
    assert not (tmp_path / "x.png").exists()


def test_equal_steps_are_allowed_and_unchecked_axes_pass_through(tmp_path):
    steps = np.repeat(T[::2], 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cost_terms.evaluate(TRACES, steps)
        backwards = T[::-1].copy()
        R = cost_terms.evaluate(TRACES, backwards, check_time=False)
        assert bits(cost_terms.apd(V, backwards, 90, check_time=False)) == bits(R[0, 16])


def far(start):
    """T (span 500) moved to start at `start`."""
    return T + start


@pytest.mark.parametrize("start, warned", [(1000.0, True), (50.0, False), (50.0001, True),
                                           (-50.0, False), (-50.0001, True)])
@pytest.mark.parametrize("caller", ["evaluate", "trace_terms", "apd", "trapz", "plot"])
def test_axis_far_from_zero_is_warned_of(tmp_path, caller, start, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        callers(tmp_path)[caller](far(start))
    expected = warned and caller in WINDOWED
    assert len(caught) == expected
    if expected:
        assert caught[0].category is UserWarning and caught[0].filename == __file__
        assert re.search(r"starts at .*largest time value.*t0='first'.*check_time=False",
                         str(caught[0].message))


@pytest.mark.parametrize("t0", ["first", 250.0, -3])
def test_shift_subtracts_t0_from_every_time(t0):
    t = far(1000.0)
    shift = t[0] if t0 == "first" else t0
    expected = cost_terms.evaluate(TRACES, t - shift, check_time=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        R = cost_terms.evaluate(TRACES, t, t0=t0)
    assert (bits(R) == bits(expected)).all()
    assert len(caught) == (t0 != "first")  # still far from 0 unless shifted to t[0]
    assert bits(cost_terms.apd(V, t, 30, t0=t0, check_time=False)) == bits(expected[0, cost_terms.TERM_NAMES.index("V_APD30")])


def test_t0_must_be_first_or_a_number():
    with pytest.raises(ValueError, match="t0: expected 'first' or a number, got 'last'"):
        cost_terms.evaluate(TRACES, T, t0="last")


@pytest.fixture
def files(tmp_path):
    np.save(tmp_path / "in.npy", TRACES)
    np.save(tmp_path / "far.npy", far(1000.0))
    np.save(tmp_path / "backwards.npy", T[::-1])
    return tmp_path


CLI_CASES = {
    "far": (["far.npy"], 0, r"^cost-terms: warning: .*far.npy: the time axis starts at 1000.0"
                            r".*give --t0 first .* or --no-check-time"),
    "far, --t0 first": (["far.npy", "--t0", "first"], 0, r"^$"),
    "far, --t0 1000": (["far.npy", "--t0", "1000"], 0, r"^$"),
    "far, unchecked": (["far.npy", "--no-check-time"], 0, r"^$"),
    "backwards": (["backwards.npy"], 2, r"^cost-terms: error: .*backwards.npy: time 1 "
                                        r"\(489.7959183673469\) is less than time 0"),
    "backwards, unchecked": (["backwards.npy", "--no-check-time"], 0, r"^$"),
    "bad --t0": (["far.npy", "--t0", "start"], None, r"--t0: expected 'first' or a number"),
}


@pytest.mark.parametrize("name", CLI_CASES)
def test_command_line_time_options(capsys, files, name):
    (t_name, *options), status, pattern = CLI_CASES[name]
    argv = ["evaluate", files / "in.npy", "--t", files / t_name, "-o", files / "out.npy",
            *options]
    if status is None:
        with pytest.raises(SystemExit):
            run(capsys, *argv)
        assert re.search(pattern, capsys.readouterr().err)
        return
    code, _, err = run(capsys, *argv)
    assert code == status and re.search(pattern, err) and err.count("\n") <= 1, err
    if status == 0 and t_name == "far.npy" and options[:1] == ["--t0"]:
        shift = 1000.0 if options[1] == "1000" else far(1000.0)[0]
        expected = cost_terms.evaluate(TRACES, far(1000.0) - shift, check_time=False)
        assert (bits(np.load(files / "out.npy")) == bits(expected)).all()
