"""The documentation: the site builds without a warning; every Python and C
example in it and in the README runs or compiles, and shows what it prints;
the API pages, the contents, the version and the optional packages agree
with the code; and the built pages render in a real browser (headless
Chromium), with screenshots kept under build/docs-screenshots for CI."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import cost_terms
import cost_terms.data
import docs_blocks
from conftest import PYTHON_DIR, bits

REPO_DIR = PYTHON_DIR.parent
SCREENSHOTS = REPO_DIR / "build" / "docs-screenshots"
CHROMIUM = "/usr/bin/chromium"
SPHINX_PACKAGES = ("sphinx", "myst_parser", "numpydoc", "sphinxarg", "sphinx_rtd_theme", "breathe")


def _env(lib_path, **extra):
    return dict(os.environ, PYTHONPATH=str(PYTHON_DIR), COST_TERMS_LIBRARY=lib_path,
                MPLBACKEND="Agg", **extra)


@pytest.fixture(scope="module")
def site(tmp_path_factory, lib_path):
    missing = [name for name in SPHINX_PACKAGES if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"Sphinx packages missing: {', '.join(missing)} (scripts/install-deps)")
    if shutil.which("doxygen") is None:
        pytest.skip("doxygen is missing (scripts/install-deps)")
    html = tmp_path_factory.mktemp("site") / "html"
    built = subprocess.run([str(REPO_DIR / "scripts" / "docs"), str(html)], env=_env(lib_path),
                           capture_output=True, text=True)
    # -W turns every warning into a failure; --keep-going lists them all first.
    assert built.returncode == 0 and not built.stderr, built.stderr
    return html


@pytest.mark.parametrize("page", [p for p in docs_blocks.pages()
                                  if docs_blocks.blocks(p, "python")],
                         ids=lambda p: p.name)
def test_python_examples_run(page, tmp_path, lib_path):
    # A page's blocks run in order in one interpreter, from an empty folder.
    script = tmp_path / "blocks.py"
    script.write_text("\n".join(docs_blocks.blocks(page, "python")))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=_env(lib_path),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("page", [p for p in docs_blocks.pages() if docs_blocks.blocks(p, "c")],
                         ids=lambda p: p.name)
def test_c_examples_compile(page, tmp_path):
    for k, code in enumerate(docs_blocks.blocks(page, "c")):
        source = tmp_path / f"block{k}.c"
        source.write_text(code)
        done = subprocess.run(["cc", "-std=c99", "-O2", "-D_FORTIFY_SOURCE=2", "-Wall", "-Wextra",
                               "-Werror", "-I", str(REPO_DIR / "src"), "-c", str(source),
                               "-o", str(tmp_path / f"block{k}.o")],
                              capture_output=True, text=True)
        assert done.returncode == 0, f"{page.name}, C block {k}:\n{done.stderr}"


def _line(x, x0, y0, x1, y1):
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0)


def _readme_beat():
    """The README's C beat, by the same operations in the same order."""
    t = [0.5 * i for i in range(1001)]
    V = [-85 if x < 10 else _line(x, 10, -85, 12, 30) if x < 12 else
         _line(x, 12, 30, 200, 0) if x < 200 else _line(x, 200, 0, 300, -85) if x < 300 else -85
         for x in t]
    Ca = [0.1 if x < 10 else _line(x, 10, 0.1, 40, 1) if x < 40 else
          _line(x, 40, 1, 400, 0.1) if x < 400 else 0.1 for x in t]
    return np.array([V, Ca], dtype=float), np.array(t)


