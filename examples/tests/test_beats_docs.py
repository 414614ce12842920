"""docs/beats.md prints the numbers that examples/recordings/beats_docs.py makes."""
import os
import subprocess
import sys

from population_example import REPO, simulator  # noqa: F401 (fixture)


def test_beats_page_numbers_are_current(simulator):
    r = subprocess.run([sys.executable, "-m", "examples.recordings.beats_docs",
                        "--check", "--simulator", str(simulator)],
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.returncode == 0, r.stderr


def _cli(cwd, *argv):
    r = subprocess.run([sys.executable, "-m", "cost_terms", *map(str, argv)], cwd=cwd,
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    return r.stdout + r.stderr


def test_the_thirty_second_flow_accepts_the_control_cell(simulator, tmp_path):
    """beats of the sample recording -> targets -> select on the demo's population
    keeps set 0, the cell the recording was made from; the noise-set trough is
    left out by name, and the flow without that step accepted nothing."""
    import pandas as pd
    from cost_terms import beats

    demo = tmp_path / "out"
    r = subprocess.run([sys.executable, "-m", "examples.population.run_population",
                        "--sets", "60", "--no-figure", "--simulator", str(simulator),
                        "--out", str(demo)], capture_output=True, text=True,
                       env=dict(os.environ), cwd=REPO)
    assert r.returncode == 0, r.stderr
    _cli(tmp_path, "beats", beats.SAMPLE_RECORDING, "--cycle-length", "1000",
         "--first-stimulus", "5000", "-o", "beats.csv")
    said = _cli(tmp_path, "targets", "beats.csv", "--mean-sd", "2", "-o", "ranges.csv")
    assert "left out V_trough: the beats' noise" in said
    ranges = pd.read_csv(tmp_path / "ranges.csv")
    assert "V_trough" not in set(ranges["term"])
    _cli(tmp_path, "select", demo / "population_costs.csv", "--ranges", "ranges.csv",
         "-o", "accepted.csv")
    assert 0 in set(pd.read_csv(tmp_path / "accepted.csv")["set"])
    # Asked for by name the trough stays, and then it refuses the control cell.
    _cli(tmp_path, "targets", "beats.csv", "--mean-sd", "2", "--terms", "V_trough",
         "-o", "trough.csv")
    trough = pd.read_csv(tmp_path / "trough.csv").set_index("term").loc["V_trough"]
    control = pd.read_csv(demo / "population_costs.csv", comment="#").iloc[0]["V_trough"]
    assert not trough["low"] <= control <= trough["high"]
