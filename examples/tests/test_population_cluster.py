"""The population farmed to Dask workers gives the one-machine result."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

# First: it puts the package and the driver on sys.path.
from population_example import (PIPELINE_ARGS, REPO, bits, load_store,  # noqa: F401
                                pipeline, run_driver, simulator)

from examples.population import chunk_job  # noqa: E402
from examples.population import options, sampling  # noqa: E402
from examples.population import simulation  # noqa: E402

STORED = ("costs", "params", "mask", "outcome")


def _same_rows(out, reference):
    got, want = load_store(out), load_store(reference)
    for name in STORED:  # bit for bit
        assert got[name].dtype == want[name].dtype and got[name].shape == want[name].shape
        assert got[name].tobytes() == want[name].tobytes(), name
    assert (out / "population_costs.csv").read_bytes() == \
        (reference / "population_costs.csv").read_bytes()
    return got


@pytest.mark.parametrize("sampler", options.SAMPLERS)
def test_a_task_simulates_exactly_its_slice_of_the_sets(pipeline, sampler):
    reference, _ = pipeline
    design = sampling.Design(sampler, 2, 20)
    protocol = simulation.Protocol(beats=5, bcl=1000.0, dt_record=0.5, dt_upstroke=0.01)
    part = chunk_job.simulate_chunk(design.chunk(5, 12), protocol, simulator=None, threads=1,
                                    keep_traces=False)
    assert bits(part["params"]).tolist() == bits(design.rows()[5:12]).tolist()
    assert part["traces"] is None and len(part["costs"]) == len(part["mask"]) == 7
    if sampler == "log-uniform":  # the sets of the one-machine run
        assert bits(part["costs"]).tolist() == bits(load_store(reference)["costs"][5:12]).tolist()


def test_a_local_cluster_gives_the_one_machine_bits(pipeline, tmp_path):
    reference, _ = pipeline
    out = tmp_path / "out"
    status, text = run_driver(PIPELINE_ARGS + ["--scheduler", "local:2", "--chunk", "7",
                                               "--keep-traces", "--out", str(out)])
    assert status == 0 and "on 2 Dask workers" in text
    got = _same_rows(out, reference)
    # Sets whose simulation failed stay in place, masked.
    assert got["mask"].sum() > 0
    assert bits(got["traces"]).tolist() == bits(np.load(reference / "traces.npy")).tolist()
    assert bits(got["t"]).tolist() == bits(np.load(reference / "t.npy")).tolist()
    # Written 7 sets at a time, in any order, into raw chunks of more rows:
    # the command reads them back to the study's costs.
    costs = tmp_path / "costs.npy"
    subprocess.run([sys.executable, "-m", "cost_terms", "evaluate", str(out / "population.zarr"),
                    "-o", str(costs), "--workers", "2", "--no-progress"], check=True,
                   env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert bits(np.load(costs)).tolist() == bits(got["costs"]).tolist()
    assert sorted(p.name for p in out.iterdir()) == [
        "population.png", "population.zarr", "population_costs.csv", "simulation.json"]
    # One writer of the run record: the farmed run's is the simulator's own,
    # merged over its chunks, plus how the run was farmed out.
    local, farmed = (json.loads((d / "simulation.json").read_text()) for d in (reference, out))
    farming = {"scheduler", "chunk", "workers", "simulator_seconds"}
    assert set(farmed) == set(local) | farming
    varying = farming | {"seconds", "threads"}
    assert {k: v for k, v in farmed.items() if k not in varying} == \
        {k: v for k, v in local.items() if k not in varying}
    assert farmed["units"]["Ca"] == local["units"]["Ca"] and farmed["sets"] == 20


def _taken_back(dask_scheduler, keys):
    """Keys the scheduler took back from a worker while it was running them."""
    return sorted({entry[0] for entry in dask_scheduler.transition_log
                   if entry[0] in keys and entry[1:3] == ("processing", "released")})


def test_a_worker_killed_mid_run_loses_and_duplicates_no_row(simulator, tmp_path):
    from distributed import Client, LocalCluster

    args = ["--sets", "48", "--seed", "2", "--beats", "20", "--no-figure"]
    reference = tmp_path / "one-machine"
    assert run_driver(args + ["--out", str(reference)])[0] == 0

    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        out = tmp_path / "cluster"
        result = {}
        run = threading.Thread(target=lambda: result.update(status=run_driver(
            args + ["--scheduler", cluster.scheduler_address, "--chunk", "2",
                    "--out", str(out)])[0]))
        run.start()
        deadline = time.monotonic() + 60
        while not any(client.processing().values()):
            assert run.is_alive() and time.monotonic() < deadline
            time.sleep(0.005)
        victim, running = next((w, keys) for w, keys in client.processing().items() if keys)
        assert run.is_alive()
        os.kill(pids[victim], signal.SIGKILL)
        run.join(timeout=120)
        assert pids[victim] not in client.run(os.getpid).values()
        # The kill hit running work, which the scheduler ran again elsewhere.
        assert client.run_on_scheduler(_taken_back, keys=set(running))

    assert not run.is_alive() and result["status"] == 0
    _same_rows(out, reference)
