"""The wheel as a user gets it: built offline, installed into a fresh venv,
run from another folder with no environment variable pointing anywhere."""
import csv
import os
import subprocess
import sys
import sysconfig
import zipfile

import numpy as np
import pytest

import cost_terms
import docs_blocks
from conftest import PYTHON_DIR, bits

REPO_DIR = PYTHON_DIR.parent
STALE_MODULE = "removed_long_ago.py"


def _clean_env():
    drop = {"COST_TERMS_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "VIRTUAL_ENV"}
    return {k: v for k, v in os.environ.items() if k not in drop}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    if not (REPO_DIR / "src" / "cost_terms.h").is_file():
        pytest.skip("not in a source checkout: no sources to build a wheel from")
    # A module left in setuptools' staging folder by an earlier build, as one
    # that has since been moved would be.
    staged = (REPO_DIR / "build" / "python" / f"lib.{sysconfig.get_platform()}-"
              f"{sys.implementation.cache_tag}" / "cost_terms")
    staged.mkdir(parents=True, exist_ok=True)
    (staged / STALE_MODULE).write_text("raise ImportError('left from an earlier build')\n")
    out = tmp_path_factory.mktemp("wheels")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                    "--no-index", "--quiet", "-w", str(out), str(PYTHON_DIR)],
                   check=True, env=_clean_env())
    (path,) = out.glob("*.whl")
    return path


def test_wheel_is_platform_tagged_and_carries_library_licence_marker_and_examples(wheel):
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.name == f"cost_terms-{cost_terms.__version__}-py3-none-{platform}.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = f"cost_terms-{cost_terms.__version__}.dist-info"
        metadata = z.read(f"{info}/METADATA").decode()
        recorded = z.read("cost_terms/cost_terms_version.txt").decode().strip()
    assert {"cost_terms/libcost_terms.so", "cost_terms/py.typed", f"{info}/LICENSE",
            "cost_terms/data/paced_cell.csv", "cost_terms/data/control_beat.csv",
            "cost_terms/data/population.npz"} <= names
    sources = {str(p.relative_to(PYTHON_DIR)) for p in (PYTHON_DIR / "cost_terms").rglob("*.py")}
    assert {n for n in names if n.endswith(".py")} == sources  # subpackages, no leftovers
    assert "License: BSD-3-Clause" in metadata
    assert recorded == cost_terms.__version__


def test_installed_in_a_fresh_venv_runs_from_any_folder(wheel, tmp_path, sample):
    venv = tmp_path / "venv"
    # Without a pip of its own (seeding one takes seconds); this pip installs into it.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    subprocess.run([sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"),
                    "install", "--no-index", "--quiet", str(wheel)], check=True, env=_clean_env())
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = venv / "bin" / "cost-terms"

    version = subprocess.run([str(script), "--version"], cwd=elsewhere, env=_clean_env(),
                             capture_output=True, text=True)
    assert version.returncode == 0, version.stderr
    package_line, library_line = version.stdout.splitlines()
    assert package_line == f"cost-terms {cost_terms.__version__}"
    assert library_line.startswith(f"library {cost_terms.__version__} at {venv}/lib/")
    assert library_line.endswith("/site-packages/cost_terms/libcost_terms.so")

    traces, t = sample
    columns = [t] + [trace for pair in traces[:3] for trace in pair]
    (elsewhere / "in.csv").write_text(
        "\n".join(",".join(map(repr, row)) for row in np.array(columns).T.tolist()) + "\n")
    done = subprocess.run([str(script), "evaluate", "in.csv", "-o", "out.csv"], cwd=elsewhere,
                          env=_clean_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(elsewhere / "out.csv", newline="") as f:
        rows = [[float(x) for x in row[1:]] for row in list(csv.reader(f))[1:]]
    assert (bits(rows) == bits(cost_terms.evaluate(traces[:3], t))).all()

    # The README's first command and Python lines, with the venv's cost-terms
    # and python3 and the example files shipped in the wheel.
    (command,) = docs_blocks.section_blocks(docs_blocks.README, "Try it in 30 seconds", "sh")
    (python,) = docs_blocks.section_blocks(docs_blocks.README, "Try it in 30 seconds", "python")
    env = dict(_clean_env(), PATH=f"{venv / 'bin'}:{os.environ['PATH']}")
    for argv in (["bash", "-euc", command], ["python3", "-c", python]):
        done = subprocess.run(argv, cwd=elsewhere, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    header = (elsewhere / "terms.csv").read_text().splitlines()[0]
    assert header == ",".join(["set", "mask", *cost_terms.TERM_NAMES])
    assert done.stdout.startswith("APD90 ")
