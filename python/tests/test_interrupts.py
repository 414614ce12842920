"""Real signals during real runs: nothing is lost, nothing is left behind."""
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import child_env, leftovers, run, sparse_npy, start_cli

# A run of many one-worker batches, each one foreign call of about 10 ms, with
# a progress callable: a Ctrl-C that lands inside the library must still stop it.
API_CHILD = r"""
import sys
import numpy as np
import cost_terms

t = np.linspace(0.0, 500.0, 2000)
V = -85 + 125 * np.exp(-((t - 50) / 40) ** 2)
traces = np.ascontiguousarray(np.broadcast_to(np.stack((V, V / 100)), (1000, 2, 2000)))
calls = 0

def report(done):
    if calls == 0 and done == len(traces):
        print("running", flush=True)

try:
    for calls in range(2000):
        cost_terms.evaluate(traces, t, workers=1, progress=report)
except KeyboardInterrupt:
    print(f"interrupted after {calls} batches", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""

CLI_SHAPE = (12000, 2, 2000)  # 384 MB of holes: about a second of reading


def test_ctrl_c_stops_a_one_worker_run_through_the_api(tmp_path, lib_path):
    child = subprocess.Popen([sys.executable, "-c", API_CHILD], env=child_env(lib_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 3, (out, err)
    assert out.startswith("interrupted after ") and "Exception ignored" not in err


def _wait_for_temporary(folder, child):
    while not leftovers(folder):
        assert child.poll() is None, child.communicate()
        time.sleep(0.005)


@pytest.fixture
def big_input(tmp_path):
    sparse_npy(tmp_path / "in.npy", CLI_SHAPE)
    np.save(tmp_path / "t.npy", np.arange(float(CLI_SHAPE[2])))
    (tmp_path / "out.npy").write_text("previous")
    return tmp_path


@pytest.mark.parametrize("signum, status, workers", [(signal.SIGINT, 130, 1),
                                                     (signal.SIGTERM, 143, 1),
                                                     (signal.SIGINT, 130, 3)])
def test_signal_stops_the_command_line_and_keeps_the_old_output(big_input, lib_path,
                                                                 signum, status, workers):
    folder = big_input
    child = start_cli(lib_path, "evaluate", folder / "in.npy", "--t", folder / "t.npy",
                      "-o", folder / "out.npy", "--workers", workers)
    try:
        _wait_for_temporary(folder, child)
        child.send_signal(signum)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == status, err
    assert err == "cost-terms: interrupted; no output written\n"
    assert (folder / "out.npy").read_text() == "previous" and leftovers(folder) == []


def test_the_next_run_removes_what_a_killed_run_left(big_input, lib_path, capsys):
    folder = big_input
    child = start_cli(lib_path, "evaluate", folder / "in.npy", "--t", folder / "t.npy",
                      "-o", folder / "out.npy")
    try:
        _wait_for_temporary(folder, child)
        os.kill(child.pid, signal.SIGKILL)
        child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == -signal.SIGKILL and len(leftovers(folder)) == 1
    running = f".cost-terms.{socket.gethostname()}.{os.getppid()}.abcd_123.tmp"
    (folder / running).write_text("of a live process: kept")
    (folder / "small.csv").write_text("0,1,2\n1,3,4\n")
    code, _, err = run(capsys, "evaluate", folder / "small.csv", "-o", folder / "out.csv")
    assert code == 0, err
    assert leftovers(folder) == [running]
    assert (folder / "out.npy").read_text() == "previous"
