"""The output folder holds one complete run, whatever happens to the next."""
import hashlib
import os
import signal
import subprocess
import time
from contextlib import contextmanager

import pytest

from population_example import driver_command, simulator  # noqa: F401 (fixture)

SMALL_RUN = ["--sets", "5", "--beats", "1"]


def _snapshot(folder):
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def _leftovers(out):
    return sorted(p.name for p in out.parent.iterdir() if p.name.startswith(f".{out.name}."))


def _simulator_running(pid, stage):
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except FileNotFoundError:
        return False
    for child in children:
        try:
            if open(f"/proc/{child}/comm").read().strip() == "lr91_population":
                return True
        except FileNotFoundError:
            pass
    return False


def _csv_started(pid, stage):
    return (stage / "population_costs.csv").exists()


def _chunks_arriving(pid, stage):
    return (stage / "population.zarr" / "costs").exists()


# (moment, arguments that make that moment last, how to see it has come)
MOMENTS = [
    ("simulation", ["--sets", "400", "--threads", "1"], _simulator_running),
    ("CSV writing", ["--sets", "4000", "--beats", "1", "--bcl", "200", "--dt-upstroke", "0",
                     "--dt-record", "20", "--no-figure"], _csv_started),
    ("Dask run", ["--sets", "400", "--scheduler", "local:2", "--chunk", "5"], _chunks_arriving),
]


@pytest.mark.parametrize("moment, args, arrived", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_ctrl_c_leaves_the_previous_complete_run(simulator, tmp_path, moment, args, arrived):
    out = tmp_path / "out"
    subprocess.run(driver_command(*SMALL_RUN, "--out", str(out)), check=True,
                   capture_output=True)
    before = _snapshot(out)
    assert {"population.png", "population_costs.csv", "traces.npy"} <= set(before)

    proc = subprocess.Popen(driver_command(*args, "--out", str(out)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stage = tmp_path / f".out.partial-{proc.pid}"
    deadline = time.monotonic() + 60
    while not arrived(proc.pid, stage):
        assert proc.poll() is None, f"the run ended before the {moment}"
        assert time.monotonic() < deadline
        time.sleep(0.001)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)

    assert proc.returncode == 130, err
    assert err.strip().splitlines()[-1].startswith("run_population: interrupted")
    assert _snapshot(out) == before
    assert _leftovers(out) == []


def test_a_finished_run_replaces_every_file(simulator, tmp_path):
    out = tmp_path / "out"
    subprocess.run(driver_command(*SMALL_RUN, "--out", str(out)), check=True,
                   capture_output=True)
    (out / "stale.txt").write_text("from an earlier run\n")
    subprocess.run(driver_command(*SMALL_RUN, "--no-figure", "--seed", "3", "--out", str(out)),
                   check=True, capture_output=True)
    assert not (out / "population.png").exists() and not (out / "stale.txt").exists()
    assert (out / "population_costs.csv").read_text().count("\n") == 6
    assert _leftovers(out) == []


@contextmanager
def _small_disk(path, size):
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode:
        pytest.skip(f"a full disk needs a tmpfs of our own: mount failed "
                    f"({mounted.stderr.strip() or 'not root'})")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


# Runs that fill a 1 MB disk: with the simulator's traces, or with the
# driver's own files once short traces fit.
FILLING = {
    "traces": (["--sets", "30"], "traces.npy"),
    "cost table": (["--sets", "700", "--dt-upstroke", "0", "--dt-record", "100"],
                   "population_costs.csv"),
}


@pytest.mark.parametrize("filled_by", FILLING)
def test_a_full_disk_is_one_line_and_leaves_the_previous_run(simulator, tmp_path, filled_by):
    args, named = FILLING[filled_by]
    with _small_disk(tmp_path / "disk", "1m") as disk:
        out = disk / "out"
        subprocess.run(driver_command("--sets", "3", "--beats", "1", "--no-figure",
                                      "--out", str(out)), check=True, capture_output=True)
        before = _snapshot(out)
        run = subprocess.run(driver_command(*args, "--beats", "1", "--out", str(out)),
                             capture_output=True, text=True)
        assert run.returncode == 1, run.stderr
        last = run.stderr.replace("\r", "\n").strip().splitlines()[-1]
        assert last.startswith("run_population: ") and "No space left on device" in last
        assert named in last
        assert _snapshot(out) == before
        assert _leftovers(out) == []
