"""`-o -` when standard output is closed, or a reader leaves early."""
import signal
import subprocess

import numpy as np

from conftest import make_batch
from helpers import child_env


def _batch(folder, count):
    traces, t = make_batch(count, 60, seed=3)
    np.save(folder / "traces.npy", traces)
    np.save(folder / "t.npy", t)
    return ["evaluate", str(folder / "traces.npy"), "-t", str(folder / "t.npy"), "-o", "-"]


def _shell(lib_path, line, *args):
    return subprocess.run(["bash", "-c", f"set -o pipefail; {line}", "cost-terms", *args],
                          env=child_env(lib_path), capture_output=True, text=True, timeout=60)


def test_a_closed_standard_output_is_one_line_before_any_work(tmp_path, lib_path):
    args = _batch(tmp_path, 3)
    r = _shell(lib_path, '/usr/bin/python3 -m cost_terms "$@" >&-', *args)
    assert r.returncode == 1
    assert r.stderr == "cost-terms: error: -: standard output is closed\n"


def test_a_reader_that_leaves_ends_the_run_as_a_closed_pipe_does(tmp_path, lib_path):
    """Silently, with the status of SIGPIPE, as `yes | head -1` ends."""
    args = _batch(tmp_path, 3000)
    r = _shell(lib_path, '/usr/bin/python3 -m cost_terms "$@" | head -c 10 >/dev/null', *args)
    assert r.returncode == 128 + signal.SIGPIPE
    assert r.stderr == ""
