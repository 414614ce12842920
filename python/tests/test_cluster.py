"""cost-terms evaluate --scheduler: chunks read on the workers, results in order."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import child_env, run
from cost_terms import cli
from cost_terms._internal import stores
from cost_terms._internal import cluster
from cost_terms.cli.commands import evaluate as evaluate_command

zarr = pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def data():
    traces, t = make_batch(70, 120, seed=9)
    mask = np.zeros(70, bool)
    mask[[0, 33, 69]] = True
    return traces, t, mask, cost_terms.evaluate(traces, t, mask=mask)


@pytest.fixture
def client_never_reads(monkeypatch):
    """Reading traces in this process fails; the workers import their own copy."""
    def refuse(self, rows):
        raise AssertionError("the client read traces")

    monkeypatch.setattr(stores.StoreTraces, "_rows", refuse)


def inputs(folder, traces, t, mask):
    group = zarr.open_group(str(folder / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(8, 2, traces.shape[2]))
    group.array("t", t)
    group.array("mask", mask)
    import h5py
    with h5py.File(folder / "in.h5", "w") as f:
        f["V"], f["Ca"], f["t"], f["mask"] = traces[:, 0], traces[:, 1], t, mask
    np.save(folder / "in.npy", traces)
    np.save(folder / "t.npy", t)
    np.save(folder / "mask.npy", mask)
    return {"zarr": [folder / "in.zarr"], "h5": [folder / "in.h5"],
            "npy": [folder / "in.npy", "--t", folder / "t.npy", "--mask", folder / "mask.npy"]}


@pytest.mark.parametrize("out_suffix", [".npy", ".zarr"])
def test_every_store_on_a_running_cluster_gives_the_local_bits(capsys, tmp_path, data,
                                                               two_workers,
                                                               client_never_reads, out_suffix):
    traces, t, mask, expected = data
    for kind, argv in inputs(tmp_path, traces, t, mask).items():
        out = tmp_path / f"{kind}{out_suffix}"
        code, _, err = run(capsys, "evaluate", *argv, "-o", out, "--chunk-size", 5,
                           "--scheduler", two_workers.scheduler_address)
        assert code == 0, (kind, err)
        R = np.load(out) if out_suffix == ".npy" else zarr.open_group(str(out))["costs"][...]
        assert (bits(R) == bits(expected)).all(), kind


def test_local_cluster_started_by_the_command(capsys, tmp_path, data, client_never_reads):
    traces, t, mask, expected = data
    argv = inputs(tmp_path, traces, t, mask)["zarr"]
    code, _, err = run(capsys, "evaluate", *argv, "-o", tmp_path / "o.npy",
                       "--scheduler", "local:2", "--chunk-size", 20)
    assert code == 0, err
    assert (bits(np.load(tmp_path / "o.npy")) == bits(expected)).all()


def test_progress_counts_chunks(tmp_path, data, two_workers, monkeypatch):
    traces, t, mask, _ = data
    argv = inputs(tmp_path, traces, t, mask)["zarr"]
    bars = []

    class Bar:
        def __init__(self, total, disabled, unit="set"):
            self.total, self.unit, self.n = total, unit, 0
            bars.append(self)

        def update(self, step):
            self.n += step

        def close(self):
            pass

    monkeypatch.setattr(evaluate_command, "progress_bar", Bar)
    assert cli.main(["evaluate", *map(str, argv), "-o", str(tmp_path / "o.npy"),
                     "--chunk-size", "10", "--scheduler", two_workers.scheduler_address]) == 0
    (bar,) = bars
    # 10 rows a task, rounded up to the store's chunks of 8: 16 rows, 5 tasks.
    assert (bar.unit, bar.total, bar.n) == ("chunk", 5, 5)


def test_a_killed_worker_loses_and_duplicates_no_row(tmp_path, monkeypatch):
    traces, t = make_batch(600, 150, seed=4)
    mask = np.arange(600) % 7 == 0
    expected = cost_terms.evaluate(traces, t, mask=mask)
    argv = inputs(tmp_path, traces, t, mask)["zarr"]
    chunk_bytes = 8 * traces[:8].nbytes // 8  # one store chunk of traces
    with cluster.local_cluster(3) as three, \
            distributed.Client(three) as watcher:
        pids = watcher.run(os.getpid)
        killed, largest_key = [], []

        class KillingBar:
            """After the first finished chunk, kills the worker holding the most work."""

            def __init__(self, total, disabled, unit="set"):
                self.total = total

            def update(self, step):
                largest_key.append(max(watcher.nbytes(summary=False).values(), default=0))
                if killed:
                    return
                busy = {w: len(k) for w, k in watcher.processing().items()}
                for w, keys in watcher.has_what().items():
                    busy[w] = busy.get(w, 0) + len(keys)
                victim = max(busy, key=busy.get)
                assert busy[victim] > 0
                os.kill(pids[victim], signal.SIGKILL)
                killed.append(victim)

            def close(self):
                pass

        monkeypatch.setattr(evaluate_command, "progress_bar", KillingBar)
        code = cli.main(["evaluate", *map(str, argv), "-o", str(tmp_path / "o.npy"),
                         "--chunk-size", "8", "--scheduler", three.scheduler_address])
    assert code == 0 and len(killed) == 1
    R = np.load(tmp_path / "o.npy")
    assert R.shape == expected.shape and (bits(R) == bits(expected)).all()
    # Workers keep result blocks (8 rows of terms), never a chunk of traces.
    assert max(largest_key) < chunk_bytes


def test_unreachable_scheduler_is_one_line_before_any_work(capsys, tmp_path, data, monkeypatch):
    traces, t, mask, _ = data
    argv = inputs(tmp_path, traces, t, mask)["zarr"]
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", 1)
    code, out, err = run(capsys, "evaluate", *argv, "-o", tmp_path / "o.npy",
                         "--scheduler", "tcp://127.0.0.1:9")
    assert (code, out) == (2, "") and err.count("\n") == 1
    assert err.startswith("cost-terms: error: --scheduler tcp://127.0.0.1:9: cannot reach")
    assert not (tmp_path / "o.npy").exists()


@pytest.mark.parametrize("text", ["local:0", "local:x", "127.0.0.1:8786"])
def test_a_malformed_scheduler_is_a_usage_error(capsys, text):
    with pytest.raises(SystemExit) as stop:
        cli.main(["evaluate", "x.zarr", "-o", "o.npy", "--scheduler", text])
    assert stop.value.code == 2
    assert "expected local:N" in capsys.readouterr().err


def test_inputs_held_by_the_client_are_refused(capsys, tmp_path, data):
    traces, t, mask, _ = data
    np.savez(tmp_path / "in.npz", traces=traces, t=t)
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npz", "-o", tmp_path / "o.npy",
                       "--scheduler", "local:1")
    assert code == 2 and "--scheduler needs an input the workers can read by path" in err


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_mid_run_leaves_no_output_and_no_worker(tmp_path, lib_path, signum, status):
    traces, t = make_batch(4000, 500, seed=1)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(20, 2, 500))
    group.array("t", t)
    env = child_env(lib_path)
    out = tmp_path / "out.zarr"
    argv = [sys.executable, "-m", "cost_terms", "evaluate", str(tmp_path / "in.zarr"),
            "-o", str(out), "--chunk-size", "20", "--scheduler", "local:1"]
    # A shell without job control starts background jobs with SIGINT ignored.
    run = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, text=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # The temporary output appears once the tasks are on the cluster.
        deadline = time.monotonic() + 60
        while not any(p.name.endswith(".tmp") for p in tmp_path.iterdir()):
            assert run.poll() is None and time.monotonic() < deadline, run.stderr.read()
            time.sleep(0.01)
        children = subprocess.run(["pgrep", "-P", str(run.pid)], capture_output=True,
                                  text=True).stdout.split()
        run.send_signal(signum)
        _, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == status and "Traceback" not in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.zarr"]
    assert children, "the local cluster's worker should be a child process"
    deadline = time.monotonic() + 10
    while any(os.path.exists(f"/proc/{pid}") for pid in children):
        assert time.monotonic() < deadline, "a worker process outlived the command"
        time.sleep(0.05)


def test_missing_output_folder_is_refused_before_the_cluster_starts(capsys, tmp_path, data,
                                                                    monkeypatch):
    traces, t, mask, _ = data
    argv = inputs(tmp_path, traces, t, mask)["zarr"]
    monkeypatch.setattr(cluster, "connected", None)  # any use would fail loudly
    for out in ("no/o.npy", "no/o.zarr"):
        code, _, err = run(capsys, "evaluate", *argv, "-o", tmp_path / out,
                           "--scheduler", "local:2")
        assert code == 2 and err.endswith("/no: no such folder\n"), err


def test_losing_the_scheduler_mid_run_is_one_line(capsys, tmp_path, lib_path, monkeypatch):
    traces, t = make_batch(600, 150, seed=6)
    argv = inputs(tmp_path, traces, t, np.zeros(600, bool))["zarr"]
    env = child_env(lib_path)
    scheduler_file = tmp_path / "scheduler.json"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  "127.0.0.1:0", "--scheduler-file", str(scheduler_file)], **quiet)
    worker = None
    try:
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=30) as watcher:
            address = watcher.scheduler.address
            worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       address, "--nworkers", "1", "--nthreads", "1",
                                       "--no-dashboard"], **quiet)
            watcher.wait_for_workers(1, timeout=30)

        class KillingBar:
            def __init__(self, total, disabled, unit="set"):
                pass

            def update(self, step):
                if scheduler.poll() is None:
                    scheduler.kill()
                    scheduler.wait()

            def close(self):
                pass

        monkeypatch.setattr(evaluate_command, "progress_bar", KillingBar)
        code, out, err = run(capsys, "evaluate", *argv, "-o", tmp_path / "o.npy",
                             "--chunk-size", 8, "--scheduler", address)
    finally:
        for process in (worker, scheduler):
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait(30)
    assert (code, out) == (2, "") and err.count("\n") == 1, err
    assert err == f"cost-terms: error: --scheduler {address}: lost the scheduler in the " \
                  "middle of the run\n"
    assert not (tmp_path / "o.npy").exists()
