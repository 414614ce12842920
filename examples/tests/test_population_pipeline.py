"""The main command's pipeline: simulate, evaluate, calibrate, write."""
import csv
import json
import math
import subprocess

import numpy as np

# First: it puts the package and the driver on sys.path.
from population_example import (bits, driver_command, load_store, run_driver,  # noqa: F401
                                pipeline, png_size, simulator)

from examples.population import calibration  # noqa: E402
import cost_terms  # noqa: E402
from examples.population import population_figure  # noqa: E402
from examples.population import sampling  # noqa: E402
from examples.population import simulation  # noqa: E402


def _read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def test_csv_equals_a_direct_evaluate_bit_for_bit(pipeline):
    out, _ = pipeline
    traces, t, mask = np.load(out / "traces.npy"), np.load(out / "t.npy"), np.load(out / "mask.npy")
    outcome, params = np.load(out / "outcome.npy"), np.load(out / "params.npy")
    names = (out / "params_header.txt").read_text().strip().split(",")
    header, rows = _read_csv(out / "population_costs.csv")

    assert header == (["set"] + [f"{n}_scale" for n in names] + ["mask", "outcome"]
                      + cost_terms.TERM_NAMES)
    assert len(rows) == traces.shape[0] == 20
    k = len(names)
    assert [int(r[0]) for r in rows] == list(range(20))
    assert bits([[float(x) for x in r[1:1 + k]] for r in rows]).tolist() == bits(params).tolist()
    assert [int(r[1 + k]) for r in rows] == mask.tolist()
    assert [int(r[2 + k]) for r in rows] == outcome.tolist()

    direct = cost_terms.evaluate(traces, t, mask=mask)
    written = np.array([[float(x) for x in r[3 + k:]] for r in rows])
    assert bits(written).tolist() == bits(direct).tolist()

    store = load_store(out)
    assert bits(store["costs"]).tolist() == bits(direct).tolist()
    assert bits(store["params"]).tolist() == bits(params).tolist()
    assert store["mask"].tolist() == mask.tolist()
    assert store["outcome"].tolist() == outcome.tolist()
    assert "traces" not in store  # only with --keep-traces

    # The mask at work: failed sets keep their finite traces, yet are rows of +inf.
    failed = np.flatnonzero(mask == 1)
    assert failed.size > 0 and (outcome[failed] != 0).all() and (outcome[mask == 0] == 0).all()
    assert np.isfinite(traces[failed[outcome[failed] != 3]]).all()
    assert np.all(written[failed] == math.inf)
    assert np.isfinite(written[mask == 0][:, [0, 1, 3, 20]]).all()


def test_the_simulator_ran_the_sets_the_driver_drew(pipeline):
    out, _ = pipeline
    drawn = sampling.scalings("log-uniform", 2, 20, {})
    assert bits(np.load(out / "params.npy")).tolist() == bits(drawn).tolist()
    assert (drawn[0] == 1.0).all()


def test_summary_counts_match_the_calibration(pipeline):
    out, text = pipeline
    mask = np.load(out / "mask.npy")
    R = cost_terms.evaluate(np.load(out / "traces.npy"), np.load(out / "t.npy"), mask=mask)
    accepted = int(cost_terms.calibration.accepted(R, calibration.DEFAULT_RANGES, mask=mask).sum())
    masked = int((mask == 1).sum())
    assert 0 < accepted < 20 - masked
    assert f"evaluated {20 - masked} " in text and f"masked {masked} " in text
    assert f"accepted {accepted} " in text
    counts = simulation.outcome_counts(np.load(out / "outcome.npy"))
    assert json.loads((out / "simulation.json").read_text())["outcomes"] == counts
    assert f"outcomes: {counts['ok']} ok; failed: {counts['not_repolarised']} not repolarised, " \
           f"{counts['alternans']} alternans, {counts['solver_failure']} solver failure, " \
           f"{counts['irregular']} irregular, {counts['no_response']} no response, " \
           f"{counts['not_settled']} not settled" in text
    for r in calibration.DEFAULT_RANGES:
        assert str(r) in text


def test_figure_is_written(pipeline):
    out, _ = pipeline
    assert png_size(out / "population.png") == population_figure.figure_size(with_traces=True)
    assert (out / "population.png").stat().st_size > 20_000


def test_the_simulation_and_the_evaluation_show_their_progress(simulator, tmp_path):
    done = subprocess.run(driver_command("--sets", "40", "--beats", "1", "--no-figure",
                                         "--out", str(tmp_path / "out")),
                          capture_output=True, text=True, check=True)
    bars = done.stderr.replace("\r", "\n").splitlines()
    assert any(line.startswith("simulate: 100%") and "40/40" in line for line in bars)
    assert any(line.startswith("100%") and "40/40" in line for line in bars)


def test_the_first_sets_of_every_class_keep_their_traces(pipeline):
    import zarr

    from examples.population import class_traces

    out, _ = pipeline
    group = zarr.open_group(str(out / "population.zarr"), mode="r")
    outcome, traces = group["outcome"][...], np.load(out / "traces.npy")
    kept = group["class_traces"]
    present = [name for code, name in enumerate(simulation.OUTCOMES) if (outcome == code).any()]
    assert sorted(kept.group_keys()) == sorted(present) and len(present) > 1
    for name in present:
        sets = kept[name]["sets"][...]
        expected = np.flatnonzero(outcome == simulation.OUTCOME_CODES[name])
        assert sets.tolist() == expected[:class_traces.PER_CLASS].tolist()
        assert bits(kept[name]["traces"][...]).tolist() == bits(traces[sets]).tolist()


def test_chunks_merge_to_the_first_sets_of_each_class():
    from examples.population import class_traces

    outcome = np.array([1, 0, 0, 1, 0, 0, 0, 1, 0, 0])
    traces = np.arange(10.0)[:, None, None] * np.ones((1, 2, 3))
    whole = class_traces.pick(outcome, traces, per_class=3)
    merged = {}
    for start in (6, 0, 3):  # any order of arrival
        part = class_traces.pick(outcome[start:start + 3 + (start == 6)],
                                 traces[start:start + 3 + (start == 6)], start, per_class=3)
        merged = class_traces.merge(merged, part, per_class=3)
    assert sorted(merged) == sorted(whole) == ["not_repolarised", "ok"]
    for name in whole:
        assert merged[name][0].tolist() == whole[name][0].tolist()
        assert (merged[name][1] == whole[name][1]).all()


def test_auto_beats_are_recorded_per_set(simulator, tmp_path):
    out = tmp_path / "out"
    status, text = run_driver(["--sets", "6", "--seed", "2", "--beats", "auto",
                               "--max-beats", "30", "--rtol", "1e-5", "--no-figure",
                               "--out", str(out)])
    assert status == 0
    beats = load_store(out)["beats"]
    assert beats.tolist() == np.load(out / "beats.npy").tolist()
    assert ((11 <= beats) & (beats <= 30)).all()
    info = json.loads((out / "simulation.json").read_text())
    assert info["beats"] == "auto" and info["solver"]["rtol"] == 1e-5
    assert f"beats until steady: {beats.min()} to {beats.max()}" in text
