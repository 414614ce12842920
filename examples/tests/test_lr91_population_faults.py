"""lr91_population against a disk too small for its run and a signal mid-run."""
import os
import signal
import subprocess
import time

import pytest

from population_example import simulator  # noqa: F401 (fixture)


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MB tmpfs; skips where none can be mounted."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    folder = tmp_path / "disk"
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def _sets(path, count):
    path.write_text("GNa,Gsi,GK,GK1,GKp,Gb\n" + "1,1,1,1,1,1\n" * count)
    return path


def test_a_run_larger_than_the_free_disk_is_refused_before_simulating(simulator, small_disk,
                                                                      tmp_path):
    sets = _sets(tmp_path / "sets.csv", 1000)
    started = time.monotonic()
    r = subprocess.run([str(simulator), "--params", sets, "--out", small_disk, "--quiet"],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr.startswith(f"lr91_population: {small_disk}/traces.npy: No space left on "
                               "device (the 1000 sets need 47.8 MB")
    assert r.stderr.count("\n") == 1
    assert os.listdir(small_disk) == []
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_mid_run_removes_the_partial_files(simulator, tmp_path, signum):
    out = tmp_path / "out"
    sets = _sets(tmp_path / "sets.csv", 20000)
    run = subprocess.Popen([str(simulator), "--params", sets, "--beats", "50", "--threads", "2",
                            "--out", out, "--progress"], stderr=subprocess.PIPE, text=True)
    assert run.stderr.readline().startswith("progress ")  # simulating, traces.npy sized
    assert (out / "traces.npy").stat().st_size > 900e6
    run.send_signal(signum)
    assert run.wait(timeout=10) == -signum
    assert os.listdir(out) == []
