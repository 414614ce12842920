"""Evaluating a stored batch on a Dask cluster (`cost-terms evaluate --scheduler`).

The client sends each worker the time axis once, and each task the store's
path and a row range, never the traces: a task opens the store where it
runs, reads its rows, evaluates them and returns the (rows, TERMS_PER_SET)
block.  Dask schedules, retries the tasks of a lost worker and brings the
blocks back; the client writes them in order.
"""
import contextlib
import gc
import logging
import signal
import threading
import time
import urllib.parse
import uuid

import numpy as np

from .. import console
from . import chunk_pipeline, machine

CONNECT_TIMEOUT = 5  # seconds; a wrong address must not hold up the command line


class ClusterError(ValueError):
    """A cluster that cannot be reached, cannot run the package, or was lost."""


def parse_scheduler(text):
    """'local:N' -> ('local', N); 'tcp://HOST:PORT' -> ('address', text); else ValueError."""
    if text.startswith("local:"):
        try:
            workers = int(text[len("local:"):])
        except ValueError:
            workers = 0
        if workers < 1:
            raise ValueError(f"{text}: expected local:N with N at least 1")
        return ("local", workers)
    if "://" in text:
        return ("address", text)
    raise ValueError(f"{text}: expected local:N or tcp://HOST:PORT")


ADDRESS_SCHEMES = ("tcp", "tls")


def check_scheduler(scheduler):
    """Refuses, before any work, a cluster that cannot be: more local workers
    than usable cores, an address without a host or with a bad port, or one
    that only exists inside a single process (inproc://)."""
    kind, value = scheduler
    label = _label(scheduler)
    if kind == "local":
        cores = machine.usable_cores()
        if value > cores:
            raise ClusterError(f"{label}: more workers than the {cores} cores this process "
                               f"may use; at most local:{cores}")
        return
    parts = urllib.parse.urlsplit(value)
    if parts.scheme == "inproc":
        raise ClusterError(f"{label}: the address of a scheduler inside one process; "
                           "expected tcp://HOST:PORT")
    if parts.scheme not in ADDRESS_SCHEMES:
        raise ClusterError(f"{label}: unknown protocol {parts.scheme!r}; expected "
                           "tcp://HOST:PORT (or tls://)")
    try:
        port = parts.port
    except ValueError:
        port_text = parts.netloc.rpartition(":")[2]
        if port_text.isdigit():
            raise ClusterError(f"{label}: port {port_text} is not from 1 to 65535") from None
        raise ClusterError(f"{label}: port {port_text!r} is not a number") from None
    if not parts.hostname:
        raise ClusterError(f"{label}: no host; expected tcp://HOST:PORT")
    if port == 0 or parts.path not in ("", "/"):
        raise ClusterError(f"{label}: expected tcp://HOST:PORT with a port from 1 to 65535")


def _worker_library():
    """Runs on each worker: the package is importable and its library loads."""
    from . import lib
    return str(lib.resolve(None)._name)


def local_cluster(workers):
    """A distributed.LocalCluster of `workers` one-thread processes on loopback.

    No dashboard; its HTTP server (health checks) takes a free port, as the
    default 8787 may belong to another cluster on the machine.
    """
    from distributed import LocalCluster
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                        silence_logs=logging.CRITICAL)


def _label(scheduler):
    kind, value = scheduler
    return f"--scheduler local:{value}" if kind == "local" else f"--scheduler {value}"


@contextlib.contextmanager
def _quiet_dask_logs():
    """Dask's own log lines (a lost scheduler, the reconnection given up)
    would come on top of the command's one-line error.  Its loggers carry
    levels of their own, so logging is turned off as a whole for the run."""
    logging.disable(logging.ERROR)
    try:
        yield
    finally:
        gc.collect()  # asyncio reports a dropped failed future when it is collected
        logging.disable(logging.NOTSET)


