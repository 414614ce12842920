"""Paths, helpers and fixtures shared by the example's tests.

Kept out of a conftest.py: two suites' conftest modules run in one pytest
session would share the module name `conftest`.  Test modules import the
fixtures from here; each fixture runs its simulation once per session.
"""
import contextlib
import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
# The study is the package `examples` at the top of the checkout, and it
# imports cost_terms from python/: here and in every process a test starts.
STUDY_PATH = [str(REPO), str(REPO / "python")]
for _path in reversed(STUDY_PATH):
    if _path not in sys.path:
        sys.path.insert(0, _path)
os.environ["PYTHONPATH"] = os.pathsep.join(
    STUDY_PATH + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

# Seed 2 puts failed simulations among the first 20 sets, so the mask is
# exercised.
PIPELINE_ARGS = ["--sets", "20", "--seed", "2"]

_session = {}


def find_simulator():
    """$LR91_POPULATION, else beside the library named by $COST_TERMS_LIBRARY,
    else the release build."""
    env = os.environ.get("LR91_POPULATION")
    if env:
        return Path(env)
    lib = os.environ.get("COST_TERMS_LIBRARY")
    if lib:
        beside = Path(lib).resolve().parent.parent / "examples" / "luo_rudy" / "lr91_population"
        if beside.is_file():
            return beside
    return REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"


def bits(x):
    """Bit patterns, so that -0.0 != +0.0 and NaN equals NaN of the same payload."""
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)


def png_size(path):
    """(width, height) from the IHDR chunk of a PNG file."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def _once(key, make):
    if key not in _session:
        _session[key] = make()
    return _session[key]


@pytest.fixture(scope="session")
def simulator():
    path = find_simulator()
    if not path.is_file():
        pytest.fail(f"{path}: build lr91_population or set LR91_POPULATION")
    os.environ["LR91_POPULATION"] = str(path)  # for the driver run in-process
    return path


@pytest.fixture(scope="session")
def control_beat(simulator, tmp_path_factory):
    """(V, Ca, t) of the control cell paced at 1 Hz to steady state."""
    def make():
        out = tmp_path_factory.mktemp("control")
        subprocess.run([str(simulator), "--beats", "5", "--bcl", "1000",
                        "--out", str(out), "--quiet"], check=True)
        traces = np.load(out / "traces.npy")
        assert np.load(out / "mask.npy").tolist() == [0]
        return traces[0, 0], traces[0, 1], np.load(out / "t.npy")
    return _once("control", make)


def run_driver(args):
    """The driver in-process: (exit status, stdout)."""
    from examples.population import run_population

    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        status = run_population.main(args)
    return status, text.getvalue()


def driver_command(*args):
    """The driver as its own process, as scripts/demo runs it."""
    return [sys.executable, "-m", "examples.population.run_population", *args]


def load_store(out):
    """The arrays of OUT/population.zarr, read into memory."""
    import zarr

    group = zarr.open_group(str(Path(out) / "population.zarr"), mode="r")
    return {name: group[name][...] for name in group.array_keys()}


@pytest.fixture(scope="session")
def pipeline(simulator, tmp_path_factory):
    """The main command's driver on a small population: (out dir, stdout)."""
    def make():
        out = tmp_path_factory.mktemp("population") / "out"
        status, text = run_driver(PIPELINE_ARGS + ["--out", str(out)])
        assert status == 0
        return out, text
    return _once("pipeline", make)
