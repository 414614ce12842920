"""Every terminating signal during `evaluate -o OUT` leaves nothing behind:
SIGHUP and SIGTERM sent to the process, and Ctrl-C typed at a real
pseudo-terminal, whose line discipline sends SIGINT to the foreground
process group (a background job would ignore it)."""
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

from helpers import child_env, leftovers, sparse_npy

SHAPE = (12000, 2, 2000)  # 384 MB of holes: about a second of reading


@pytest.fixture
def big_input(tmp_path):
    sparse_npy(tmp_path / "in.npy", SHAPE)
    np.save(tmp_path / "t.npy", np.arange(float(SHAPE[2])))
    return tmp_path


def _argv(folder, output):
    return [sys.executable, "-m", "cost_terms", "evaluate", str(folder / "in.npy"), "--t",
            str(folder / "t.npy"), "-o", str(folder / output), "--no-progress"]


def _wait_for_temporary(folder, child):
    deadline = time.monotonic() + 60
    while not leftovers(folder):
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.005)


def _previous(folder, output):
    if output.endswith(".zarr"):
        import zarr
        zarr.open_group(str(folder / output), mode="w").attrs["run"] = "previous"
    else:
        (folder / output).write_text("previous")


def _is_previous(folder, output):
    if output.endswith(".zarr"):
        import zarr
        return zarr.open_group(str(folder / output), mode="r").attrs["run"] == "previous"
    return (folder / output).read_text() == "previous"


def _as_from_a_shell():
    """Default dispositions, whatever the test run inherited (under nohup
    SIGHUP is ignored, in a background job SIGINT), as a shell gives them."""
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


@pytest.mark.parametrize("output", ["out.npy", "out.zarr", "out.csv"])
@pytest.mark.parametrize("signum, status", [(signal.SIGHUP, 129), (signal.SIGTERM, 143)])
def test_a_signal_to_the_process_leaves_no_temporary(big_input, lib_path, output, signum,
                                                     status):
    if output.endswith(".zarr"):
        pytest.importorskip("zarr")
    folder = big_input
    _previous(folder, output)
    child = subprocess.Popen(_argv(folder, output), env=child_env(lib_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=_as_from_a_shell)
    try:
        _wait_for_temporary(folder, child)
        child.send_signal(signum)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == status, err
    assert err == "cost-terms: interrupted; no output written\n"
    assert leftovers(folder) == [] and _is_previous(folder, output)


def _in_a_terminal():
    """Run as the session leader with the pseudo-terminal on stdin as its
    controlling terminal: its process group is the terminal's foreground."""
    _as_from_a_shell()
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _drain(master, until):
    """What the terminal shows until `until()` holds (or the slave side closes)."""
    shown = b""
    while not until():
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: every slave descriptor is closed
                break
            if not chunk:
                break
            shown += chunk
    return shown


@pytest.mark.parametrize("output", ["out.npy", "out.zarr"])
def test_ctrl_c_at_a_terminal_leaves_no_temporary(big_input, lib_path, output):
    if output.endswith(".zarr"):
        pytest.importorskip("zarr")
    folder = big_input
    _previous(folder, output)
    master, slave = os.openpty()
    try:
        child = subprocess.Popen(_argv(folder, output), env=child_env(lib_path), stdin=slave,
                                 stdout=slave, stderr=slave, preexec_fn=_in_a_terminal)
        os.close(slave)
        slave = None
        try:
            _drain(master, lambda: bool(leftovers(folder)) or child.poll() is not None)
            assert child.poll() is None, "the run ended before it could be interrupted"
            assert os.tcgetpgrp(master) == child.pid  # the foreground process group
            os.write(master, termios.tcgetattr(master)[6][termios.VINTR])  # Ctrl-C
            shown = _drain(master, lambda: child.poll() is not None)
            child.wait(timeout=60)
            shown += _drain(master, lambda: False)
        finally:
            child.kill()
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert child.returncode == 130, shown
    assert b"cost-terms: interrupted; no output written" in shown
    assert leftovers(folder) == [] and _is_previous(folder, output)
