"""scripts/test answers its options before installing or building anything."""
import subprocess

import pytest

from conftest import PYTHON_DIR

SCRIPT = PYTHON_DIR.parent / "scripts" / "test"


def _run(tmp_path, *args):
    """With nothing on PATH: installing or building would fail."""
    return subprocess.run(["/bin/bash", str(SCRIPT), *args], capture_output=True, text=True,
                          env={"PATH": str(tmp_path / "nothing")}, timeout=30)


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["-j", "2", "--help"]])
def test_help_runs_nothing(tmp_path, args):
    r = _run(tmp_path, *args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage: scripts/test") and "--jobs N" in r.stdout


@pytest.mark.parametrize("args, message", [
    (["-j", "0"], "job count '0'"),
    (["--jobs=x"], "job count 'x'"),
    (["-j"], "-j needs a job count"),
    (["--fast"], "unknown option --fast"),
])
def test_bad_options_are_one_line_and_status_2(tmp_path, args, message):
    r = _run(tmp_path, *args)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith("scripts/test: ") and message in r.stderr
    assert r.stderr.count("\n") == 1
