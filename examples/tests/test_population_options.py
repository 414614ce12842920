"""The driver's answers to bad options, and scripts/demo --help."""
import os
import shutil
import subprocess

import pytest

from population_example import REPO, driver_command, simulator  # noqa: F401 (fixture)

BAD_OPTIONS = [
    (["--range", "V_APD90", "abc", "2"], "'abc' is not a number"),
    (["--range", "V_APD90", "400", "300"], "LO 400 is above HI 300"),
    (["--range", "V_APD91", "1", "2"], "unknown term 'V_APD91'"),
    (["--apd90", "400", "300"], "--apd90: LO 400 is above HI 300"),
    (["--workers", "0"], "--workers: 0: at least 1"),
    (["--sets", "1e9"], "'1e9' is not a whole number"),
    (["--sets", str(10 ** 9)], "more than the"),
    (["--param-range", "GK", "2", "1"], "LO 2 is above HI 1"),
    (["--param-range", "GK", "0", "1"], "positive and finite"),
    (["--param-range", "INa", "1", "2"], "unknown parameter 'INa'"),
    (["--sampler", "halton"], "invalid choice: 'halton'"),
    (["--scheduler", "local:0"], "local:N with N at least 1"),
    (["--scheduler", "localhost:8786"], "expected local:N or tcp://HOST:PORT"),
    (["--beats", "often"], "'often' is not a whole number"),
    (["--max-beats", "50"], "--max-beats: only with --beats auto"),
    (["--beats", "auto", "--max-beats", "10"], "--max-beats: at least 11"),
    (["--rtol", "1"], "--rtol: 1: expected 1e-14 to 1"),
    (["--atol", "0"], "--atol: 0: expected 1e-14 to 1"),
    (["--scheduler", "local:100000"], "more workers than the"),
    (["--scheduler", "inproc://x"], "expected local:N or tcp://HOST:PORT"),
    (["--scheduler", "tcp://"], "expected tcp://HOST:PORT with a port"),
    (["--scheduler", "tcp://127.0.0.1:notaport"], "expected tcp://HOST:PORT with a port"),
]


@pytest.mark.parametrize("args, message", BAD_OPTIONS,
                         ids=[" ".join(args) for args, _ in BAD_OPTIONS])
def test_bad_options_get_one_line_and_status_2(args, message, tmp_path):
    out = tmp_path / "out"
    result = subprocess.run(driver_command(*args, "--out", str(out)), capture_output=True,
                            text=True)
    assert result.returncode == 2
    assert result.stdout == "" and result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith("run_population: ") and message in result.stderr
    assert not out.exists()


@pytest.mark.parametrize("kind, message", [("file", "is not a folder"),
                                           ("folder of other files", "no earlier run")])
def test_out_that_is_no_run_folder_is_refused_and_left_alone(tmp_path, kind, message):
    notes = tmp_path / "notes.txt"
    notes.write_text("keep me\n")
    target = notes if kind == "file" else tmp_path
    result = subprocess.run(driver_command("--out", str(target)), capture_output=True, text=True)
    assert result.returncode == 2 and result.stderr.count("\n") == 1
    assert f"--out {target}: " in result.stderr and message in result.stderr
    assert notes.read_text() == "keep me\n" and sorted(tmp_path.iterdir()) == [notes]


def test_an_unreachable_scheduler_is_refused_before_any_work(tmp_path, simulator):
    out = tmp_path / "out"
    result = subprocess.run(driver_command("--scheduler", "tcp://127.0.0.1:9", "--out", str(out)),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and "cannot reach the scheduler" in result.stderr
    assert not out.exists()


def test_demo_help_needs_nothing_installed_or_built(tmp_path):
    """With nothing but `dirname` on PATH, installing or building would fail."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(shutil.which("dirname"), bin_dir / "dirname")
    result = subprocess.run(["/bin/bash", str(REPO / "scripts" / "demo"), "--help"],
                            capture_output=True, text=True, env={"PATH": str(bin_dir)}, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: run_population") and "--scheduler" in result.stdout
