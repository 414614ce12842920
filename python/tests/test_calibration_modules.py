"""The calibration package's layout: one module per job, no import circle,
each public function defined once and known by one name."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import cost_terms
from cost_terms import calibration

PACKAGE = Path(cost_terms.__file__).parent
CHECKED = ("cost_terms.calibration", "cost_terms.analysis", "cost_terms.cli.commands.targets",
           "cost_terms.cli.commands.select", "cost_terms.cli.commands.sensitivity")


def module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def import_graph():
    """{module: the package's modules it imports}, imports inside functions
    counted, a package's import of its own parent left out (Python finishes
    the parent first)."""
    paths = {module_name(p): p for p in PACKAGE.rglob("*.py")}
    graph = {}
    for name, path in paths.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        found = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    parts = package.split(".")[:len(package.split(".")) - node.level + 1]
                    base = ".".join(parts + ([node.module] if node.module else []))
                found.add(base)
                found.update(f"{base}.{alias.name}" for alias in node.names)
        graph[name] = {m for m in found if m in paths and m != name
                       and not name.startswith(m + ".")}
    return graph


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def test_the_import_graph_finds_a_circle_hidden_in_a_function(tmp_path, monkeypatch):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "a.py").write_text("from .b import f\n")
    (tmp_path / "pkg" / "b.py").write_text("def f():\n    from .a import g\n")
    monkeypatch.setattr(sys.modules[__name__], "PACKAGE", tmp_path / "pkg")
    graph = import_graph()
    assert "pkg.a" in reachable(graph, "pkg.a")


@pytest.mark.parametrize("module", sorted(m for m in import_graph()
                                          if m.startswith(CHECKED)))
def test_no_module_sits_on_an_import_circle(module):
    assert module not in reachable(import_graph(), module)


def test_calibration_has_one_module_per_job():
    jobs = sorted(p.name for p in (PACKAGE / "calibration").glob("*.py"))
    assert jobs == ["__init__.py", "_acceptance.py", "_fit_warnings.py", "_objectives.py",
                    "_sampling_grid.py", "_targets.py", "_term_columns.py"]
    assert not (PACKAGE / "targets.py").exists()


def test_every_public_function_is_defined_once_and_known_by_one_name():
    defined = {}
    for path in PACKAGE.rglob("*.py"):
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                defined.setdefault(node.name, []).append(module_name(path))
    for name in calibration.__all__:
        value = getattr(calibration, name)
        if not callable(value):
            continue
        assert len(defined[name]) == 1, (name, defined[name])
        assert defined[name][0].startswith("cost_terms.calibration._")
        assert (value.__module__, value.__qualname__) == ("cost_terms.calibration", name)
    objects = [id(getattr(calibration, name)) for name in calibration.__all__
               if callable(getattr(calibration, name))]
    assert len(objects) == len(set(objects))


@pytest.mark.parametrize("module", ["cost_terms.calibration", "cost_terms.analysis",
                                    "cost_terms.cli.commands.targets",
                                    "cost_terms.cli.commands.select",
                                    "cost_terms.cli.commands.sensitivity"])
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True,
                          text=True, env=env)
    assert done.returncode == 0, done.stderr


def test_a_pickled_range_reads_back_through_its_public_name():
    import pickle
    r = calibration.Range("V_APD90", 300.0, 400.0, "ms")
    data = pickle.dumps(r)
    assert b"cost_terms.calibration" in data and b"_acceptance" not in data
    assert pickle.loads(data) == r