@contextlib.contextmanager
def connected(scheduler):
    """A distributed.Client on the cluster `scheduler` names, checked before any work."""
    import dask
    from distributed import Client
    kind, value = scheduler
    with contextlib.ExitStack() as stack:
        stack.enter_context(_quiet_dask_logs())
        # A result held by a worker that died is found missing when fetching
        # it fails to connect; Dask's default would wait 30 s for that.
        stack.enter_context(dask.config.set(
            {"distributed.comm.timeouts.connect": f"{CONNECT_TIMEOUT}s"}))
        if kind == "local":
            cluster = stack.enter_context(local_cluster(value))
            client = stack.enter_context(Client(cluster))
        else:
            try:
                client = stack.enter_context(Client(value, timeout=CONNECT_TIMEOUT))
            except OSError as exc:
                raise ClusterError(f"{_label(scheduler)}: cannot reach the scheduler "
                                   f"({exc})") from None
            try:
                client.wait_for_workers(1, timeout=CONNECT_TIMEOUT)
            except TimeoutError:
                raise ClusterError(f"{_label(scheduler)}: the scheduler has no workers "
                                   f"(none joined within {CONNECT_TIMEOUT} s)") from None
        try:
            client.run(_worker_library)
        except Exception as exc:  # noqa: BLE001 - any worker-side failure, named below
            raise ClusterError(f"{_label(scheduler)}: a worker cannot run cost_terms "
                               f"({type(exc).__name__}: {exc}); install the package "
                               "and its library on every worker") from None
        yield client


# The client plans every task before the first runs.  A store claiming
# 10^12 sets would need gigabytes for the plan alone (about 5 KB a task was
# measured with dask 2022.12); past this many tasks the run is refused.
MAX_TASKS = 100_000


