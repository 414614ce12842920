"""Chunked stores: a batch in a zarr group or an HDF5 file, read rows at a time.

A store holds the arrays of an .npz: 'traces' (N, 2, L), or 'V' and 'Ca'
(N, L) each; 't' (L,); optionally 'mask' (N,).  The traces are never read
whole: StoreTraces reads the rows it is sliced with, and it pickles as its
path, so a dask task reopens the store and reads its own rows where it runs.
StoreTraces.pieces reads rows the way a long evaluation wants them: into a
buffer the caller reuses, a piece at a time.
"""
import errno
import importlib
import math
import os
import stat
import sys
import threading
from pathlib import Path

import numpy as np

from . import checks, npy_header, npy_rows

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


# Each thread reads chunk files into a buffer of its own that it reuses: read
# into a fresh bytes object, each chunk of tens of MB was freshly mapped and
# page-faulted by malloc (glibc maps buffers above its 32 MB threshold anew
# every time), most of a store's reading time.  A memory map of the file
# avoided that but died of SIGBUS when the file was cut short while mapped
# (a `cp` over a chunk does it).  zarr uses each chunk's bytes before it asks
# for the next, so one buffer per thread is enough.
_chunk_buffers = threading.local()


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def regular_file(fn):
    """fn's os.stat, refusing (StoreError, naming fn) anything but a regular
    file: a FIFO, a device, a folder or a dangling link would read as a chunk
    of fill values, or hang.  FileNotFoundError when nothing is there."""
    try:
        st = os.stat(fn)
    except FileNotFoundError:
        if os.path.lexists(fn):
            raise StoreError(f"{fn}: a symbolic link to nothing, not a chunk file") from None
        raise
    if not stat.S_ISREG(st.st_mode):
        raise StoreError(f"{fn}: is {_kind(st.st_mode)}, not a regular chunk file")
    return st


def open_regular(fn):
    """A read-only descriptor of the regular file fn; O_NONBLOCK so that a
    FIFO put there since the check cannot hold the open, and checked again
    on the descriptor itself."""
    fd = os.open(fn, os.O_RDONLY | os.O_NONBLOCK)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise StoreError(f"{fn}: is {_kind(mode)}, not a regular chunk file")
    except BaseException:
        os.close(fd)
        raise
    return fd


def _read_chunk_file(fn):
    """fn's bytes in this thread's buffer: a view that holds until the
    thread's next read.  A file cut short while it is read gives the bytes
    there were, which the chunk's decoding or size check then refuses."""
    fd = open_regular(fn)
    try:
        size = os.fstat(fd).st_size
        buffer = getattr(_chunk_buffers, "block", None)
        if buffer is None or len(buffer) < size:
            buffer = _chunk_buffers.block = bytearray(size)
        view = memoryview(buffer)
        done = 0
        while done < size:
            got = os.preadv(fd, [view[done:size]], done)
            if got == 0:
                raise StoreError(f"{fn}: cut short while it was read")
            done += got
        # An empty chunk stays an empty bytes object, which every codec refuses.
        return view[:done] if done else b""
    finally:
        os.close(fd)


class _CheckedBlosc:
    """A Blosc codec that checks a chunk's length against its header first.

    Blosc decodes from a pointer without being told the chunk's length, so
    a chunk file caught half rewritten (shorter than its header says) was
    read past its end: SIGSEGV.  zlib, LZ4 and Zstandard are told the length.
    """

    def __init__(self, codec):
        self._codec = codec

    def __getattr__(self, name):
        return getattr(self._codec, name)

    def decode(self, buf, out=None):
        from numcodecs.blosc import cbuffer_sizes
        length = memoryview(buf).nbytes
        if length < BLOSC_HEADER_BYTES or cbuffer_sizes(buf)[1] != length:
            raise ValueError(f"a Blosc chunk of {length} bytes where its header says "
                             f"{cbuffer_sizes(buf)[1] if length >= BLOSC_HEADER_BYTES else 'more'}")
        return self._codec.decode(buf, out)


BLOSC_HEADER_BYTES = 16


