"""Chunked stores: a batch in a zarr group or an HDF5 file, read rows at a time.

A store holds the arrays of an .npz: 'traces' (N, 2, L), or 'V' and 'Ca'
(N, L) each; 't' (L,); optionally 'mask' (N,).  The traces are never read
whole: StoreTraces reads the rows it is sliced with, and it pickles as its
path, so a dask task reopens the store and reads its own rows where it runs.
"""
import errno
import importlib
import os
from pathlib import Path

import numpy as np

from . import checks

ZARR_SUFFIXES = (".zarr",)
HDF5_SUFFIXES = (".h5", ".hdf5")
STORE_SUFFIXES = ZARR_SUFFIXES + HDF5_SUFFIXES


class StoreError(ValueError):
    """A store that cannot be used, with the store named in the message."""


def need(module, package):
    try:
        return importlib.import_module(module)
    except ImportError:
        raise StoreError(f"reading and writing {module} stores needs Debian's "
                         f"{package}, which is not installed") from None


def _open_zarr(path):
    zarr = need("zarr", "python3-zarr")
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    try:
        return zarr.open_group(str(path), mode="r")
    except (zarr.errors.GroupNotFoundError, ValueError) as exc:
        raise StoreError(f"{path}: not a zarr group ({exc})") from None


def _open_hdf5(path):
    h5py = need("h5py", "python3-h5py")
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    try:
        return h5py.File(path, "r")
    except OSError as exc:
        raise StoreError(f"{path}: not a readable HDF5 file ({exc})") from None


def _open(path):
    if path.suffix.lower() == ".npy":
        return {"traces": np.load(path, mmap_mode="r", allow_pickle=False)}
    return _open_zarr(path) if path.suffix.lower() in ZARR_SUFFIXES else _open_hdf5(path)


def _is_array(node):
    return hasattr(node, "shape") and hasattr(node, "dtype")


def _array(store, name):
    """The array `name` of the store, or None when it is missing or a group."""
    node = store.get(name)
    return node if node is not None and _is_array(node) else None


def _missing_chunks(array):
    """Chunks never written; zarr would read them back as the fill value."""
    total = getattr(array, "nchunks", None)
    return 0 if total is None else total - array.nchunks_initialized


class StoreTraces:
    """The (N, 2, L) traces of a store, (N, 1, L) for V only, read on slicing
    along N only."""

    def __init__(self, path, names, shape, dtype, row_chunk):
        self.path = Path(path)
        self.names = names  # ("traces",), ("V", "Ca") or ("V",)
        self.shape = shape
        self.dtype = dtype
        self.ndim = len(shape)
        self.row_chunk = row_chunk
        self._arrays = None

    def __len__(self):
        return self.shape[0]

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_arrays"] = None  # open handles stay where they were opened
        return state

    def _rows(self, rows):
        if self._arrays is None:
            store = _open(self.path)
            self._arrays = [store[name] for name in self.names]
        if self.names == ("V",):
            return self._arrays[0][rows][:, np.newaxis, :]
        if len(self._arrays) == 1:
            return self._arrays[0][rows]
        V, Ca = self._arrays
        return np.stack((V[rows], Ca[rows]), axis=1)

    def __getitem__(self, key):
        """traces[a:b], traces[i], traces[a:b, k, ...]: reads only the rows asked for."""
        key = key if isinstance(key, tuple) else (key,)
        first, rest = key[0], key[1:]
        if isinstance(first, slice):
            return self._rows(slice(*first.indices(self.shape[0])))[(slice(None),) + rest]
        index = range(self.shape[0])[first]
        return self._rows(slice(index, index + 1))[0][rest]

    def __array__(self, dtype=None):
        rows = self[:]
        return rows if dtype is None else rows.astype(dtype)


def npy_source(path, block):
    """The memory-mapped .npy `block` at `path` as a StoreTraces, to be read by path."""
    return StoreTraces(Path(path).resolve(), ("traces",), block.shape, block.dtype, None)


def _real(array, path, name):
    if array.dtype.kind not in checks._REAL_KINDS:
        raise StoreError(f"{path}: {name} has dtype {array.dtype}, not a real number type")


def read_store(path):
    """(StoreTraces, t or None, mask or None) of a zarr group or HDF5 file.

    Checks names, shapes, dtypes and completeness without reading a trace;
    t and mask are small and are read.
    """
    path = Path(path)
    store = _open(path)
    traces = _array(store, "traces")
    if traces is not None:
        _real(traces, path, "traces")
        if traces.ndim != 3 or traces.shape[1] not in (1, 2):
            raise StoreError(f"{path}: traces must have shape (N, 2, L), got {traces.shape} "
                             "(V only: (N, 1, L))")
        names, arrays, shape = ("traces",), [traces], tuple(traces.shape)
    else:
        V, Ca = _array(store, "V"), _array(store, "Ca")
        if V is not None and Ca is None and V.ndim == 2:
            _real(V, path, "V")
            names, arrays, shape = ("V",), [V], (V.shape[0], 1, V.shape[1])
        elif V is None or Ca is None:
            raise StoreError(f"{path}: holds {sorted(store.keys())}; expected 'traces' "
                             "or 'V' and 'Ca' (and 't', optionally 'mask')")
        else:
            _real(V, path, "V")
            _real(Ca, path, "Ca")
            if V.ndim != 2 or V.shape != Ca.shape:
                raise StoreError(f"{path}: V and Ca must both have shape (N, L), "
                                 f"got {V.shape} and {Ca.shape}")
            names, arrays, shape = ("V", "Ca"), [V, Ca], (V.shape[0], 2, V.shape[1])
    for name, array in zip(names, arrays):
        missing = _missing_chunks(array)
        if missing:
            raise StoreError(f"{path}: {name} lacks {missing} of its {array.nchunks} "
                             "chunks (an interrupted write, or one that left out chunks "
                             "of fill values); they would read as fill values")
    chunks = getattr(arrays[0], "chunks", None)
    dtype = np.result_type(*(a.dtype for a in arrays))
    source = StoreTraces(path.resolve(), names, shape, dtype, chunks[0] if chunks else None)

    t = _array(store, "t")
    mask = _array(store, "mask")
    return source, None if t is None else t[...], None if mask is None else mask[...]
