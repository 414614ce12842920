"""lr91_population as the drivers call it: given sets, outcomes, progress lines."""
import json
import re
import subprocess

import numpy as np
import pytest

from population_example import bits, simulator  # noqa: F401 (fixture)

HEADER = "GNa,Gsi,GK,GK1,GKp,Gb"


def _run(simulator, *args):
    return subprocess.run([str(simulator), *map(str, args)], capture_output=True, text=True)


def test_given_sets_come_back_bit_for_bit_with_their_outcomes(simulator, tmp_path):
    rng = np.random.default_rng(5)
    sets = np.exp(rng.uniform(np.log(0.5), np.log(2.0), (6, 6)))
    sets[0] = 1.0
    sets[1, 1], sets[1, 2] = 4.0, 0.25      # a plateau IK cannot end: not repolarised
    sets[2, 0] = 1e300                       # absurd GNa: non-finite
    csv = tmp_path / "sets.csv"
    csv.write_text(HEADER + "\n" + "".join(",".join(repr(v) for v in row) + "\n" for row in sets))
    out = tmp_path / "out"
    r = _run(simulator, "--params", csv, "--beats", 4, "--out", out, "--progress", "--threads", 2)
    assert r.returncode == 0, r.stderr

    assert bits(np.load(out / "params.npy")).tolist() == bits(sets).tolist()
    outcome, mask = np.load(out / "outcome.npy"), np.load(out / "mask.npy")
    assert outcome.dtype == mask.dtype == np.uint8
    assert outcome[:3].tolist() == [0, 1, 3]
    assert mask.tolist() == (outcome != 0).tolist()
    traces = np.load(out / "traces.npy")
    assert np.isnan(traces[2]).all() and np.isfinite(np.delete(traces, 2, axis=0)).all()

    info = json.loads((out / "simulation.json").read_text())
    assert info["sets"] == 6 and info["params_file"] == str(csv)
    assert np.load(out / "beats.npy").tolist() == [4, 4, 1, 4, 4, 4]  # the failure stops pacing
    assert sum(info["outcomes"].values()) == 6
    for name, code in info["outcome_codes"].items():
        assert info["outcomes"][name] == int((outcome == code).sum())

    progress = [line for line in r.stderr.splitlines() if line.startswith("progress ")]
    assert progress and progress[-1] == "progress 6 6"
    done = [int(re.fullmatch(r"progress (\d+) 6", line).group(1)) for line in progress]
    assert done == sorted(done)


@pytest.mark.parametrize("text, where", [
    ("GNa,Gsi,GK\n1,1,1\n", ":1: expected the header"),
    (HEADER + "\n1,1,1,1,1,1\n1,1,1,1,abc,1\n", ":3: expected 6"),
    (HEADER + "\n", ": no parameter sets"),
])
def test_a_bad_sets_file_is_one_line_naming_file_and_line(simulator, tmp_path, text, where):
    csv = tmp_path / "sets.csv"
    csv.write_text(text)
    r = _run(simulator, "--params", csv, "--out", tmp_path / "out")
    assert r.returncode == 2
    assert r.stderr.startswith(f"lr91_population: {csv}{where}") and r.stderr.count("\n") == 1
    assert not (tmp_path / "out").exists()


def test_same_sets_same_output_whatever_the_threads(simulator, tmp_path):
    from examples.population import draw_sets

    csv = tmp_path / "sets.csv"
    assert draw_sets.main(["--sets", "8", "--seed", "4", "--out", str(csv)]) == 0
    files = {}
    for threads in (1, 3):
        out = tmp_path / str(threads)
        r = _run(simulator, "--params", csv, "--beats", "auto", "--max-beats", 40, "--bcl", 500,
                 "--threads", threads, "--out", out, "--quiet")
        assert r.returncode == 0, r.stderr
        files[threads] = [(out / f).read_bytes()
                          for f in ("traces.npy", "outcome.npy", "beats.npy", "params.npy")]
    assert files[1] == files[3]


@pytest.mark.parametrize("args, message", [
    (["--sets", "10"], "--sets: populations are drawn by the driver"),
    (["--seed", "3"], "--seed: populations are drawn by the driver"),
    (["--beats", "often"], "--beats (or auto): expected a whole number"),
    (["--max-beats", "50"], "--max-beats: only with --beats auto"),
    (["--beats", "auto", "--max-beats", "5"], "--max-beats: at least 11"),
    (["--beats", "3", "--record-beats", "4"], "--record-beats: at most --beats"),
    (["--beats", "2", "--s2", "500"], "--s2: needs --beats of at least 3"),
    (["--s2", "500", "--record-beats", "2"], "--s2: records its one S2 beat"),
    (["--beats", "auto", "--steady-tolerance", "0.1,0.1,0.1"], "--steady-tolerance: expected four"),
])
def test_bad_options_are_one_line(simulator, tmp_path, args, message):
    r = _run(simulator, *args, "--out", tmp_path / "out")
    assert r.returncode == 2
    assert r.stderr.startswith(f"lr91_population: {message}") and r.stderr.count("\n") == 1
    assert not (tmp_path / "out").exists()
