"""The library installed by CMake, and a wheel from a library copied in by hand."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import cost_terms
from conftest import PYTHON_DIR

REPO_DIR = PYTHON_DIR.parent


def test_an_installed_library_knows_its_version(lib_path, tmp_path):
    build = Path(lib_path).resolve().parents[1]
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip(f"{lib_path} is not in a CMake build tree")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path / "prefix")],
                   check=True, capture_output=True)
    (installed,) = (tmp_path / "prefix").glob("lib*/libcost_terms.so")
    env = dict(os.environ, COST_TERMS_LIBRARY=str(installed), PYTHONPATH=str(PYTHON_DIR))
    r = subprocess.run([sys.executable, "-m", "cost_terms", "--version"], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # The path is the loaded file's, past the soname's links.
    assert r.stdout.splitlines()[1].startswith(f"library {cost_terms.__version__} at {installed}")


def test_a_wheel_from_a_copied_library_needs_no_cmake(lib_path, tmp_path):
    """As on a machine without CMake: the sources, with the library copied in."""
    copy = tmp_path / "checkout"
    shutil.copytree(PYTHON_DIR, copy / "python",
                    ignore=shutil.ignore_patterns("tests", "*.egg-info", "__pycache__"))
    (copy / "src").mkdir()
    shutil.copy(REPO_DIR / "src" / "cost_terms.h", copy / "src")
    shutil.copy(lib_path, copy / "python" / "cost_terms" / "libcost_terms.so")
    env = {k: v for k, v in os.environ.items() if k not in ("COST_TERMS_LIBRARY", "PYTHONPATH")}
    env["PATH"] = str(tmp_path / "no-tools")  # no cmake, no compiler
    r = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
                        "--no-deps", "--no-index", "--quiet", "-w", str(tmp_path / "wheels"),
                        str(copy / "python")], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    (wheel,) = (tmp_path / "wheels").glob("cost_terms-*.whl")
    assert wheel.name.startswith(f"cost_terms-{cost_terms.__version__}-")
