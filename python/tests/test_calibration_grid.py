"""Targets that transfer: a recording's sampling step goes with its ranges,
and a population is compared on that grid or without the terms that
depend on it."""
import json
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import bits
from helpers import run
import cost_terms
from cost_terms import TERM_NAMES, beats, calibration, cli
from cost_terms.calibration import (comparable_terms, on_grid, read_ranges, read_targets,
                                    recorded_step, step_dependent_terms)

RECORDING_STEP = 0.5        # the shipped recording's sampling step, ms


def control_beat():
    table = np.loadtxt(cost_terms.data.path("control_beat.csv"), delimiter=",", skiprows=1)
    return table[:, 1:].T[None], table[:, 0]


@pytest.mark.parametrize("m, j", [(1, 0), (2, 0), (2, 1), (7, 3), (50, 0), (50, 49)])
def test_a_whole_multiple_of_a_uniform_step_picks_the_samples_bit_for_bit(m, j):
    rng = np.random.default_rng(m * 100 + j)
    t = 0.01 * np.arange(1000)
    traces = rng.normal(size=(3, 2, 1000))
    got, t_got = on_grid(traces, t, 0.01 * m, phase=0.01 * j)
    assert (bits(got) == bits(traces[..., j::m])).all() and (bits(t_got) == bits(t[j::m])).all()


def test_an_uneven_grid_is_interpolated_and_keeps_the_samples_it_lands_on():
    traces, t = control_beat()         # 0.01 ms for the upstroke's 10 ms, then 0.5 ms
    got, t_got = on_grid(traces, t, RECORDING_STEP)
    assert t_got[0] == 0.0 and np.diff(t_got) == pytest.approx(RECORDING_STEP)
    lands = np.isin(t, t_got)
    assert lands.sum() == t_got.size                   # every grid time is a sample time
    assert (bits(got[..., :]) == bits(traces[..., lands])).all()
    got, t_got = on_grid(traces, t, RECORDING_STEP, phase=0.25)
    middle = np.searchsorted(t, t_got[100])
    assert t[middle - 1] < t_got[100] < t[middle]
    assert got[0, 0, 100] == pytest.approx(np.interp(t_got[100], t, traces[0, 0]), abs=0)


@pytest.mark.parametrize("step, phase, message", [
    (0.0, 0.0, "step: expected a positive, finite number, got 0"),
    (-1.0, 0.0, "got -1"),
    (math.nan, 0.0, "got nan"),
    (math.inf, 0.0, "got inf"),
    ("fast", 0.0, "expected a number of time units, got 'fast'"),
    (0.5, 0.5, "phase: expected 0 <= phase < step (0.5), got 0.5"),
    (0.5, -0.1, "phase: expected"),
])
def test_bad_grids_are_refused(step, phase, message):
    traces, t = control_beat()
    with pytest.raises(ValueError) as info:
        on_grid(traces, t, step, phase)
    assert message in str(info.value)


def test_times_that_do_not_increase_are_refused():
    with pytest.raises(ValueError, match="the times must increase"):
        on_grid(np.zeros((1, 2, 3)), np.array([0.0, 1.0, 1.0]), 1.0)


def test_the_terms_that_depend_on_the_step_are_measured_on_the_grid():
    traces, t = control_beat()
    fine = cost_terms.evaluate(traces, t)[0]
    assert step_dependent_terms(0.01) == ("V_peak_index", "Ca_peak_index")
    dependent = step_dependent_terms(RECORDING_STEP)
    assert {"V_dVdt_max", "V_peak", "V_up_20_80", "V_rise_20_80"} <= set(dependent)
    assert not {"V_APD90", "V_trough", "Ca_peak", "Ca_APD50"} & set(dependent)
    # the definition, checked against evaluations of our own
    moved = np.zeros(len(TERM_NAMES), bool)
    for phase in RECORDING_STEP * np.arange(10) / 10:
        coarse = cost_terms.evaluate(*on_grid(traces, t, RECORDING_STEP, phase))[0]
        moved |= np.abs(coarse - fine) > calibration.STEP_TOLERANCE * np.abs(fine)
    assert [n for n, m in zip(TERM_NAMES, moved) if m or n.endswith("_peak_index")] == \
        list(dependent)
    # a V-only reference gives V terms only
    v_only = step_dependent_terms(RECORDING_STEP, reference=(traces[:, :1], t))
    assert v_only == tuple(n for n in dependent if n.startswith("V_"))


@pytest.mark.parametrize("recorded, costs, left_out", [
    (None, None, False),        # ranges from a population: nothing to leave out
    (0.5, None, True),          # costs of an unknown grid
    (0.5, 0.01, True),
    (0.5, 0.5, False),          # the same grid: every term compares
    (0.5, 0.5 * (1 + 1e-12), False),
])
def test_comparable_terms(recorded, costs, left_out):
    kept, out = comparable_terms(TERM_NAMES, recorded, costs)
    assert sorted(kept + out, key=TERM_NAMES.index) == TERM_NAMES and not set(kept) & set(out)
    assert bool(out) == left_out
    if left_out:
        expected = set(step_dependent_terms(recorded))
        if costs is not None:
            expected |= set(step_dependent_terms(costs))
        assert set(out) == expected and "V_dVdt_max" in out and "V_APD90" in kept


