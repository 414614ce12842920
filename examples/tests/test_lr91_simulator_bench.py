"""bench/simulator.py on a few sets: its tables, and the block it writes."""
import os
import subprocess
import sys
from pathlib import Path

from population_example import simulator  # noqa: F401 (fixture)

REPO = Path(__file__).resolve().parents[2]


def test_the_benchmark_prints_its_tables_and_updates_its_block(simulator, tmp_path):
    page = tmp_path / "page.md"
    page.write_text("before\n<!-- simulator-bench:steady:begin -->\nold\n"
                    "<!-- simulator-bench:steady:end -->\nafter\n")
    r = subprocess.run([sys.executable, str(REPO / "bench" / "simulator.py"),
                        "--simulator", str(simulator), "--baseline", str(simulator),
                        "--sets", "3", "--threads", "1,2", "--repeats", "1",
                        "--accuracy-sets", "6", "--steady-sets", "3", "--update", str(page)],
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    rows = [line for line in r.stdout.splitlines() if line.startswith("| ")]
    speed = [row for row in rows if row.split(" | ")[1] in ("1", "2")]
    assert [row.split(" | ")[:2] for row in speed] == [
        ["| ndf", "1"], ["| cvode", "1"], ["| baseline", "1"],
        ["| ndf", "2"], ["| cvode", "2"], ["| baseline", "2"]]
    accuracy = [row for row in rows if row.count("|") == 7 and row.split(" | ")[1] not in ("1", "2")
                and row.split(" | ")[0] != "| integrator"]
    assert [row.split(" | ")[0] for row in accuracy] == ["| ndf", "| cvode"]
    # At the defaults every ok set's APD90 is within 0.1 ms of the tight solve.
    assert all(row.rstrip(" |").split(" | ")[-1] == "0" for row in accuracy)
    text = page.read_text()
    assert text.startswith("before\n<!-- simulator-bench:steady:begin -->\n3 sets (seed 1)")
    assert text.endswith("<!-- simulator-bench:steady:end -->\nafter\n")
    assert "old" not in text
    for name in ("baseline (CVODE)", "ndf", "cvode"):
        assert f"\n| {name} | " in text


def test_a_page_without_the_block_is_refused(simulator, tmp_path):
    page = tmp_path / "page.md"
    page.write_text("no block\n")
    r = subprocess.run([sys.executable, str(REPO / "bench" / "simulator.py"),
                        "--simulator", str(simulator), "--sets", "0", "--accuracy-sets", "0",
                        "--steady-sets", "2", "--update", str(page)],
                       capture_output=True, text=True)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and str(page) in r.stderr
    assert page.read_text() == "no block\n"