def check_task_count(source, chunk_size):
    """Refuses a run of more tasks than the client can plan, before any work."""
    rows = chunk_pipeline.rows_per_chunk(chunk_size, source.row_chunk)
    tasks = -(-source.shape[0] // rows)
    if tasks > MAX_TASKS:
        least = -(-source.shape[0] // MAX_TASKS)
        raise ClusterError(f"--chunk-size {chunk_size}: the {source.shape[0]} sets make "
                           f"{tasks} tasks of {rows} sets, more than the {MAX_TASKS} the "
                           f"client plans at once; give a --chunk-size of at least {least}")


def submitted_costs(client, source, t, mask, chunk_size):
    """Futures of the (rows, TERMS_PER_SET) cost blocks of a StoreTraces, in row order.

    The time axis goes to every worker once, before any task (a task of
    its own that each worker fetched from another cost 0.4-1.0 s summed);
    each task reads its own rows where it runs, into a buffer its worker
    keeps from task to task.
    """
    from . import checks

    count = source.shape[0]
    skip = np.zeros(count, np.uint8) if mask is None else checks.skip_bytes(mask, count)
    [t_everywhere] = client.scatter([checks.as_float64(t)], broadcast=True)
    rows = chunk_pipeline.rows_per_chunk(chunk_size, source.row_chunk)
    run = uuid.uuid4().hex  # another run on the same cluster has keys of its own
    return [client.submit(chunk_pipeline.rows_task, source, a, b, t_everywhere, skip[a:b],
                          key=f"cost-terms-rows-{a}-{b}-{run}", pure=False)
            for a, b in chunk_pipeline.chunk_bounds(count, rows)]


# How often the waiting client looks for finished blocks and held signals.
POLL_SECONDS = 0.05
# A run whose workers are all gone waits this long for one to join, then
# gives up: Dask itself would wait for ever.
WORKER_WAIT_SECONDS = 60
# A run whose workers are there but finish nothing (frozen, paused for
# memory, or stuck on a lost result) gives up after this long, or after 20
# times the longest wait between two chunks so far if that is longer.
STALL_SECONDS = 600
STALL_FACTOR = 20


class _Watch:
    """Notes when the cluster last had a worker (asking the scheduler once a
    second) and when a chunk last finished."""

    def __init__(self, client):
        self._client = client
        self._asked = self._seen = self._finished = time.monotonic()
        self._longest_gap = 0.0

    def finished(self):
        now = time.monotonic()
        self._longest_gap = max(self._longest_gap, now - self._finished)
        self._finished = now

    def stalled_for(self):
        """Seconds without a finished chunk, once that exceeds the allowed wait."""
        idle = time.monotonic() - self._finished
        return idle if idle > max(STALL_SECONDS, STALL_FACTOR * self._longest_gap) else None

    def workerless_for(self):
        now = time.monotonic()
        if now - self._asked >= 1.0:
            self._asked = now
            if self._client.nthreads():
                self._seen = now
        return now - self._seen


@contextlib.contextmanager
def _signals_held():
    """Within the block SIGINT, SIGTERM and SIGHUP only note that they came;
    the returned check() raises them (KeyboardInterrupt, console.Terminated).

    Dask runs Python code of its own in this thread (garbage-collection
    callbacks among it), and an exception raised there by a signal handler
    is printed and dropped: the run would go on as if nothing had come.
    """
    if threading.current_thread() is not threading.main_thread():
        yield lambda: None
        return
    arrived = []

    def note(signum, frame):
        arrived.append(signum)

    def check():
        if arrived:
            if arrived[0] in console.TERMINATING:
                raise console.Terminated(arrived[0])
            raise KeyboardInterrupt()

    previous = {signum: signal.getsignal(signum)
                for signum in (signal.SIGINT,) + console.TERMINATING}
    for signum, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(signum, note)
    try:
        yield check
        check()  # one that came after the last look
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _in_order(client, futures, bar, label, check_signals):
    """Blocks handed on in row order.  Dask fetches each result as soon as
    its task is done, many at a time; a block's future is dropped once its
    rows are in hand, so the cluster can forget them.

    A task's own exception (a store unreadable on its worker) comes through
    as it is; losing the scheduler, or a task that took its workers down
    with it time after time, becomes one ClusterError.
    """
    from distributed import CancelledError, KilledWorker, as_completed

    position = {future.key: i for i, future in enumerate(futures)}
    finished = as_completed(futures, with_results=True)
    del futures
    ready = {}
    next_index = 0
    watch = _Watch(client)
    try:
        while not finished.is_empty():
            check_signals()
            if not finished.has_ready():
                done = f"{next_index + len(ready)} of {len(position)} chunks were done"
                if watch.workerless_for() > WORKER_WAIT_SECONDS:
                    raise ClusterError(f"{label}: lost every worker, and none joined within "
                                       f"{WORKER_WAIT_SECONDS} s; {done}")
                stalled = watch.stalled_for()
                if stalled is not None:
                    raise ClusterError(f"{label}: no chunk finished for {stalled:.0f} s "
                                       f"although workers are there; {done}")
                time.sleep(POLL_SECONDS)  # a signal cuts the sleep short
                continue
            watch.finished()
            batch = finished.next_batch(block=False)
            for future, rows in batch:
                if isinstance(rows, CancelledError):
                    raise rows  # nothing here cancels them: the cluster dropped them
                if future.status == "error":
                    # next_batch hands a failed task's (type, exception, traceback) on
                    # as if it were the result; the task's own exception is the message.
                    raise rows[1].with_traceback(None)
                ready[position[future.key]] = rows
            bar.update(len(batch))
            del batch
            while next_index in ready:
                yield ready.pop(next_index)
                next_index += 1
    except KilledWorker as exc:
        raise ClusterError(f"{label}: {exc}") from None
    except CancelledError:
        if client.status == "running":  # the scheduler is there; the data is not
            raise ClusterError(f"{label}: lost every worker that held the run's time axis, "
                               "so its tasks cannot run; start workers and run again") from None
        raise ClusterError(f"{label}: lost the scheduler in the middle of the run") from None
    except Exception as exc:  # noqa: BLE001 - re-raised unless the scheduler is gone
        if client.status == "running":
            raise
        raise ClusterError(f"{label}: lost the scheduler ({exc})") from None


@contextlib.contextmanager
def row_blocks(scheduler, source, t, mask, chunk_size, progress_bar):
    """Yields an iterator of (rows, TERMS_PER_SET) blocks in row order, computed on the cluster.

    progress_bar(total) makes the bar, which counts finished chunks.
    """
    check_task_count(source, chunk_size)
    with connected(scheduler) as client, _signals_held() as check_signals:
        futures = submitted_costs(client, source, t, mask, chunk_size)
        bar = progress_bar(len(futures))
        # Closing the client on the way out releases whatever it still holds.
        try:
            yield _in_order(client, futures, bar, _label(scheduler), check_signals)
        finally:
            bar.close()
