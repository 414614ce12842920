"""A command loads only what it needs: the heavy packages stay out of the
start of every command that does not use them."""
import subprocess
import sys

import numpy as np
import pytest

from conftest import make_batch
from cost_terms import TERMS_PER_SET
from cost_terms.cli import commands
from helpers import child_env

HEAVY = ("pandas", "matplotlib", "scipy", "dask", "distributed", "zarr", "numcodecs",
         "h5py", "openturns", "sklearn", "statsmodels", "neo")


def imported(lib_path, *argv):
    """Top-level names of every module the command's process imported."""
    r = subprocess.run([sys.executable, "-X", "importtime", "-m", "cost_terms", *map(str, argv)],
                       env=child_env(lib_path), capture_output=True, text=True, timeout=120)
    names = {line.rsplit("|", 1)[1].strip().split(".")[0]
             for line in r.stderr.splitlines() if line.startswith("import time:")}
    return r.returncode, names


@pytest.mark.parametrize("command", [name for name, _ in commands.NAMES])
def test_a_commands_help_imports_no_heavy_package(lib_path, command):
    code, names = imported(lib_path, command, "--help")
    assert code == 0
    assert not names & set(HEAVY), sorted(names & set(HEAVY))


def test_a_small_evaluate_and_the_term_list_import_no_heavy_package(lib_path, tmp_path):
    traces, t = make_batch(8, 200, seed=1)
    np.save(tmp_path / "traces.npy", traces)
    np.save(tmp_path / "t.npy", t)
    runs = [("evaluate", tmp_path / "traces.npy", "-t", tmp_path / "t.npy",
             "-o", tmp_path / "out.npy"),
            ("evaluate", tmp_path / "traces.npy", "-t", tmp_path / "t.npy", "-o", "-"),
            ("terms",)]
    for argv in runs:
        code, names = imported(lib_path, *argv)
        assert code == 0, argv
        assert not names & set(HEAVY), (argv, sorted(names & set(HEAVY)))
    assert np.load(tmp_path / "out.npy").shape == (8, TERMS_PER_SET)


def test_every_listed_command_is_its_modules_name():
    """The names that pick a module without loading the others are the modules' own."""
    for name, _ in commands.NAMES:
        assert commands.load(name).NAME == name
    assert [c.NAME for c in commands.COMMANDS] == [name for name, _ in commands.NAMES]


@pytest.mark.parametrize("argv, expected", [
    (["--help"], "plot-beats"),            # the whole list of commands
    (["evalute"], "invalid choice: 'evalute'"),
    (["terms", "--help"], "--units"),
])
def test_help_and_a_mistyped_command_still_see_every_command(lib_path, argv, expected):
    r = subprocess.run([sys.executable, "-m", "cost_terms", *argv], env=child_env(lib_path),
                       capture_output=True, text=True, timeout=120)
    assert expected in r.stdout + r.stderr
    if argv[0] == "evalute":
        assert "sensitivity" in r.stderr and r.returncode == 2
