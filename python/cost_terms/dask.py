"""Lazy batch evaluation of dask arrays, one all_cost_terms call per block.

    R = cost_terms.dask.evaluate(traces, t, mask)   # dask (N, 2, L) -> dask (N, TERMS_PER_SET)
    R.compute()                                     # any scheduler, same bits

Each block of parameter sets goes through cost_terms.evaluate, so a block's
rows are the bits the in-memory call gives for the same sets: the sets of a
row never depend on their neighbours, and the chunking along N is free.
"""
import dask.array as da
import numpy as np

from . import batch
from ._internal import checks
from .terms import TERMS_PER_SET, TERMS_PER_TRACE


def _lazy(x, name):
    arr = x if isinstance(x, da.Array) else da.asarray(x)
    checks.check_real_dtype(arr, name)
    if any(np.isnan(c) for c in arr.chunks[0]):
        raise ValueError(f"{name}: chunk sizes along N are unknown; "
                         "call compute_chunk_sizes() first")
    return arr


def _single(blocks):
    """The one block behind the nesting blockwise gives for contracted axes.

    Those axes are one chunk each, so there is nothing to join; dask's own
    concatenation would copy the block all the same.
    """
    while isinstance(blocks, list):
        (blocks,) = blocks
    return blocks


# t was checked and shifted once, before the graph was built.
def _block_of_traces(block, mask, t):
    return batch.evaluate(_single(block), _single(t), mask=mask, check_time=False)


def _block_of_pairs(V, Ca, mask, t):
    return batch.evaluate(V=_single(V), Ca=_single(Ca), t=_single(t), mask=mask,
                          check_time=False)


def _lazy_mask(mask, count, chunks):
    """The skip mask in blocks aligned with the traces' chunks along N.

    A numpy mask is checked here; a dask one has its dtype and shape checked
    here and its values in each block's task, where the in-memory call
    refuses anything but bool, 0 and 1.
    """
    if not isinstance(mask, da.Array):
        return da.from_array(checks.skip_bytes(mask, count), chunks=(chunks,))
    checks.check_mask_layout(mask, count)
    return mask.rechunk((chunks,))


def evaluate(traces=None, t=None, mask=None, *, V=None, Ca=None, check_time=True, t0=None):
    """Cost terms of a dask batch as a lazy (N, TERMS_PER_SET) float64 dask array.

    Parameters
    ----------
    traces : dask array or array_like, (N, 2, L)
        Chunked along N in any way; the 2 and L axes are brought into one
        chunk.  Alternatively V and Ca, each (N, L), chunked alike along N
        or rechunked to V's chunks.  V only, as traces (N, 1, L) or V (N, L)
        alone: (N, TERMS_PER_TRACE), the V terms.
    t : array_like, (L,)
        The time axis; one task holds it and every block's task depends on
        that one, so a worker fetches it once.
    mask : array_like or dask array, (N,), optional
        bool or 0 and 1; True or 1 skips a set.
    check_time, t0
        As for cost_terms.evaluate, applied once to t.
    """
    if t is None:
        raise TypeError("t (the time axis) is required")

    width = TERMS_PER_SET
    if traces is None and V is not None and Ca is None:
        V = _lazy(V, "V")
        checks.check_ndim(V, 2, "V", "shape (N, L)")
        traces, V = V[:, np.newaxis, :], None  # V only
    if checks.traces_given(traces, V, Ca):
        traces = _lazy(traces, "traces")
        if traces.ndim != 3 or traces.shape[1] not in (1, 2):
            raise ValueError(f"traces: expected shape (N, 2, L), got {traces.shape} "
                             "(V only: (N, 1, L))")
        width = TERMS_PER_SET if traces.shape[1] == 2 else TERMS_PER_TRACE
        inputs = [traces.rechunk({1: -1, 2: -1}), "nil"]
        block_function = _block_of_traces
        count, length = traces.shape[0], traces.shape[2]
    else:
        V, Ca = _lazy(V, "V"), _lazy(Ca, "Ca")
        checks.check_pair(V, Ca)
        V = V.rechunk({1: -1})
        inputs = [V, "nl", Ca.rechunk((V.chunks[0], -1)), "nl"]
        block_function = _block_of_pairs
        count, length = V.shape
    checks.check_length(length, "traces")
    t = checks.time_axis(t, length, "t", t0=t0, check=check_time, stacklevel=2)
    chunks = inputs[0].chunks[0]
    if mask is None:
        if length < 1 and count:
            raise ValueError(f"traces have no samples but {count} parameter set(s) "
                             "are to be evaluated")
        mask = da.zeros(count, dtype=np.uint8, chunks=(chunks,))
    else:
        mask = _lazy_mask(mask, count, chunks)

    t = da.from_array(t, chunks=-1)
    return da.blockwise(block_function, "nk", *inputs, mask, "n", t, "l",
                        new_axes={"k": width}, concatenate=False,
                        dtype=np.float64, meta=np.empty((0, width)))
