"""Every generated page follows its generator, and every generator is in scripts/pages."""
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "pages"


def _load_pages():
    loader = importlib.machinery.SourceFileLoader("pages_script", str(SCRIPT))
    spec = importlib.util.spec_from_loader("pages_script", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


pages = _load_pages()

# A marker in a comment (<!-- output: written by scripts/page-outputs -->) or
# the sentence a page opens with ("This page is written by `bench/...`").
WRITTEN_BY = re.compile(r"<!--[^>]*?\bwritten by\s+`?([\w./-]+)`?"
                        r"|page is written by\s+`([\w./-]+)`")


def _listed():
    return set(pages.GENERATORS) | set(pages.OUTPUTS) | {n.split()[0] for n in pages.MEASURED}


@pytest.mark.parametrize("name", sorted(pages.GENERATORS))
def test_the_page_follows_its_generator(name):
    _, _, need = pages.GENERATORS[name]
    if need:
        # It simulates for minutes; the study's own tests (examples/tests)
        # run its --check where the simulator is built.
        pytest.skip(f"{name} simulates for minutes (needs the {need}): checked by examples/tests")
    result = subprocess.run([sys.executable, str(SCRIPT), "--check", name],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{name}: ") and "follow" in result.stdout


def test_every_written_by_marker_names_a_listed_generator():
    files = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    named = {}
    for path in files:
        if "_build" in path.parts:
            continue
        for match in WRITTEN_BY.finditer(path.read_text(encoding="utf-8")):
            named.setdefault(match.group(1) or match.group(2), []).append(path.relative_to(ROOT))
    assert "scripts/page-outputs" in named and "bench/performance_page.py" in named
    unlisted = {name: where for name, where in named.items() if name not in _listed()}
    assert not unlisted, f"generators missing from scripts/pages: {unlisted}"


def test_a_differing_page_is_named_and_fails(tmp_path):
    # A real stale page: the layout generator run on a copy whose term table
    # in README.md was edited by hand.
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate-layout"),
                             "--check", "--root", str(_stale_copy(tmp_path))],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert "README.md: differs" in result.stderr


def _stale_copy(tmp_path):
    # Walked, not listed by git: the tree may be a copy outside any checkout
    # (the new-term rehearsal's is).
    tree = tmp_path / "tree"
    for folder, subfolders, names in os.walk(ROOT):
        subfolders[:] = [d for d in subfolders
                         if not d.startswith(("build", ".")) and d != "__pycache__"]
        for name in names:
            src = Path(folder, name)
            rel = src.relative_to(ROOT)
            if name.endswith((".h", ".md", ".py")) or rel.parts[0] == "scripts":
                dst = tree / rel
                dst.parent.mkdir(parents=True, exist_ok=True)
                dst.write_bytes(src.read_bytes())
    readme = tree / "README.md"
    text = readme.read_text()
    begin = text.index("<!-- cost-terms:term-table:begin -->")
    readme.write_text(text[:begin] + text[begin:].replace("|", "| ", 3))
    return tree


@pytest.mark.parametrize("argv, message", [
    (["--check", "nothing/such.py"], "not a generator: nothing/such.py"),
    ([], "one of the arguments --check --write --list is required"),
])
def test_bad_arguments_get_one_line_and_status_2(argv, message):
    result = subprocess.run([sys.executable, str(SCRIPT), *argv], capture_output=True, text=True)
    assert result.returncode == 2 and message in result.stderr
    assert "Traceback" not in result.stderr


def test_list_names_every_generator_once():
    result = subprocess.run([sys.executable, str(SCRIPT), "--list"],
                            capture_output=True, text=True, check=True)
    names = result.stdout.split("\n")[:-1]
    assert len(names) == len(set(names)) and set(pages.GENERATORS) <= set(names)


@pytest.mark.parametrize("argv, status", [
    (["check"], 0), (["--check"], 0), (["render", "--check"], 2), ([], 2),
])
def test_the_performance_page_keeps_its_old_spellings(argv, status):
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "performance_page.py"), *argv],
                            capture_output=True, text=True)
    assert result.returncode == status, result.stderr
