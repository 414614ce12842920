"""The call of all_cost_terms: by address, in slices short enough to interrupt.

Every evaluation of the package (in memory, from a store, on a cluster's
workers) reaches the library through slice_call or buffer_call.
"""
import ctypes

from ..terms import TERMS_PER_SET
from .lib import PROGRESS_FUNC_TYPE, PROTOTYPES

# A foreign call cannot be interrupted, so each one is kept short: at most
# this many sets, and about this many samples (a few tens of milliseconds).
SLICE_SETS = 1024
SLICE_SAMPLES = 1 << 22
# With several workers a chunk is also cut into about this many slices, so
# that a worker that finishes early (it started late, or shared its core) can
# take over slices from the end of another's chunk.  Each call costs about
# 20 us beyond its sets on one thread and 100 us on eight (the library's
# first sets of a call, which it has not fetched ahead, and the way back to
# Python), so no slice is cut shorter than this many samples; 8 or 16
# slices per chunk, or slices that shrink towards the end, measured no faster.
SLICES_PER_CHUNK = 4
MIN_SLICE_SAMPLES = 1 << 19


def bounds(count, parts):
    """Start and stop of `parts` contiguous chunks covering range(count):
    edge k is count * k / parts rounded to the nearest integer, halves up.
    In integers, which is cheaper: right after a pass over a large block,
    np.linspace took a tenth of a millisecond here."""
    edges = [(2 * count * k + parts) // (2 * parts) for k in range(parts + 1)]
    return list(zip(edges[:-1], edges[1:]))


def slices(start, stop, length, shared=False):
    """Consecutive pieces of range(start, stop), each one short foreign call;
    `shared`: other workers may take some of them, so cut a few more."""
    per_set = max(1, 2 * length)
    step = min(SLICE_SETS, SLICE_SAMPLES // per_set)
    if shared:
        step = min(step, max(-(-(stop - start) // SLICES_PER_CHUNK),
                             MIN_SLICE_SAMPLES // per_set))
    step = max(1, step)
    return [(a, min(a + step, stop)) for a in range(start, stop, step)]


DECLARED = tuple(PROTOTYPES["all_cost_terms"][1])
# all_cost_terms with every pointer a plain address.
BY_ADDRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                              ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_void_p)


def address_function(lib):
    """all_cost_terms of a library declared by load_library, taking plain
    addresses; None for any other library object (a wrapper, say)."""
    func = lib.all_cost_terms
    if tuple(getattr(func, "argtypes", None) or ()) != DECLARED:
        return None
    return BY_ADDRESS(ctypes.cast(func, ctypes.c_void_p).value)


def _addresses(R, block, t, skip):
    """The arrays' addresses, once the declared converters have accepted them."""
    arrays = (R, block, t, skip)
    for convert, arr in zip(DECLARED, arrays):
        convert.from_param(arr)
    return tuple(arr.ctypes.data for arr in arrays)


def slice_call(lib, R, block, t, skip, length):
    """call(start, stop): all_cost_terms on sets start to stop, rows into R.

    For a library declared by load_library the arrays are checked once,
    here, by the converters its prototype would apply on every call, and each
    slice is then passed as addresses.  Converting four arrays holds the GIL
    for some 10 us per call, and on eight threads the workers coming back
    from their calls queue for it: measured on 4,096 sets of 5,000 samples,
    each further call per worker cost 250-400 us with the conversions and
    about 100 us without.  Any other library object (a wrapper, say) is
    called with the array slices.
    """
    by_address = address_function(lib)
    if by_address is not None:
        rows, traces, times, mask = _addresses(R, block, t, skip)
        row_bytes = TERMS_PER_SET * R.itemsize
        set_bytes = 2 * length * block.itemsize

        # The arrays and the library stay referenced for as long as a worker
        # holds this function, even one that outlives an interrupted evaluate.
        def call(start, stop, _alive=(R, block, t, skip, lib)):
            by_address(rows + row_bytes * start, traces + set_bytes * start, times,
                       mask + start, length, stop - start, None)
        return call

    def call(start, stop):
        lib.all_cost_terms(R[start:stop], block[start:stop], t, skip[start:stop],
                           length, stop - start, PROGRESS_FUNC_TYPE())
    return call


def buffer_call(lib, R, buffer, t, skip, length):
    """call(a, n): all_cost_terms on the first n sets of `buffer`, a block the
    caller refills, into rows a to a + n of R, with the mask bytes skip[a:a + n]."""
    by_address = address_function(lib)
    if by_address is None:  # another library object: slices of the arrays
        def call(a, n):
            slice_call(lib, R[a:a + n], buffer[:n], t, skip[a:a + n], length)(0, n)
        return call
    rows, traces, times, mask = _addresses(R, buffer, t, skip)
    row_bytes = TERMS_PER_SET * R.itemsize

    def call(a, n, _alive=(R, buffer, t, skip, lib)):
        by_address(rows + row_bytes * a, traces, times, mask + a, length, n, None)
    return call
