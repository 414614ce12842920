"""bench/store_layouts.py, whose tables docs/stores-performance.md shows, runs
end to end on a small store and holds every configuration to the same bits."""
import subprocess
import sys

import numpy as np

from conftest import PYTHON_DIR, make_batch
from helpers import child_env

BENCH = PYTHON_DIR.parent / "bench" / "store_layouts.py"


def test_the_store_layout_bench_prints_its_tables(tmp_path, lib_path):
    traces, t = make_batch(6, 50, seed=2)
    np.save(tmp_path / "traces.npy", traces)
    np.save(tmp_path / "t.npy", t)
    configs = ["memory:1", "npy:2", "workers:2/4"]
    r = subprocess.run([sys.executable, BENCH, "--traces", tmp_path / "traces.npy",
                        "--t", tmp_path / "t.npy", "--sets", "30", "--layouts", "blosc:8",
                        "h5:16", "--configs", *configs, "--repeat", "1",
                        "--work", tmp_path / "work"],
                       env=child_env(lib_path), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    rows = [line for line in r.stdout.splitlines() if line.startswith(("| blosc", "| h5"))]
    names = ["memory:1", "npy:2", "workers:2, --chunk-size 4"]
    assert [row.split(" | ")[1] for row in rows[:6]] == names * 2
    assert "every run's costs identical bit for bit" in r.stdout
