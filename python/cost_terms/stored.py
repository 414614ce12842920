"""Cost terms of stored traces, read and evaluated a chunk at a time.

    R = cost_terms.stored.evaluate_store("runs.zarr", workers=8)
    R = cost_terms.stored.evaluate_store("runs.zarr", scheduler="local:4")

A .zarr group or an .h5/.hdf5 file holds the arrays of an .npz ('traces'
(N, 2, L) or 'V' and 'Ca', 't', optionally 'mask'); a .npy trace block is
read by rows with plain reads, never mapped.  With workers=K each of K
threads reads the chunks it evaluates; with scheduler= a Dask cluster's workers read theirs
from the path themselves.  The rows are the bits cost_terms.evaluate gives
for the same traces in memory.  row_blocks hands the rows on block by block,
in order, for a writer that streams them (the command line does).
"""
import contextlib
from pathlib import Path

import numpy as np

from . import batch
from ._internal import chunk_pipeline, checks, pages, stores
from .terms import TERMS_PER_SET, TERMS_PER_TRACE

CHUNK_SIZE = 4096  # parameter sets read and evaluated at a time


class _SilentBar:
    n = 0

    def update(self, step):
        self.n += step

    def close(self):
        pass


def _silent_bar(total, unit):
    return _SilentBar()


def check_scheduler(scheduler):
    """The scheduler text (local:N, tcp://HOST:PORT) as ('local', N) or
    ('address', text), refused before any work where it cannot be
    (ValueError naming it)."""
    from ._internal import cluster
    parsed = cluster.parse_scheduler(scheduler) if isinstance(scheduler, str) else scheduler
    cluster.check_scheduler(parsed)
    return parsed


def by_path(traces):
    """What a cluster's workers read their chunks of `traces` from, by path:
    the store itself, or the .npy block behind a memory map; None for traces
    that live only in this process."""
    if isinstance(traces, stores.StoreTraces):
        return traces
    if isinstance(traces, np.memmap) and traces.filename is not None:
        return stores.npy_traces(traces.filename)
    return None


