"""docs/beats.md prints the numbers that examples/recordings/beats_docs.py makes."""
import os
import subprocess
import sys

from population_example import REPO, simulator  # noqa: F401 (fixture)


def test_beats_page_numbers_are_current(simulator):
    r = subprocess.run([sys.executable, "-m", "examples.recordings.beats_docs",
                        "--check", "--simulator", str(simulator)],
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
