"""scripts/generate-layout on a scratch copy of the files it reads and writes:
it refuses a table it cannot describe with one line naming the file, fills
only marker lines (prose may quote a marker), and --check names what is
stale."""
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR

ROOT = PYTHON_DIR.parent
SCRIPT = ROOT / "scripts" / "generate-layout"
READS = ["src/term_layout.h", "src/measure_rules.h", "src/cost_terms.h"]

pytestmark = pytest.mark.skipif(not SCRIPT.is_file(), reason="not a checkout")


@pytest.fixture
def tree(tmp_path):
    for name in READS:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, tmp_path / name)
    (tmp_path / "python/cost_terms/_internal").mkdir(parents=True)
    (tmp_path / "docs").mkdir()
    return tmp_path


def generate(tree, *args):
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(tree), *args],
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def edit(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))


@pytest.mark.parametrize("old, new, message", [
    ('{"APD90",       Measure::apd,        90,  0},', '{"APD90",       Measure::notch,      90,  0},',
     "row 'APD90': no Measure::notch"),
    ('{"APD90",       Measure::apd,        90,  0},', '{"APD85",       Measure::apd,        90,  0},',
     "repeated term names: APD85"),
    ('{"APD90",       Measure::apd,        90,  0},', '{"APD90", Measure::apd, 90},',
     "a row is written as"),
    ("    decay,       // time_down", "    decay,       // time_down\n    notch,       // notch(V)",
     "Measure::notch has no meaning"),
])
def test_a_table_it_cannot_describe_is_one_line(tree, old, new, message):
    edit(tree / "src/term_layout.h", old, new)
    if "notch(V)" in new:  # a measure of its own needs a row to be described
        edit(tree / "src/term_layout.h", '{"APD90",       Measure::apd,        90,  0},',
             '{"APD90",       Measure::apd,        90,  0},\n    {"notch", Measure::notch, 0, 0},')
    code, out, err = generate(tree)
    assert (code, out) == (2, "") and err.count("\n") == 1, err
    assert err.startswith("generate-layout: src/term_layout.h: ") and message in err, err


def test_marker_lines_are_filled_quoted_markers_are_not_and_check_names_stale_pages(tree):
    quoted = "Prose may say `<!-- cost-terms:term-table:begin -->` and go on.\n"
    page = tree / "docs" / "page.md"
    page.write_text("# Page\n" + quoted + "<!-- cost-terms:term-table:begin -->\nold\n"
                    "<!-- cost-terms:term-table:end -->\nafter\n")
    assert generate(tree, "--check")[0] == 1
    assert generate(tree)[0] == 0
    text = page.read_text()
    assert text.startswith("# Page\n" + quoted) and text.endswith("after\n")
    assert "| `V_APD90` |" in text and "old" not in text
    assert generate(tree, "--check")[0] == 0

    edit(tree / "src/term_layout.h", '{"APD90",       Measure::apd,        90,  0},',
         '{"APD90",       Measure::apd,        90,  0},\n    {"APD13", Measure::apd, 13, 0},')
    code, _, err = generate(tree, "--check")
    stale = sorted(line.split(":")[0] for line in err.splitlines()[:-1])
    assert code == 1 and stale == ["docs/page.md", "python/cost_terms/_internal/layout.py",
                                   "src/cost_terms.h"], err


def test_an_unclosed_marker_is_refused(tree):
    (tree / "README.md").write_text("<!-- cost-terms:call-table:begin -->\n| old |\n")
    code, _, err = generate(tree)
    assert code == 2 and "README.md: <!-- cost-terms:call-table:begin --> without" in err
