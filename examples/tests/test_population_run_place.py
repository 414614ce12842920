"""Where a population run lands: through links, and beside runs killed outright."""
import os
import signal
import subprocess
import time

from population_example import driver_command, simulator  # noqa: F401 (fixture)

SMALL_RUN = ["--sets", "3", "--beats", "1", "--no-figure"]
LONG_RUN = ["--sets", "400", "--threads", "1", "--no-figure"]


def _started(out, long_args=LONG_RUN):
    """A long run into `out` in its own session, once its staging folder is there."""
    proc = subprocess.Popen(driver_command(*long_args, "--out", str(out)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    stage = out.parent / f".{out.name}.partial-{proc.pid}"
    deadline = time.monotonic() + 60
    while not (stage / "traces.npy").exists():
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    return proc, stage


def _small_run(out):
    return subprocess.run(driver_command(*SMALL_RUN, "--out", str(out)),
                          capture_output=True, text=True)


def test_a_rerun_removes_what_killed_runs_left_and_spares_a_live_one(simulator, tmp_path):
    out = tmp_path / "out"
    killed, killed_stage = _started(out)
    os.killpg(killed.pid, signal.SIGKILL)  # the driver and its simulator
    killed.wait()
    assert killed_stage.exists()
    live, live_stage = _started(out)  # the next run into out removes it
    try:
        assert not killed_stage.exists()
        r = _small_run(out)
        assert r.returncode == 0, r.stderr
        assert live_stage.exists() and live.poll() is None  # its lock is held
        assert (out / "population_costs.csv").is_file()
    finally:
        os.killpg(live.pid, signal.SIGKILL)
        live.wait()
    assert _small_run(out).returncode == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_out_through_a_link_replaces_the_folder_it_points_to(simulator, tmp_path):
    runs = tmp_path / "runs"
    runs.mkdir()
    link = tmp_path / "latest"
    link.symlink_to(runs / "first")          # dangling until the first run
    for _ in range(2):                        # written, then replaced
        r = _small_run(link)
        assert r.returncode == 0, r.stderr
        assert link.is_symlink() and os.readlink(link) == str(runs / "first")
        assert (runs / "first" / "population_costs.csv").is_file()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest", "runs"]
    assert sorted(p.name for p in runs.iterdir()) == ["first"]


def test_a_link_into_a_missing_folder_is_refused_before_simulating(simulator, tmp_path):
    link = tmp_path / "latest"
    link.symlink_to(tmp_path / "gone" / "first")
    started = time.monotonic()
    r = subprocess.run(driver_command(*LONG_RUN, "--out", str(link)),
                       capture_output=True, text=True)
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert f"--out {link}: is a link to" in r.stderr and "does not exist" in r.stderr
    assert time.monotonic() - started < 20  # far less than simulating 400 sets
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest"]