def _checked(array):
    """A zarr array whose Blosc chunks are checked before they are decoded."""
    codec = getattr(array, "_compressor", None)
    if getattr(codec, "codec_id", None) == "blosc" and not isinstance(codec, _CheckedBlosc):
        array._compressor = _CheckedBlosc(codec)
    return array


_READ_STORE = None


def _read_directory_store(zarr):
    """zarr's DirectoryStore reading chunk files with _read_chunk_file, and
    refusing a key whose file is there but is not a regular file (zarr's own
    takes it for a missing chunk and gives fill values)."""
    global _READ_STORE
    if _READ_STORE is None:
        class ReadDirectoryStore(zarr.storage.DirectoryStore):
            _fromfile = staticmethod(_read_chunk_file)

            def __getitem__(self, key):
                path = os.path.join(self.path, self._normalize_key(key))
                try:
                    regular_file(path)
                except FileNotFoundError:
                    raise KeyError(key) from None
                return self._fromfile(path)
        _READ_STORE = ReadDirectoryStore
    return _READ_STORE


def _open_zarr(path):
    zarr = need("zarr", "python3-zarr")
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    try:
        return zarr.open_group(_read_directory_store(zarr)(str(path)), mode="r")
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
        try:  # the header checked against the file's size, as the client checked it
            return {"traces": npy_rows.NpyRows(path)}
        except npy_header.NpyError as exc:
            raise StoreError(f"{path}: not a readable .npy file: {exc}") from None
    return _open_zarr(path) if path.suffix.lower() in ZARR_SUFFIXES else _open_hdf5(path)


def _is_array(node):
    return hasattr(node, "shape") and hasattr(node, "dtype")


def _array(store, name, path):
    """The array `name` of the store, or None when it is missing or a group."""
    try:
        node = store.get(name)
    except Exception as exc:  # noqa: BLE001 - zarr's JSON, codec and layout errors alike
        raise StoreError(f"{path}: {name}: metadata cannot be read ({_cause(exc)})") from None
    if node is None or not _is_array(node):
        return None
    if not _is_hdf5(node):
        _checked(node)
    if any(n < 0 for n in node.shape):
        raise StoreError(f"{path}: {name}: shape {list(node.shape)} has a negative dimension")
    if node.chunks is not None and any(c < 1 for c in node.chunks):
        raise StoreError(f"{path}: {name}: chunk shape {list(node.chunks)} has an empty "
                         "dimension")
    return node


def _cause(exc):
    return " ".join(str(exc).split()) or type(exc).__name__


def _is_hdf5(array):
    return type(array).__module__.startswith("h5py")


