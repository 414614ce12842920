"""A cluster run ends, and its workers' memory stays bounded, whatever the cluster does."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import child_env, run, sparse_npy
from cost_terms._internal import cluster
from cost_terms.cli.commands import evaluate as evaluate_command

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")


def _high_water_kib(client):
    """The peak resident memory of the one worker, from its /proc/self/status."""
    status = next(iter(client.run(pathlib.Path("/proc/self/status").read_text).values()))
    return int(next(line for line in status.splitlines() if line.startswith("VmHWM")).split()[1])


def test_a_memory_mapped_input_does_not_count_as_worker_memory(capsys, tmp_path):
    """A 640 MB .npy read in chunks of 32 MB: the worker's peak memory grows
    by a few chunks, not by the file (Dask pauses a worker near its limit)."""
    sparse_npy(tmp_path / "big.npy", (40000, 2, 1000))
    np.save(tmp_path / "t.npy", np.arange(1000.0))
    with cluster.local_cluster(1) as one, distributed.Client(one) as client:
        before = _high_water_kib(client)
        code, _, err = run(capsys, "evaluate", tmp_path / "big.npy", "-t", tmp_path / "t.npy",
                           "-o", tmp_path / "R.npy", "--chunk-size", 2000,
                           "--scheduler", one.scheduler_address)
        assert code == 0, err
        grown = _high_water_kib(client) - before
    assert grown < 250 * 1024, f"the worker's peak memory grew by {grown} KiB"


def test_losing_every_worker_ends_the_run_after_the_stated_wait(capsys, tmp_path, lib_path,
                                                                monkeypatch):
    traces, t = make_batch(400, 100, seed=3)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(8, 2, 100))
    group.array("t", t)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=child_env(lib_path))
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  "127.0.0.1:0", "--scheduler-file", str(scheduler_file)], **quiet)
    workers = []
    try:
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=30) as watcher:
            address = watcher.scheduler.address
            workers = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                         address, "--nthreads", "1", "--no-nanny",
                                         "--no-dashboard"], **quiet) for _ in range(2)]
            watcher.wait_for_workers(2, timeout=30)

        class KillingBar:
            """After the first finished chunk, kills every worker outright."""

            def __init__(self, total, disabled, unit="set"):
                pass

            def update(self, step):
                for worker in workers:
                    if worker.poll() is None:
                        worker.kill()
                        worker.wait()

            def close(self):
                pass

        monkeypatch.setattr(evaluate_command, "progress_bar", KillingBar)
        monkeypatch.setattr(cluster, "WORKER_WAIT_SECONDS", 2)
        started = time.monotonic()
        code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "R.npy",
                           "--chunk-size", 8, "--scheduler", address)
        assert time.monotonic() - started < 30
    finally:
        for proc in workers + [scheduler]:
            proc.kill()
            proc.wait()
    assert code == 2 and err.count("\n") == 1, err
    # Either the scattered time axis went with them, or the wait ran out.
    assert re.search(r"lost every worker(, and none joined within 2 s; \d+ of 50 chunks| "
                     r"that held the run's time axis)", err), err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zarr", "scheduler.json"]


def test_a_frozen_worker_ends_the_run_after_the_stated_wait(capsys, tmp_path, monkeypatch):
    """A worker stopped (SIGSTOP) stays on the scheduler's list and finishes nothing."""
    traces, t = make_batch(400, 100, seed=3)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(8, 2, 100))
    group.array("t", t)
    with cluster.local_cluster(1) as one, distributed.Client(one) as watcher:
        (pid,) = watcher.run(os.getpid).values()
        stopped = []

        class FreezingBar:
            def __init__(self, total, disabled, unit="set"):
                pass

            def update(self, step):
                if not stopped:
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)

            def close(self):
                pass

        monkeypatch.setattr(evaluate_command, "progress_bar", FreezingBar)
        monkeypatch.setattr(cluster, "STALL_SECONDS", 2)
        started = time.monotonic()
        try:
            code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "R.npy",
                               "--chunk-size", 8, "--scheduler", one.scheduler_address)
        finally:
            os.kill(pid, signal.SIGCONT)
        assert time.monotonic() - started < 30
    assert code == 2 and err.count("\n") == 1, err
    assert re.search(r"no chunk finished for \d+ s although workers are there; \d+ of 50 chunks", err)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zarr"]


def test_more_tasks_than_the_client_can_plan_are_refused_before_any_work(capsys, tmp_path,
                                                                        monkeypatch):
    sparse_npy(tmp_path / "many.npy", (10**7, 2, 10))  # 1.6 GB that take no disk space
    np.save(tmp_path / "t.npy", np.arange(10.0))
    monkeypatch.setattr(cluster, "connected", None)  # any use would fail loudly
    started = time.monotonic()
    code, _, err = run(capsys, "evaluate", tmp_path / "many.npy", "-t", tmp_path / "t.npy",
                       "-o", tmp_path / "R.npy", "--chunk-size", 10, "--scheduler", "local:1")
    assert code == 2 and err.count("\n") == 1, err
    assert (f"the 10000000 sets make 1000000 tasks of 10 sets, more than the "
            f"{cluster.MAX_TASKS} the client plans at once; give a --chunk-size of at least "
            f"{10**7 // cluster.MAX_TASKS}") in err
    assert time.monotonic() - started < 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["many.npy", "t.npy"]


def test_losing_two_of_three_workers_mid_run_costs_only_time(capsys, tmp_path, lib_path,
                                                             monkeypatch):
    """Workers under one nanny (`dask-worker --nworkers 3`), two killed outright
    after the first chunk: the nanny starts new ones and the run ends with
    every row, as computed here."""
    traces, t = make_batch(3000, 200, seed=8)
    expected = cost_terms.evaluate(traces, t)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(10, 2, 200))
    group.array("t", t)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=child_env(lib_path))
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  "127.0.0.1:0", "--scheduler-file", str(scheduler_file)], **quiet)
    nanny = None
    try:
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=30) as watcher:
            address = watcher.scheduler.address
            nanny = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                      address, "--nworkers", "3", "--nthreads", "1",
                                      "--memory-limit", "0", "--no-dashboard"], **quiet)
            watcher.wait_for_workers(3, timeout=30)
            pids = list(watcher.run(os.getpid).values())
        killed = []

        class KillingBar:
            def __init__(self, total, disabled, unit="set"):
                pass

            def update(self, step):
                if not killed:
                    for pid in pids[:2]:
                        os.kill(pid, signal.SIGKILL)
                    killed.extend(pids[:2])

            def close(self):
                pass

        monkeypatch.setattr(evaluate_command, "progress_bar", KillingBar)
        code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "R.npy",
                           "--chunk-size", 10, "--scheduler", address)
    finally:
        for proc in (nanny, scheduler):
            if proc is not None:
                proc.kill()
                proc.wait()
    assert code == 0 and len(killed) == 2, err
    assert (bits(np.load(tmp_path / "R.npy")) == bits(expected)).all()