@pytest.fixture(scope="module")
def recording_ranges(tmp_path_factory):
    """beats -> targets on the shipped recording of the control cell."""
    folder = tmp_path_factory.mktemp("grid")
    assert cli.main(["beats", str(beats.SAMPLE_RECORDING), "--cycle-length", "1000",
                     "--first-stimulus", "5000", "-o", str(folder / "beats.csv")]) == 0
    assert cli.main(["targets", str(folder / "beats.csv"), "--mean-sd", "3",
                     "-o", str(folder / "ranges.csv")]) == 0
    return folder


def test_targets_record_the_recording_s_step_and_the_control_cell_matches_on_that_grid(
        recording_ranges):
    path = recording_ranges / "ranges.csv"
    meta = json.loads((recording_ranges / "beats.json").read_text())
    assert recorded_step(path) == meta["sampling_step"] == RECORDING_STEP
    # the control cell the recording was made from, evaluated on the
    # recording's grid, lies inside the ranges of the step-dependent terms
    # that its fine-grid terms miss (V_dVdt_max: 408 mV/ms against about 171)
    traces, t = control_beat()
    fine = cost_terms.evaluate(traces, t)
    on_recording_grid = cost_terms.evaluate(*on_grid(traces, t, RECORDING_STEP))
    ranges = {r.term: r for r in read_ranges(path, sampling_step=RECORDING_STEP)}
    for term in ("V_dVdt_max", "V_peak", "V_APD10", "V_APD50", "V_up_20_40", "V_area_30"):
        value = calibration.term_column(on_recording_grid, term)
        assert ranges[term].contains(value).all(), (term, value, ranges[term])
    assert not ranges["V_dVdt_max"].contains(calibration.term_column(fine, "V_dVdt_max")).any()
    recorded = pd.read_csv(path).set_index("term").loc["V_dVdt_max", "mean"]
    assert calibration.term_column(fine, "V_dVdt_max")[0] > 2 * recorded     # the docs say so


def test_readers_leave_out_the_step_dependent_terms_and_name_them(recording_ranges):
    path = recording_ranges / "ranges.csv"
    every = [r.term for r in read_ranges(path, sampling_step=RECORDING_STEP)]
    dependent = [n for n in every if n in step_dependent_terms(RECORDING_STEP)]
    for reader in (read_ranges, read_targets, calibration.objective_from_ranges):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = reader(path)
        got = got.targets if hasattr(got, "targets") else got
        said = [str(w.message) for w in caught if "sampling step" in str(w.message)]
        assert len(said) == 1 and said[0].startswith(f"{path}: left out {', '.join(dependent)}:")
        assert [x.term for x in got] == [n for n in every if n not in dependent]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            reader(path, sampling_step=RECORDING_STEP)
        assert not [w for w in caught if "sampling step" in str(w.message)]


@pytest.mark.parametrize("column, message", [
    (["0.5", "0.1"], "the sampling_step column holds 2 different values"),
    (["fast", "fast"], "sampling_step 'fast' is not a positive number"),
    (["-0.5", "-0.5"], "sampling_step '-0.5' is not a positive number"),
    (["nan", "nan"], "is not a positive number"),
])
def test_a_bad_step_column_is_refused(tmp_path, column, message):
    path = tmp_path / "ranges.csv"
    path.write_text("term,low,high,mean,sd,n,sampling_step\n"
                    f"V_APD90,300,320,310,5,4,{column[0]}\nV_APD50,200,220,210,5,4,{column[1]}\n")
    for reader in (read_ranges, read_targets, recorded_step):
        with pytest.raises(ValueError) as info:
            reader(path)
        assert str(info.value).startswith(f"{path}: ") and message in str(info.value)


def test_a_file_of_step_dependent_terms_only_says_so(tmp_path):
    path = tmp_path / "ranges.csv"
    path.write_text("term,low,high,mean,sd,n,sampling_step\n"
                    "V_dVdt_max,160,180,170,5,4,0.5\nV_up_20_80,0.5,0.6,0.55,0.01,4,0.5\n")
    for reader in (read_ranges, read_targets):
        with warnings.catch_warnings(record=True), pytest.raises(ValueError) as info:
            warnings.simplefilter("always")
            reader(path, sampling_step=0.01)
        assert str(info.value) == (f"{path}: every term in it depends on the sampling step, "
                                   "and the costs are not on its recordings' grid (every 0.5)")
    assert [r.term for r in read_ranges(path, sampling_step=0.5)] == ["V_dVdt_max",
                                                                      "V_up_20_80"]


