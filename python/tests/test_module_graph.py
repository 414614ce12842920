"""Every public module imports on its own, and the import graph has no circle
and no reach into another module's private names."""
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PYTHON_DIR
from helpers import child_env

ROOT = PYTHON_DIR.parent
PACKAGE = PYTHON_DIR / "cost_terms"
# What other rooms of the package still owe, each on its owner's list; an
# entry that is mended may go, a new one may not come.
OWED_CIRCLES = set()
OWED_REACHES = set()


def public_modules():
    names = []
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PYTHON_DIR).with_suffix("").parts
        if any(p.startswith("_") and p != "__init__" for p in parts):
            continue
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


# Modules that need an optional package of their own.
NEEDS = {"cost_terms.dask": "dask", "cost_terms.analysis": "scipy",
         "cost_terms.analysis.global_sensitivity": "openturns"}


@pytest.mark.parametrize("module", public_modules())
def test_each_public_module_imports_in_a_fresh_interpreter(module, lib_path):
    need = next((NEEDS[m] for m in NEEDS if module == m or module.startswith(m + ".")), None)
    if need is not None:
        pytest.importorskip(need)
    r = subprocess.run([sys.executable, "-c", f"import {module}"], env=child_env(lib_path),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


def _graph():
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "import-graph"), str(ROOT)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_the_import_graph_has_no_new_circle_and_no_new_private_reach():
    lines = _graph()
    circles = {line.split("circle: ", 1)[1] for line in lines if "circle: " in line}
    reaches = {line.rsplit(": ", 1)[1] for line in lines
               if line.startswith("  ") and "circle: " not in line}
    assert circles <= OWED_CIRCLES, circles - OWED_CIRCLES
    assert reaches <= OWED_REACHES, reaches - OWED_REACHES


def test_the_import_graph_counts_imports_inside_functions(tmp_path):
    """A circle hidden in a function body, and a private name taken, are found."""
    package = tmp_path / "python" / "cost_terms"
    package.mkdir(parents=True)
    (tmp_path / "bench").mkdir()
    (package / "__init__.py").write_text("")
    (package / "a.py").write_text("from . import b\n")
    (package / "b.py").write_text("def f():\n    from .a import _hidden\n    return _hidden\n")
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "import-graph"), "--check",
                        str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "circle: cost_terms.a <-> cost_terms.b" in r.stdout
    assert "python/cost_terms/b.py:2: cost_terms.a._hidden" in r.stdout
