"""The study is one package, `examples`: its modules import each other by
name, run with `python3 -m`, and touch no import path of their own."""
import ast
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from population_example import REPO, simulator  # noqa: F401 (fixture)

from examples.population import options, simulation

STUDY_FOLDERS = ("population", "fit")
SOURCES = sorted(p for folder in STUDY_FOLDERS for p in (REPO / "examples" / folder).glob("*.py"))
MODULES = [f"examples.{p.parent.name}.{p.stem}" for p in SOURCES if p.stem != "__init__"]
# The study's commands: each answers --help at once.
COMMANDS = ["examples.population.run_population", "examples.population.protocols",
            "examples.population.draw_sets", "examples.population.steady_state_tables",
            "examples.population.outcome_gallery", "examples.fit.fit_conductances",
            "examples.fit.population_study", "examples.fit.coverage_study",
            "examples.fit.analysis_page"]


def _elsewhere_env():
    """The environment a user gives: the checkout and the package on the path."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO), str(REPO / "python")]))


def _touches_sys_path(source):
    return [node.lineno for node in ast.walk(ast.parse(source))
            if isinstance(node, ast.Attribute) and node.attr == "path"
            and isinstance(node.value, ast.Name) and node.value.id == "sys"]


def test_no_study_module_edits_the_import_path():
    assert len(SOURCES) > 30
    edits = {p.relative_to(REPO).as_posix(): lines for p in SOURCES
             if (lines := _touches_sys_path(p.read_text()))}
    assert edits == {}


def test_every_study_module_imports_in_a_fresh_interpreter(tmp_path):
    # From another folder, so that nothing rests on the current one.
    code = "import importlib, sys\nfor m in sys.argv[1:]: importlib.import_module(m)"
    r = subprocess.run([sys.executable, "-c", code, *MODULES], cwd=tmp_path,
                       capture_output=True, text=True, env=_elsewhere_env())
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("module", COMMANDS)
def test_each_command_runs_as_a_module(module, tmp_path):
    r = subprocess.run([sys.executable, "-m", module, "--help"], cwd=tmp_path,
                       capture_output=True, text=True, env=_elsewhere_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage:") and r.stderr == ""


def test_pyflakes_finds_nothing_in_the_study():
    pyflakes = pytest.importorskip("pyflakes.api")
    del pyflakes
    r = subprocess.run([sys.executable, "-m", "pyflakes",
                        *(str(REPO / "examples" / f) for f in STUDY_FOLDERS)],
                       capture_output=True, text=True)
    assert r.stdout == "" and r.returncode == 0


BEATS = [  # command line -> (beats, until steady), and what the simulator is given
    (["--beats", "7"], 7, False, ["--beats", "7"]),
    ([], 5, False, ["--beats", "5"]),
    (["--beats", "auto"], options.MAX_BEATS_UNTIL_STEADY, True,
     ["--beats", "auto", "--max-beats", str(options.MAX_BEATS_UNTIL_STEADY)]),
    (["--beats", "auto", "--max-beats", "40"], 40, True,
     ["--beats", "auto", "--max-beats", "40"]),
]


@pytest.mark.parametrize("argv, beats, until_steady, simulator_args", BEATS,
                         ids=[" ".join(case[0]) or "default" for case in BEATS])
def test_beats_past_the_parser_are_a_number_and_a_flag(argv, beats, until_steady,
                                                       simulator_args):
    args = options.parser().parse_args(argv)
    options.check_beats(args)
    assert (args.beats, args.until_steady) == (beats, until_steady)
    assert isinstance(args.beats, int) and not hasattr(args, "max_beats")
    protocol = simulation.Protocol(beats=args.beats, until_steady=args.until_steady,
                                   bcl=1000.0, dt_record=0.5, dt_upstroke=0.01)
    assert protocol.arguments()[:len(simulator_args)] == simulator_args


def test_the_cap_until_steady_is_the_simulators_default(simulator, tmp_path):
    subprocess.run([str(simulator), "--beats", "auto", "--out", str(tmp_path), "--quiet"],
                   check=True)
    record = json.loads((tmp_path / "simulation.json").read_text())
    assert record["max_beats"] == options.MAX_BEATS_UNTIL_STEADY
