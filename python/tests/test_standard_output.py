"""Standard output: closed, a reader that leaves early, a full non-blocking pipe."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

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


def test_a_slow_reader_of_a_non_blocking_pipe_gets_every_line(tmp_path, lib_path):
    """A write into a full non-blocking pipe returns short or not at all; the
    rest must follow once the reader takes some, not be dropped."""
    args = _batch(tmp_path, 4000)
    expected = tmp_path / "expected.csv"
    file_run = subprocess.run([sys.executable, "-m", "cost_terms", *args[:-1], str(expected)],
                              env=child_env(lib_path), capture_output=True, timeout=120)
    assert file_run.returncode == 0, file_run.stderr
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    child = subprocess.Popen([sys.executable, "-m", "cost_terms", *args, "--no-progress"],
                             stdout=write_end, stderr=subprocess.PIPE, env=child_env(lib_path))
    os.close(write_end)
    time.sleep(1.5)  # the pipe fills, the writer meets EAGAIN and short writes
    with os.fdopen(read_end, "rb") as reader:
        got = reader.read()
    err = child.stderr.read()
    assert child.wait(timeout=120) == 0, err
    assert got.count(b"\n") == 4001
    assert got == expected.read_bytes()


def test_a_reader_that_leaves_after_a_while_ends_the_run_with_sigpipes_status(tmp_path,
                                                                               lib_path):
    args = _batch(tmp_path, 4000)
    r = _shell(lib_path, '/usr/bin/python3 -m cost_terms "$@" | (sleep 2; head -c 10 >/dev/null)',
               *args)
    assert r.returncode == 128 + signal.SIGPIPE, r.stderr
    assert r.stderr == ""


# Each command that writes to standard output, with arguments that get it past
# its parser; a closed standard output is refused before the inputs are read.
COMMANDS_WITH_A_REPORT = [
    ["terms"],
    ["beats", "rec.csv", "-o", "beats.csv"],
    ["beats", "rec.csv", "-o", "-"],
    ["targets", "costs.csv", "-o", "ranges.csv"],
    ["select", "costs.csv", "-o", "accepted.csv"],
    ["sensitivity", "costs.csv", "--params", "params.csv", "-o", "fit.csv"],
]


@pytest.mark.parametrize("argv", COMMANDS_WITH_A_REPORT, ids=" ".join)
def test_every_command_refuses_a_closed_standard_output_as_evaluate_does(tmp_path, lib_path,
                                                                         argv):
    r = subprocess.run(["bash", "-c", '/usr/bin/python3 -m cost_terms "$@" >&-', "cost-terms",
                        *argv], cwd=tmp_path, env=child_env(lib_path), capture_output=True,
                       text=True, timeout=60)
    if "statsmodels" in r.stderr:
        pytest.skip("sensitivity needs statsmodels")
    assert (r.returncode, r.stderr) == (1, "cost-terms: error: -: standard output is closed\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_write_all_finishes_a_write_into_a_full_pipe():
    """The writer itself, on a real non-blocking pipe read by a slow thread."""
    import threading

    from cost_terms.cli.output import write_all
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    data = bytes(range(256)) * 4096  # 1 MB, many times a pipe's buffer
    got = []

    def slow_reader():
        time.sleep(0.3)
        with os.fdopen(read_end, "rb") as reader:
            got.append(reader.read())

    thread = threading.Thread(target=slow_reader)
    thread.start()
    write_all(write_end, data)
    os.close(write_end)
    thread.join(timeout=60)
    assert got == [data]


def _slow_nonblocking_read(argv, lib_path, cwd):
    """What a reader that waits before reading gets from a non-blocking pipe."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    child = subprocess.Popen([sys.executable, "-m", "cost_terms", *argv], cwd=cwd,
                             stdout=write_end, stderr=subprocess.PIPE, env=child_env(lib_path))
    os.close(write_end)
    time.sleep(1.0)
    with os.fdopen(read_end, "rb") as reader:
        got = reader.read()
    err = child.stderr.read()
    return child.wait(timeout=120), got, err


@pytest.mark.parametrize("command", ["select", "targets"])
def test_a_table_on_standard_output_arrives_whole_through_a_non_blocking_pipe(
        tmp_path, lib_path, command):
    from cost_terms import TERM_NAMES
    args = _batch(tmp_path, 4000)
    r = subprocess.run([sys.executable, "-m", "cost_terms", *args[:-1], "costs.csv"],
                       cwd=tmp_path, env=child_env(lib_path), capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    if command == "select":
        argv = ["select", "costs.csv", "--range", TERM_NAMES[0], "-inf", "inf"]
    else:
        argv = ["targets", "--per-cell", "costs.csv"]
    to_file = subprocess.run([sys.executable, "-m", "cost_terms", *argv, "-o", "file.csv"],
                             cwd=tmp_path, env=child_env(lib_path), capture_output=True,
                             timeout=120)
    if to_file.returncode != 0:
        pytest.skip(f"{command} does not take this table: {to_file.stderr[-200:]!r}")
    code, got, err = _slow_nonblocking_read(argv + ["-o", "-"], lib_path, tmp_path)
    assert code == 0, err
    assert got == (tmp_path / "file.csv").read_bytes()
