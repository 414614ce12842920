"""The study stands on the package's public API alone: it imports nothing
from the command line's plumbing or the private helpers, and reaches for no
private name of a public module."""
import ast
from pathlib import Path

import pytest

STUDY = Path(__file__).resolve().parents[1]
PRIVATE_MODULES = ("cost_terms.cli", "cost_terms._internal")


def _study_sources():
    return sorted(p for p in STUDY.rglob("*.py") if "c_host" not in p.parts)


def _private(name):
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def private_uses(source):
    """(line, what) for each private module imported and each private name
    taken from a module of the package."""
    found = []
    package_names = set()  # local names bound to cost_terms or one of its modules
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith(PRIVATE_MODULES):
                    found.append((node.lineno, alias.name))
                elif alias.name.split(".")[0] == "cost_terms":
                    package_names.add(alias.asname or "cost_terms")
        elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "cost_terms":
            for alias in node.names:
                full = f"{node.module}.{alias.name}"
                if full.startswith(PRIVATE_MODULES) or node.module.startswith(PRIVATE_MODULES) \
                        or _private(alias.name):
                    found.append((node.lineno, full))
                else:
                    package_names.add(alias.asname or alias.name)
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Attribute) and _private(node.attr):
            base = node.value
            while isinstance(base, ast.Attribute):
                base = base.value
            if isinstance(base, ast.Name) and base.id in package_names:
                found.append((node.lineno, ast.unparse(node)))
    return found


@pytest.mark.parametrize("source, expected", [
    ("from cost_terms.cli.output import format_double", ["cost_terms.cli.output.format_double"]),
    ("from cost_terms.cli import signals", ["cost_terms.cli.signals"]),
    ("import cost_terms._internal.lib", ["cost_terms._internal.lib"]),
    ("from cost_terms.calibration import _acceptance", ["cost_terms.calibration._acceptance"]),
    ("from cost_terms import plot\nplot._Features(1, 2, 3)", ["plot._Features"]),
    ("import cost_terms as ct\nct.calibration._acceptance", ["ct.calibration._acceptance"]),
    ("import cost_terms\nfrom cost_terms.files import format_double\n"
     "cost_terms.calibration.accepted\ncost_terms.__version__", []),
    ("import numpy as np\nnp._NoValue", []),
])
def test_the_check_sees_private_uses(source, expected):
    assert [what for _, what in private_uses(source)] == expected


def test_the_study_uses_only_the_public_api():
    sources = _study_sources()
    assert any(p.name == "run_population.py" for p in sources)
    found = [f"{p.relative_to(STUDY)}:{line}: {what}"
             for p in sources for line, what in private_uses(p.read_text())]
    assert found == []
