"""A population farmed to Dask workers, one task per chunk of sets.

Each task draws its chunk of sets from the seed and the chunk's place (a
Latin hypercube, drawn whole on the client, travels as rows), simulates and
evaluates it on a worker (chunk_job.simulate_chunk).  Rows land
in the store by set index as tasks finish, so the result is the same bits
whatever the number of workers, the chunk size or the order of completion.
A task lost with its worker is run again by the scheduler.
"""
import socket

import numpy as np

import cost_terms

from examples.population import chunk_job
from examples.population import class_traces
from examples.population import interrupts
from examples.population import population_store
from examples.population import run_folder
from examples.population import simulation

RETRIES = 3
WORKER_WAIT_S = 30


class SchedulerUnreachable(Exception):
    pass


class NoWorkers(Exception):
    pass


class ChunkFailed(Exception):
    pass


def connect(address):
    """(client, cluster): a new local cluster for local:N, else the running one."""
    from distributed import Client, LocalCluster

    if address.startswith("local:"):
        cluster = LocalCluster(n_workers=int(address[len("local:"):]), threads_per_worker=1,
                               processes=True, dashboard_address=None)
        return Client(cluster), cluster
    try:
        # A refused connection answers at once; the client would retry it
        # until its timeout.
        if address.startswith("tcp://"):
            host, _, port = address[len("tcp://"):].rpartition(":")
            socket.create_connection((host.strip("[]"), int(port)), timeout=10).close()
        client = Client(address, timeout="10s")
    except (OSError, TimeoutError, ValueError) as exc:
        raise SchedulerUnreachable(f"--scheduler {address}: cannot reach the scheduler "
                                   f"({exc})") from None
    try:
        # Tasks would wait forever on a scheduler without workers.
        client.wait_for_workers(1, timeout=WORKER_WAIT_S)
    except TimeoutError:
        client.close()
        raise NoWorkers(f"--scheduler {address}: no worker joined within "
                        f"{WORKER_WAIT_S} s") from None
    _check_workers_import_the_driver(client, address)
    return client, None


def _check_workers_import_the_driver(client, address):
    """Tasks of a worker that cannot import the driver's modules fail on
    unpickling, and the run would wait on them silently: checked first.
    exec travels by name, so the check itself needs nothing on the worker."""
    try:
        client.run(exec, "import examples.population.chunk_job, cost_terms")
    except Exception as exc:  # noqa: BLE001 - any worker-side failure, named below
        client.close()
        raise NoWorkers(f"--scheduler {address}: a worker cannot import the driver "
                        f"({type(exc).__name__}: {exc}); start the workers with "
                        f"PYTHONPATH={simulation.REPO}:{simulation.REPO / 'python'}") from None


def simulate_and_evaluate(client, design, protocol, *, simulator, threads, chunk, store_path,
                          keep_traces, progress=True):
    """Population (traces: the store's array or None) and costs R, in set order.

    design: a sampling.Design; each task draws its own sets from it.
    """
    from distributed import as_completed
    from tqdm import tqdm

    sets = design.sets
    starts = list(range(0, sets, chunk))
    futures = client.map(chunk_job.simulate_chunk,
                         [design.chunk(s, min(s + chunk, sets)) for s in starts],
                         protocol=protocol, simulator=str(simulator), threads=threads,
                         keep_traces=keep_traces, retries=RETRIES, pure=False)
    start_of = {f.key: s for f, s in zip(futures, starts)}
    R = np.empty((sets, len(cost_terms.TERM_NAMES)))
    mask = np.empty(sets, dtype=np.uint8)
    outcome = np.empty(sets, dtype=np.uint8)
    beats = np.empty(sets, dtype=np.uint32)
    drawn = np.empty((sets, len(design.parameters)))
    store = t = None
    examples = {}
    records = {}  # the simulator's record of each chunk, by its first set
    bar = tqdm(total=len(futures), unit="chunk", desc="simulate+evaluate",
               disable=not progress)
    try:
        for future in as_completed(futures):
            s = start_of[future.key]
            try:
                part = future.result()
            except Exception as exc:
                raise ChunkFailed(f"sets {s} to {min(s + chunk, sets) - 1} failed on their "
                                  f"worker after {RETRIES} retries: {exc}") from None
            if store is None:
                t = part["t"]
                with run_folder.writing(store_path):
                    store = population_store.PopulationStore(
                        store_path, sets, design.parameters, t, chunk=chunk,
                        keep_traces=keep_traces)
            elif part["t"].tobytes() != t.tobytes():
                raise ChunkFailed(f"sets {s} to {min(s + chunk, sets) - 1}: their worker's "
                                  "simulator recorded on another time axis")
            n = len(part["costs"])
            R[s:s + n], drawn[s:s + n] = part["costs"], part["params"]
            mask[s:s + n], outcome[s:s + n] = part["mask"], part["outcome"]
            beats[s:s + n] = part["beats"]
            records[s] = part["record"]
            examples = class_traces.merge(examples, {
                name: (sets + s, traces) for name, (sets, traces) in part["class_traces"].items()})
            with run_folder.writing(store_path):
                store.write(s, part["costs"], part["params"], part["mask"], part["outcome"],
                            part["traces"], beats=part["beats"])
            future.release()
            bar.update(1)
            interrupts.raise_if_received()  # in case Dask swallowed it
    finally:
        bar.close()
    with run_folder.writing(store_path):
        class_traces.write(store.group, examples)
    pop = simulation.Population(traces=store.traces, t=t, mask=mask, outcome=outcome,
                                params=drawn, param_names=list(design.parameters),
                                info=simulation.merged_record(
                                    [records[s] for s in sorted(records)], beats,
                                    sorted(records)),
                                beats=beats)
    return pop, R