def test_readme_c_program_prints_the_terms_python_gives(tmp_path, lib_path):
    (program,) = docs_blocks.section_blocks(docs_blocks.README, "Try it in 30 seconds", "c")
    (tmp_path / "first_call.c").write_text(program)
    subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                    "-I", str(REPO_DIR / "src"), "first_call.c", "-o", "first_call",
                    f"-L{Path(lib_path).parent}", "-lcost_terms"], cwd=tmp_path, check=True)
    env = dict(os.environ, LD_LIBRARY_PATH=str(Path(lib_path).parent))
    done = subprocess.run(["./first_call"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    printed = {name: float(value) for name, value, _ in
               (line.split() for line in done.stdout.splitlines())}
    assert list(printed) == ["V_APD90", "V_dVdt_max", "Ca_peak"]
    traces, t = _readme_beat()
    row = cost_terms.evaluate(traces, t)
    expected = [row[cost_terms.TERM_NAMES.index(name)] for name in printed]
    assert (bits(list(printed.values())) == bits(expected)).all()
    assert np.isfinite(row).all()  # a beat every term can be formed on


@pytest.fixture
def user_path(tmp_path):
    """PATH with cost-terms and python3 as a user's has them after the install."""
    return f"{docs_blocks.user_bin(tmp_path, sys.executable)}:{os.environ['PATH']}"


def test_readme_commands_write_a_row_per_cell_and_per_beat(tmp_path, lib_path, user_path):
    (command,) = docs_blocks.section_blocks(docs_blocks.README, "Try it in 30 seconds", "sh")
    subprocess.run(["bash", "-euc", command], cwd=tmp_path, env=_env(lib_path, PATH=user_path),
                   check=True)
    lines = (tmp_path / "terms.csv").read_text().splitlines()
    assert lines[0] == ",".join(["set", "mask", *cost_terms.TERM_NAMES])
    traces, _, _ = cost_terms.read_batch(cost_terms.data.path("population.npz"))
    assert len(lines) == 1 + len(traces)
    beats = (tmp_path / "beats.csv").read_text().splitlines()
    assert len(beats) > 2 and all(",complete," in line for line in beats[1:])


# Shell blocks on the shipped example files need nothing else, so the site's
# run, each whole from an empty folder (the README's is checked above).
EXAMPLE_BLOCKS = [(page, block) for page in docs_blocks.pages() if page != docs_blocks.README
                  for block in docs_blocks.blocks(page, "sh") if "-m cost_terms.data" in block]


@pytest.mark.parametrize("page, block", EXAMPLE_BLOCKS,
                         ids=[f"{p.name}:{k}" for k, (p, _) in enumerate(EXAMPLE_BLOCKS)])
def test_commands_on_the_example_files_run(page, block, tmp_path, lib_path, user_path):
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path,
                          env=_env(lib_path, PATH=user_path), capture_output=True, text=True)
    assert done.returncode == 0, f"{page.name}:\n{block}\n{done.stderr}"


def _chromium(*argv, timeout=60):
    with tempfile.TemporaryDirectory() as profile:
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        return subprocess.run(
            [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             # Containers often give /dev/shm a few MB, too little for a renderer.
             "--disable-dev-shm-usage",
             f"--user-data-dir={profile}", *sandbox, "--virtual-time-budget=10000", *argv],
            capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def browser():
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip(f"{CHROMIUM} is missing (Debian package chromium, scripts/install-deps)")


@pytest.mark.parametrize("page, query, expected", [
    ("index.html", "", ["cost_terms", "Install", "The terms", "Exact", "_images/apd.png"]),
    ("terms.html", "", ['id="V_APD90"', 'id="Ca_decay_20_80"',
                        "action-potential duration at 90 %", "the level of 20 is 80 %",
                        "apd.png", "array_max_double"]),
    ("quick-start.html", "", ["the level of 20 is 80 %", "APD90 362.2 ms, calcium peak",
                              "set,mask,V_peak,V_APD90,Ca_peak", "_images/beat.png",
                              "_images/beats.png"]),
    ("beats.html", "", ["In thirty seconds", "_images/beats.png"]),
    ("cli.html", "", ["plot-beats", "_images/beat.png", "--cycle-length"]),
    # The search page fills its results from searchindex.js after it loaded.
    ("search.html", "?q=V_APD90", ['<a href="terms.html', "Search Results"]),
])
def test_pages_render_in_a_browser(site, browser, page, query, expected):
    url = (site / page).as_uri() + query
    dom = _chromium("--dump-dom", url)
    assert dom.returncode == 0, dom.stderr
    missing = [text for text in expected if text not in dom.stdout]
    assert not missing, f"{page}{query}: {missing} not in the rendered page"
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    shot = SCREENSHOTS / f"{Path(page).stem}.png"
    shot.unlink(missing_ok=True)
    taken = _chromium(f"--screenshot={shot}", "--window-size=1280,900", url)
    assert taken.returncode == 0 and shot.stat().st_size > 10_000, taken.stderr


def test_the_changelog_names_the_version_of_the_package_and_the_library(lib_path):
    # A release's commands appear under its number, so a bug report can say
    # which build it is: the changelog's first section is this version.
    changelog = (REPO_DIR / "docs" / "changelog.md").read_text()
    top = re.search(r"^## (.+)$", changelog, re.M)[1]
    citation = re.search(r"^version: (.+)$", (REPO_DIR / "CITATION.cff").read_text(), re.M)[1]
    versions = cost_terms.version_info(lib_path)
    assert (top, citation, versions.library) == (versions.package,) * 3


def test_the_contents_follow_the_readme_in_reading_order():
    # One list of pages in one order under one title each: the README's table
    # of pages and the site's contents, with the changelog last.
    readme = docs_blocks.README.read_text().split("## Documentation", 1)[1]
    listed = re.findall(r"\[([^]]+)\]\(docs/([\w-]+)\.md\)", readme)
    index = (REPO_DIR / "docs" / "index.md").read_text()
    contents = re.findall(r"^(\S[^<\n]*) <([\w-]+)>$", index, re.M)
    assert contents == listed
    assert contents[-1] == ("Changelog", "changelog")
    assert ":glob:" not in index


@pytest.mark.parametrize("query, first", [
    ("APD90", "terms.html#Ca_APD90"),       # a part of two names, both on the term reference
    ("V_APD90", "terms.html#V_APD90"),
    ("decay_20_80", "terms.html#Ca_decay_20_80"),
])
def test_a_search_for_a_term_lists_its_definition_first(site, browser, query, first):
    dom = _chromium("--dump-dom", (site / "search.html").as_uri() + f"?q={query}")
    assert dom.returncode == 0, dom.stderr
    results = re.findall(r'<a href="([^"]+)"', dom.stdout.split('class="search"', 1)[1])
    assert results and results[0] == first, results


@pytest.mark.parametrize("page", [p for p in docs_blocks.pages() if docs_blocks.outputs(p)],
                         ids=lambda p: p.name)
def test_shown_output_is_what_the_commands_print(page, lib_path):
    # Run from an empty folder as a reader would; a page whose commands or
    # results changed is rewritten by scripts/page-outputs, never by hand.
    stale = docs_blocks.stale_outputs(page, lib_path, sys.executable)
    assert not stale, (f"{page.name}: shown output differs from a run "
                       f"(scripts/page-outputs rewrites it):\n" +
                       "\n".join(f"--- shown\n{out.text}--- printed\n{now}" if out.figure is None
                                 else f"--- figure {out.figure}" for out, now in stale))


def test_the_manual_and_the_help_name_every_command():
    from cost_terms.cli.commands import COMMANDS
    from cost_terms.cli.main import make_parser
    manual = cost_terms.__doc__.split("Command line\n------------\n", 1)[1]
    listed = re.findall(r"^- ([\w-]+): ", manual, re.M)
    summary = make_parser().description
    names = [command.NAME for command in COMMANDS]
    assert listed == names
    assert [name for name in names if not re.search(rf"(?<![\w-]){name}(?![\w-])", summary)] == []


# The modules the Python API page documents whole (automodule :members:).
WHOLE_MODULES = ("calibration", "beats", "recordings", "beat_plot", "analysis")


def test_the_python_api_has_an_entry_for_every_public_function_and_class(site):
    import importlib
    import inspect
    ids = set(re.findall(r'id="([^"]+)"', (site / "python-api.html").read_text()))
    wanted = [f"cost_terms.{name}" for name in cost_terms.__all__]
    for name in WHOLE_MODULES:
        module = importlib.import_module(f"cost_terms.{name}")
        public = getattr(module, "__all__", None) or [
            key for key, value in vars(module).items() if not key.startswith("_")
            and getattr(value, "__module__", None) == module.__name__]
        wanted += [f"{module.__name__}.{key}" for key in public
                   if inspect.isfunction(getattr(module, key)) or inspect.isclass(getattr(module, key))]
    assert [name for name in wanted if name not in ids] == []
    assert {"cost_terms.calibration.read_targets", "cost_terms.calibration.fit_warnings",
            "cost_terms.calibration.CorrelatedObjective", "cost_terms.beats.terms"} <= ids


def test_the_c_api_has_an_entry_for_every_function(site):
    html = (site / "c-api.html").read_text()
    ids = set(re.findall(r'id="c\.([^"]+)"', html))
    assert len(cost_terms.PROTOTYPES) == 23
    assert [name for name in cost_terms.PROTOTYPES if name not in ids] == []
    # The header's own words describe each one, not a bare signature.
    assert "the downward crossing of the level of" in html
    assert "progress_update_func_ptr" in ids and "COST_TERMS_VERSION" in ids


# Import names that differ from the distribution that provides them.
DISTRIBUTION_OF = {"sklearn": "scikit-learn", "quantities": "neo", "numcodecs": "zarr",
                   "dask": "dask[array]"}


def test_the_readme_lists_every_optional_dependency_the_package_imports():
    import ast
    import tomllib
    project = tomllib.loads((PYTHON_DIR / "pyproject.toml").read_text())["project"]
    extras = project["optional-dependencies"]
    readme = docs_blocks.README.read_text()
    rows = dict(re.findall(r"^\| `(\w+)` \| ([^|]+) \|", readme, re.M))
    assert {extra: [p.strip() for p in packages.split(",")] for extra, packages in rows.items()} \
        == {extra: [p.split("[")[0] for p in packages] for extra, packages in extras.items()}
    optional = {p for packages in extras.values() for p in packages}
    imported = set()
    for source in (PYTHON_DIR / "cost_terms").rglob("*.py"):
        for node in ast.walk(ast.parse(source.read_text())):
            if isinstance(node, ast.Import):
                imported |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                imported.add(node.module.split(".")[0])
    third_party = imported - set(sys.stdlib_module_names) - {"cost_terms", "numpy"}
    assert {DISTRIBUTION_OF.get(name, name) for name in third_party} <= optional


def test_the_performance_summary_is_the_recorded_figures():
    pytest.importorskip("matplotlib", reason="the summary's chart needs matplotlib")
    done = subprocess.run([sys.executable, str(REPO_DIR / "docs" / "performance_summary.py"),
                           "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("page, section", [
    (docs_blocks.README, "Try it in 30 seconds"),
    (docs_blocks.DOCS_DIR / "quick-start.md", "The pictures"),
])
def test_every_quick_start_command_shows_what_it_prints(page, section):
    shown = {out.code for out in docs_blocks.outputs(page)}
    code = [block for language in docs_blocks.RUNS
            for block in docs_blocks.section_blocks(page, section, language)]
    assert code and [block for block in code if block not in shown] == []


def _doxygen_filter():
    spec = importlib.util.spec_from_file_location(
        "c_api_doxygen", REPO_DIR / "docs" / "_ext" / "c_api_doxygen.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.as_documentation


@pytest.mark.parametrize("header, documented", [
    ("/* The library. */\n#define X 1\n", "/** @file The library. */\n#define X 1\n"),
    ("\n/* Above.\n * Two lines. */\nint f(void);\n", "\n/** Above.\n * Two lines. */\nint f(void);\n"),
    ("\nint f(void);  /* beside */\n", "\nint f(void);  /**< @brief beside */\n"),
    ("\nenum { A, /* first */\n", "\nenum { A, /**< @brief first */\n"),
    ("\n/* cost-terms:layout:begin */\n", "\n/* cost-terms:layout:begin */\n"),
    ("\n#endif /* X_H */\n", "\n#endif /* X_H */\n"),
    ("\n/** already */\nint g(void);\n", "\n/** already */\nint g(void);\n"),
])
def test_the_header_comments_become_doxygen_comments(header, documented):
    assert _doxygen_filter()(header) == documented