def _beats_table(folder, name, step):
    path = folder / f"{name}.csv"
    pd.DataFrame({"status": ["complete"] * 3, "V_APD90": [300.0, 310.0, 305.0],
                  "V_dVdt_max": [170.0, 172.0, 171.0]}).to_csv(path, index=False)
    if step is not None:
        path.with_suffix(".json").write_text(json.dumps({"sampling_step": step}))
    return path


@pytest.mark.parametrize("steps, extra, expected", [
    ([0.5], [], "0.5"),
    ([0.5, 0.5], ["--per-cell"], "0.5"),
    ([None], [], None),                               # no metadata: no step column
    ([None], ["--sampling-step", "0.1"], "0.1"),
    ([0.5], ["--sampling-step", "0.1"], "0.1"),       # the option wins
])
def test_targets_take_the_step_from_the_beats_metadata_or_the_option(capsys, tmp_path, steps,
                                                                    extra, expected):
    tables = [_beats_table(tmp_path, f"cell{k}", s) for k, s in enumerate(steps)]
    code, out, err = run(capsys, "targets", *tables, *extra, "-o", tmp_path / "r.csv")
    assert code == 0, err
    header, *rows = (tmp_path / "r.csv").read_text().splitlines()
    if expected is None:
        assert header == "term,low,high,mean,sd,n" and "sampled every" not in out
    else:
        assert header == "term,low,high,mean,sd,n,sampling_step"
        assert all(row.endswith("," + expected) for row in rows)
        assert f"recordings sampled every {expected})" in out


@pytest.mark.parametrize("metadata, extra, message", [
    ([0.5, 0.1], [], "the recordings are sampled on different grids (" ),
    (["not json"], [], "not the JSON metadata of a beats table"),
    ([-1], [], "sampling_step -1 is not a positive number"),
    ([True], [], "sampling_step True is not a positive number"),
    ([None], ["--sampling-step", "0"], "--sampling-step: expected a positive, finite step"),
    ([None], ["--sampling-step", "nan"], "--sampling-step: expected a positive"),
])
def test_targets_refuse_steps_that_do_not_make_one_grid(capsys, tmp_path, metadata, extra,
                                                       message):
    tables = []
    for k, value in enumerate(metadata):
        path = _beats_table(tmp_path, f"cell{k}", None)
        if value == "not json":
            path.with_suffix(".json").write_text("{")
        elif value is not None:
            path.with_suffix(".json").write_text(json.dumps({"sampling_step": value}))
        tables.append(path)
    code, out, err = run(capsys, "targets", *tables, "--per-cell", *extra, "-o",
                         tmp_path / "r.csv")
    assert (code, out) == (2, "") and message in err and len(err.splitlines()) == 1
    assert not (tmp_path / "r.csv").exists()


def test_select_names_what_it_leaves_out_and_applies_every_range_on_the_same_grid(
        capsys, tmp_path, recording_ranges):
    traces, t = control_beat()
    grid = on_grid(traces, t, RECORDING_STEP)
    np.save(tmp_path / "fine.npy", cost_terms.evaluate(traces, t))
    np.save(tmp_path / "grid.npy", cost_terms.evaluate(*grid))
    ranges = recording_ranges / "ranges.csv"
    code, out, err = run(capsys, "select", tmp_path / "fine.npy", "--ranges", ranges,
                         "-o", tmp_path / "a.csv")
    assert code == 0, err
    assert f"{ranges}: left out V_peak, V_dVdt_max, " in out
    assert "pass V_dVdt_max in" not in out and "pass V_APD90 in" in out
    code, out, err = run(capsys, "select", tmp_path / "grid.npy", "--ranges", ranges,
                         "--sampling-step", str(RECORDING_STEP), "-o", tmp_path / "b.csv")
    assert code == 0, err
    line = next(line for line in out.splitlines() if line.startswith("pass V_dVdt_max in ["))
    assert "left out" not in out and line.split()[-1] == "1"


def test_beats_pipe_into_targets_as_their_files_do(lib_path, recording_ranges, tmp_path):
    import subprocess
    import sys

    from helpers import child_env

    env = child_env(lib_path)
    command = [sys.executable, "-m", "cost_terms"]
    producer = subprocess.Popen(command + ["beats", str(beats.SAMPLE_RECORDING),
                                           "--cycle-length", "1000", "--first-stimulus", "5000",
                                           "-o", "-"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    consumer = subprocess.run(command + ["targets", "-", "--mean-sd", "3", "--sampling-step",
                                         str(RECORDING_STEP), "-o", "-"],
                              stdin=producer.stdout, env=env, capture_output=True, timeout=120)
    producer.stdout.close()
    assert producer.wait(timeout=120) == 0, producer.stderr.read()
    assert consumer.returncode == 0, consumer.stderr
    assert consumer.stdout == (recording_ranges / "ranges.csv").read_bytes()
    assert consumer.stderr.decode().endswith("recordings sampled every 0.5)\n")


def test_standard_input_is_read_once(capsys, tmp_path):
    code, out, err = run(capsys, "targets", "-", "-", "-o", tmp_path / "r.csv")
    assert (code, out) == (2, "") and "standard input (-) can be read once" in err