def _in_threads(traces, t, mask, workers, chunk_size, bar):
    count = traces.shape[0]
    if isinstance(traces, stores.StoreTraces):
        # Each thread reads its own chunks: reading is most of a store's time.
        # Together they hold about chunk_size sets, as one reader would.  A
        # compressed chunk is decoded whole, so a task takes whole ones; raw
        # rows are read at their offset, and tasks that split a store chunk
        # keep the threads busy to the end (20 chunks on 8 threads left the
        # last round half idle).
        rows = -(-chunk_size // workers)
        if not traces.reads_raw_rows():
            rows = chunk_pipeline.rows_per_chunk(rows, traces.row_chunk)
        yield from chunk_pipeline.evaluated_chunks(traces, t, mask, rows, workers,
                                                   lambda done: bar.update(done - bar.n))
        return
    for start in range(0, count, chunk_size):
        stop = min(start + chunk_size, count)

        def advance(done, base=start):
            bar.update(base + done - bar.n)

        block = pages.read_rows(traces, start, stop)
        rows = batch.evaluate(block, t, mask=None if mask is None else mask[start:stop],
                              workers=workers, progress=advance, check_time=False)
        pages.release(block)
        yield rows


@contextlib.contextmanager
def row_blocks(traces, t, mask=None, *, workers=1, scheduler=None, chunk_size=CHUNK_SIZE,
               progress_bar=None):
    """Yields an iterator of the (n, TERMS_PER_SET) cost blocks of `traces`,
    in row order ((n, TERMS_PER_TRACE) for V only).

    Parameters
    ----------
    traces : StoreTraces or ndarray, (N, 2, L) or (N, 1, L)
        As cost_terms.read_batch gives them.
    t : ndarray, (L,)
        The checked time axis, passed on as it is.
    mask : ndarray of uint8, (N,), optional
    workers : int
        Threads on this machine; each reads the chunks it evaluates.
    scheduler : str or tuple, optional
        local:N or tcp://HOST:PORT: a Dask cluster evaluates the chunks,
        chunk_size rows a task, and workers does not apply.
    progress_bar : callable(total, unit), optional
        Makes the bar (update(step), close(), n): it counts sets on this
        machine, chunks on a cluster.
    """
    bar_of = progress_bar or _silent_bar
    checks.check_samples(traces.shape[2], traces.shape[0],
                         None if mask is None else checks.skip_bytes(mask, traces.shape[0]))
    if scheduler is not None:
        from ._internal import cluster
        parsed = check_scheduler(scheduler)
        source = by_path(traces)
        if source is None:
            raise ValueError("scheduler: the workers read their chunks by path; expected "
                             "the traces of a .zarr, .h5 or .hdf5 store or of a .npy block")
        with cluster.row_blocks(parsed, source, t, mask, chunk_size,
                                lambda total: bar_of(total, "chunk")) as blocks:
            yield blocks
        return
    bar = bar_of(traces.shape[0], "set")
    try:
        with contextlib.closing(_in_threads(traces, t, mask, workers, chunk_size, bar)) as blocks:
            yield blocks
    finally:
        bar.close()


def open_store(path):
    """(traces, t or None, mask or None) of a .zarr, .h5/.hdf5 store or a .npy
    block, without reading a trace."""
    path = Path(path)
    if path.suffix.lower() in stores.STORE_SUFFIXES:
        return stores.read_store(path)
    if path.suffix.lower() == ".npy":
        from .io import npy_traces
        traces = npy_traces(path)
        if traces.ndim != 3 or traces.shape[1] not in (1, 2):
            raise ValueError(f"{path}: a trace block has shape (N, 2, L) (V only: (N, 1, L)), "
                             f"got {traces.shape}")
        return traces, None, None
    raise ValueError(f"{path}: expected a .zarr, .h5 or .hdf5 store or a .npy trace block")


def evaluate_store(path, t=None, mask=None, *, workers=1, scheduler=None,
                   chunk_size=CHUNK_SIZE, progress=False, check_time=True, t0=None):
    """Cost terms of the traces stored at `path`, one row per parameter set.

    Parameters
    ----------
    path : str or os.PathLike
        A .zarr group, an .h5/.hdf5 file or a .npy (N, 2, L) trace block.
    t, mask : array_like, optional
        The time axis and skip mask; by default the store's own 't' and
        'mask' (a .npy block needs t).
    workers : int
        Threads, each reading the chunks it evaluates.
    scheduler : str, optional
        local:N or tcp://HOST:PORT to evaluate on a Dask cluster.
    chunk_size : int
        Parameter sets read and evaluated at a time (a task's rows on a cluster).
    progress : bool or callable
        True shows a bar on stderr (when it is a terminal); a callable
        receives the number of sets finished so far.
    check_time, t0
        As for cost_terms.evaluate.

    Returns
    -------
    numpy.ndarray of float64, (N, TERMS_PER_SET), (N, TERMS_PER_TRACE) for V only
    """
    traces, stored_t, stored_mask = open_store(path)
    if t is None:
        t = stored_t
    if t is None:
        raise ValueError(f"{path}: holds no time axis 't'; pass t")
    t = checks.time_axis(t, traces.shape[2], "t", t0=t0, check=check_time, stacklevel=2)
    mask = stored_mask if mask is None else mask
    count = traces.shape[0]
    skip = None if mask is None else checks.skip_bytes(mask, count)
    workers = checks.int32(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers: must be at least 1, got {workers}")
    chunk_size = checks.int32(chunk_size, "chunk_size")
    if chunk_size < 1:
        raise ValueError(f"chunk_size: must be at least 1, got {chunk_size}")
    width = TERMS_PER_SET if traces.shape[1] == 2 else TERMS_PER_TRACE
    bar = None
    if progress is True:
        from .console import progress_bar

        def bar(total, unit):
            return progress_bar(total, unit=unit)
    elif not (progress is False or progress is None or callable(progress)):
        raise TypeError("progress: expected True, False or a callable(count)")
    R = np.empty((count, width))
    done = 0
    with row_blocks(traces, t, skip, workers=workers, scheduler=scheduler,
                    chunk_size=chunk_size, progress_bar=bar) as blocks:
        for block in blocks:
            R[done:done + len(block)] = block
            done += len(block)
            if callable(progress):
                progress(done)
    return R
