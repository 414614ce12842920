"""docs/performance-figures.md is what bench/performance_page.py writes from the figures it recorded."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_performance_page_shows_its_recorded_figures():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "performance_page.py"), "check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