def _chunk_count(array):
    return math.prod(-(-n // c) for n, c in zip(array.shape, array.chunks))


def _unwritten(array):
    """Why the array would read as fill values, or None: chunks never
    written (zarr's and HDF5's), or contiguous HDF5 data never allocated."""
    if not _is_hdf5(array):
        missing = array.nchunks - array.nchunks_initialized
        return f"lacks {missing} of its {array.nchunks} chunks" if missing else None
    plist = array.id.get_create_plist()
    if plist.get_external_count() > 0 or array.is_virtual or array.size == 0:
        return None  # the data lies in other files, read (and checked) when used
    if array.chunks is not None:
        total = _chunk_count(array)
        missing = total - array.id.get_num_chunks()
        return f"lacks {missing} of its {total} chunks" if missing else None
    return "was never written" if array.id.get_storage_size() == 0 else None


def _first_chunk_mismatch(array):
    """What is wrong with the size of a zarr array's first chunk, or None.

    Decoded into a buffer of the declared dtype, a chunk of another dtype
    reads as numbers of the wrong kind, silently; its size tells.
    """
    if _is_hdf5(array) or array.filters or not hasattr(array, "chunk_store"):
        return None
    key = "0" + (array._dimension_separator or ".").join([""] + ["0"] * (array.ndim - 1))
    try:
        raw = array.chunk_store[(array.path + "/" if array.path else "") + key]
    except KeyError:
        return None
    try:
        if array.compressor is None:
            size = len(raw)
        elif array.compressor.codec_id == "blosc":
            from numcodecs.blosc import cbuffer_sizes
            size = cbuffer_sizes(raw)[0]
        else:
            return None
    except Exception:  # noqa: BLE001 - a damaged chunk is named when it is read
        return None
    expected = math.prod(array.chunks) * array.dtype.itemsize
    if size == expected:
        return None
    return (f"chunk {key} holds {size} bytes where dtype {array.dtype} in chunks of "
            f"{list(array.chunks)} make {expected}")


def _chunk_name(array, row_chunk):
    """How the user finds a chunk of rows: its file in a zarr array, its rows in HDF5."""
    if _is_hdf5(array):
        start = row_chunk * array.chunks[0]
        return f"the chunk at rows {start} to {min(start + array.chunks[0], array.shape[0]) - 1}"
    rest = ["0" if -(-n // c) == 1 else "*" for n, c in zip(array.shape[1:], array.chunks[1:])]
    return "chunk " + ".".join([str(row_chunk)] + rest)


def _read(array, rows, path, name, out=None, k=None):
    """array[rows] (into out, or out[:, k] where k is given); a chunk that
    cannot be read or decoded is named."""
    try:
        if out is None:
            return array[rows]
        _read_into(array, rows.start, rows.stop, out, k)
        return out
    except OSError as exc:
        if exc.errno is not None:
            raise  # the machine's fault (EIO, permissions), not the store's
        failure = exc
    except (MemoryError, StoreError):
        raise
    except Exception as exc:  # noqa: BLE001 - any codec's or reader's complaint
        failure = exc
    where = None
    if array.chunks is not None:
        step = array.chunks[0]
        for k in range(rows.start // step, -(-rows.stop // step)):
            try:
                array[k * step:min((k + 1) * step, array.shape[0])]
            except Exception:  # noqa: BLE001 - the one that fails is named
                where = _chunk_name(array, k)
                break
    if where is None and array.chunks is not None and rows.stop > rows.start:
        # Each chunk reads well now: the file changed while it was read.
        first, last = rows.start // array.chunks[0], (rows.stop - 1) // array.chunks[0]
        chunks = _chunk_name(array, first) if first == last else \
            f"{_chunk_name(array, first)} to {_chunk_name(array, last)[len('chunk '):]}"
        raise StoreError(f"{path}: {name}: {chunks} cannot be read ({_cause(failure)}); "
                         "it reads well again, so it changed while it was read") from None
    if where is None:
        raise StoreError(f"{path}: {name} cannot be read, rows {rows.start} to "
                         f"{rows.stop - 1} ({_cause(failure)})") from None
    raise StoreError(f"{path}: {name}: {where} cannot be read ({_cause(failure)})") from None


def _read_whole(array, path, name):
    """A small array read whole (t, mask); a scalar stays one, for its check to name."""
    if array.ndim == 0:
        return np.asarray(array[()])
    return _read(array, slice(0, array.shape[0]), path, name)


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
        self._raw = False
        self._chunk_files = {}

    def __len__(self):
        return self.shape[0]

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_arrays"] = None  # open handles stay where they were opened
        state["_chunk_files"] = {}
        return state

    def _opened(self):
        if self._arrays is None:
            store = _open(self.path)
            arrays = [store[name] for name in self.names]
            arrays = [a if _is_hdf5(a) or not hasattr(a, "_compressor") else _checked(a)
                      for a in arrays]
            self._raw = len(arrays) == 1 and _raw_chunks(arrays[0])
            self._chunk_files = {}
            self._arrays = arrays
        return self._arrays

    def _chunk_file(self, i):
        """Path of the raw chunk file i; None where zarr names it otherwise."""
        path = self._chunk_files.get(i)
        if path is None:
            array = self._arrays[0]
            store = array.chunk_store
            try:
                key = array._chunk_key((i,) + (0,) * (array.ndim - 1))
                key = store._normalize_key(key) if hasattr(store, "_normalize_key") else key
            except AttributeError:
                return None
            path = self._chunk_files[i] = os.path.join(store.path, key)
        return path

    def _rows(self, rows):
        arrays = self._opened()
        read = [_read(a, rows, self.path, n) for a, n in zip(arrays, self.names)]
        if self.names == ("V",):
            return read[0][:, np.newaxis, :]
        return read[0] if len(read) == 1 else np.stack(read, axis=1)

    def read_into(self, start, stop, buffer):
        """Rows start:stop into buffer[:stop - start], which is returned.

        buffer: C-contiguous float64 (n, 2, L) with n >= stop - start ((n, 1, L)
        for V only).
        """
        out = buffer[:stop - start]
        done = 0
        while done < len(out):  # each piece lands at the front of what is left
            for _, n in self.pieces(start + done, stop, out[done:]):
                done += n
                break
        return out

    def pieces(self, start, stop, buffer):
        """Reads rows start:stop into buffer, as many as suit it at a time.

        Yields (first row, count) once buffer[:count] holds rows first to
        first + count; the caller uses them before asking for the next.
        buffer: C-contiguous float64 (n, 2, L) ((n, 1, L) for V only), reused
        by the caller.  Where a zarr store keeps its traces uncompressed in
        chunks of whole rows, the rows come from the chunk files straight
        into the buffer, at most RAW_READ_BYTES at a time; else zarr decodes
        each chunk wholly covered straight into it.
        """
        arrays = self._opened()
        if self._raw and self._chunk_files_readable(start, stop):
            per_read = max(1, min(len(buffer), RAW_READ_BYTES // max(1, buffer[0].nbytes)))
            yield from self._raw_pieces(start, stop, buffer, per_read)
            return
        for first in range(start, stop, len(buffer)):
            last = min(first + len(buffer), stop)
            out = buffer[:last - first]
            for k, array in enumerate(arrays):
                _read(array, slice(first, last), self.path, self.names[k], out=out,
                      k=None if self.names == ("traces",) else k)
            yield first, last - first

    def _chunk_files_readable(self, start, stop):
        """Every raw chunk file of rows start:stop has its name and its size;
        else zarr's own reading decides (and names the fault)."""
        per_chunk = self.row_chunk
        chunk_bytes = per_chunk * self.shape[1] * self.shape[2] * 8
        for i in range(start // per_chunk, -(-stop // per_chunk)):
            path = self._chunk_file(i)
            try:
                if path is None or regular_file(path).st_size != chunk_bytes:
                    return False
            except (FileNotFoundError, StoreError):
                return False  # zarr's reading names it
        return True

    def _raw_pieces(self, start, stop, buffer, per_read):
        """pieces() from raw chunk files with preadv, each file opened once."""
        per_chunk = self.row_chunk
        row_bytes = buffer[0].nbytes
        for i in range(start // per_chunk, -(-stop // per_chunk)):
            first, last = max(start, i * per_chunk), min(stop, (i + 1) * per_chunk)
            fd = open_regular(self._chunk_file(i))
            try:
                for a in range(first, last, per_read):
                    n = min(per_read, last - a)
                    view = memoryview(buffer[:n]).cast("B")
                    offset = (a - i * per_chunk) * row_bytes
                    while len(view):
                        got = os.preadv(fd, [view], offset)
                        if got == 0:
                            raise StoreError(f"{self.path}: chunk file {self._chunk_file(i)} "
                                             "ended early while it was read")
                        view, offset = view[got:], offset + got
                    yield a, n
            finally:
                os.close(fd)

    def reads_raw_rows(self):
        """Whether rows come straight from raw chunk files, any rows of a
        chunk at an offset, rather than by decoding whole chunks."""
        arrays = self._opened()
        return self._raw or isinstance(arrays[0], npy_rows.NpyRows)

    def rows_per_read(self):
        """Rows that a buffer for pieces() holds well: whole chunks where zarr
        decodes them, and as many rows as RAW_READ_BYTES from raw chunk files."""
        arrays = self._opened()
        if self._raw or isinstance(arrays[0], npy_rows.NpyRows):
            return max(1, RAW_READ_BYTES // max(1, self.shape[1] * self.shape[2] * 8))
        return self.row_chunk or self.shape[0]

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


# Bytes of raw rows read and evaluated at a time: they stay in the caches
# between the two.  On 100,000 sets of 1,000 samples (1.6 GB in the page
# cache), medians of four alternating runs: one thread 0.69 s in 256 KB
# pieces, 0.66 s in 2 MB ones; eight threads 0.39 s and 0.13 s (the Python
# between pieces holds the GIL; whole 16 MB chunks took 0.2-0.3 s).
RAW_READ_BYTES = 2 << 20


def _raw_chunks(array):
    """Whether each chunk file of a zarr array holds its rows as they are:
    native float64 in C order, no compressor or filters, whole rows."""
    zarr = sys.modules.get("zarr")
    return (zarr is not None and isinstance(getattr(array, "chunk_store", None),
                                            zarr.storage.DirectoryStore)
            and array.compressor is None and not array.filters and array.order == "C"
            and array.dtype == np.dtype(np.float64) and array.dtype.byteorder in "=|<"
            and tuple(array.chunks[1:]) == tuple(array.shape[1:]))


def _read_into(array, start, stop, out, k=None):
    """array[start:stop] into out, or into out[:, k] where k is given.

    zarr decodes each whole chunk straight into it.  HDF5 float64 (either
    byte order, a swap being exact) is read straight into it as well: slicing
    into a fresh array and copying took 7 times as long; other types keep
    numpy's conversion.
    """
    into = out if k is None else out[:, k]
    if into.size == 0:
        return  # h5py divides by the row size: rows of no samples read as nothing
    if isinstance(array, npy_rows.NpyRows) and array.dtype == into.dtype \
            and into.flags.c_contiguous:
        array.read_rows_into(start, stop, into)
    elif hasattr(array, "get_basic_selection"):
        array.get_basic_selection(slice(start, stop), out=into)
    elif hasattr(array, "read_direct") and array.dtype.kind == "f" and array.dtype.itemsize == 8:
        # read_direct wants the whole C-contiguous buffer; k is a selection in it
        array.read_direct(out, np.s_[start:stop], np.s_[:stop - start] if k is None
                          else np.s_[:stop - start, k])
    else:
        into[...] = array[start:stop]


def npy_traces(path):
    """The .npy trace block at `path` as a StoreTraces, read by rows with
    pread (npy_rows), also by a cluster's workers from the path.  Its header
    is checked first (npy_header.NpyError)."""
    rows = npy_rows.NpyRows(Path(path))
    return StoreTraces(Path(path).resolve(), ("traces",), rows.shape, rows.dtype, None)


def _real(array, path, name):
    if array.dtype.kind not in checks.REAL_KINDS:
        raise StoreError(f"{path}: {name} has dtype {array.dtype}, not a real number type")


def read_store(path):
    """(StoreTraces, t or None, mask or None) of a zarr group or HDF5 file.

    Checks names, shapes, dtypes and completeness without reading a trace;
    t and mask are small and are read.
    """
    path = Path(path)
    store = _open(path)
    traces = _array(store, "traces", path)
    if traces is not None:
        _real(traces, path, "traces")
        if traces.ndim != 3 or traces.shape[1] not in (1, 2):
            raise StoreError(f"{path}: traces must have shape (N, 2, L), got {traces.shape} "
                             "(V only: (N, 1, L))")
        names, arrays, shape = ("traces",), [traces], tuple(traces.shape)
    else:
        V, Ca = _array(store, "V", path), _array(store, "Ca", path)
        if V is not None and Ca is None and V.ndim == 2:
            _real(V, path, "V")
            names, arrays, shape = ("V",), [V], (V.shape[0], 1, V.shape[1])
        elif (V is None or Ca is None) and "costs" in store:
            raise StoreError(f"{path}: holds costs but no traces ({', '.join(sorted(store))}"
                             "), a store of results: a population run keeps its traces "
                             "there only with --keep-traces")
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
        unwritten = _unwritten(array)
        if unwritten:
            raise StoreError(f"{path}: {name} {unwritten} (an interrupted write, or one "
                             "that left out chunks of fill values); they would read as "
                             "fill values")
        mismatch = _first_chunk_mismatch(array)
        if mismatch:
            raise StoreError(f"{path}: {name}: {mismatch}; the metadata does not describe "
                             "the data")
    chunks = getattr(arrays[0], "chunks", None)
    dtype = np.result_type(*(a.dtype for a in arrays))
    source = StoreTraces(path.resolve(), names, shape, dtype, chunks[0] if chunks else None)

    t = _array(store, "t", path)
    mask = _array(store, "mask", path)
    whole = [None if a is None else _read_whole(a, path, name)
             for a, name in ((t, "t"), (mask, "mask"))]
    return (source, *whole)
