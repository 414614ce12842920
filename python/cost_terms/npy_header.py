""".npy files checked against their size before a byte of data is read.

numpy's own loader trusts the header: a file cut short is read whole before
it is refused, a huge or negative shape ends in MemoryError or OverflowError,
and a broken header dict in a tokenizer error.  Here the header is parsed by
hand, every claim in it is compared with the bytes actually present, and
only then is the data mapped or read.
"""
import ast
import math
import struct

import numpy as np

MAGIC = b"\x93NUMPY"
# Larger headers are not written by numpy for the plain dtypes read here.
MAX_HEADER_BYTES = 1 << 20
_LENGTH_FORMAT = {1: "<H", 2: "<I", 3: "<I"}


class NpyError(ValueError):
    """A .npy file (or .npz member) that cannot be used, with the reason."""


class Header:
    """dtype, shape, fortran_order and offset (bytes before the data)."""

    def __init__(self, dtype, shape, fortran_order, offset):
        self.dtype = dtype
        self.shape = shape
        self.fortran_order = fortran_order
        self.offset = offset

    @property
    def data_bytes(self):
        return math.prod(self.shape) * self.dtype.itemsize

    @property
    def order(self):
        return "F" if self.fortran_order else "C"


def _read_exactly(stream, count, what):
    data = stream.read(count)
    if len(data) != count:
        raise NpyError(f"cut off inside its {what}")
    return data


def _dtype(descr):
    try:
        dtype = np.lib.format.descr_to_dtype(descr)
    except (TypeError, ValueError, KeyError, IndexError) as exc:
        raise NpyError(f"header names no valid dtype ({descr!r}: {exc})") from None
    if dtype.hasobject:
        raise NpyError("holds Python objects (pickled data), which are never read")
    if dtype.fields is not None or dtype.subdtype is not None:
        raise NpyError(f"holds records of dtype {dtype}, not plain numbers")
    return dtype


def _shape(shape):
    if not isinstance(shape, tuple) or not all(type(n) is int for n in shape):
        raise NpyError(f"header shape {shape!r} is not a tuple of integers")
    if any(n < 0 for n in shape):
        raise NpyError(f"header shape {shape} has a negative dimension")
    return shape


def read_header(stream, size):
    """Parse the header of a .npy held in `stream`, of `size` bytes in all.

    Parameters
    ----------
    stream : binary file object positioned at the start of the .npy
    size : int
        Total size of the .npy in bytes (file size or zip member size).

    Returns
    -------
    Header
        With the stream positioned at the first byte of data.

    Raises
    ------
    NpyError
        For an empty or foreign file, a cut-off or unparsable header, an
        object or record dtype, a bad shape, or data of another size than
        the header declares.
    """
    if size == 0:
        raise NpyError("is empty")
    prefix = stream.read(len(MAGIC) + 2)
    if not prefix.startswith(MAGIC[:len(prefix)]) or len(prefix) < len(MAGIC):
        raise NpyError("is not a .npy file (no \\x93NUMPY magic at its start)")
    if len(prefix) < len(MAGIC) + 2:
        raise NpyError("cut off inside its header")
    major = prefix[len(MAGIC)]
    if major not in _LENGTH_FORMAT:
        raise NpyError(f"has .npy format version {major}, which is not known")
    length_format = _LENGTH_FORMAT[major]
    (header_bytes,) = struct.unpack(length_format,
                                    _read_exactly(stream, struct.calcsize(length_format),
                                                  "header"))
    offset = len(prefix) + struct.calcsize(length_format) + header_bytes
    if offset > size:
        raise NpyError(f"cut off inside its header (declared {header_bytes} bytes "
                       f"long, the file holds {size} in all)")
    if header_bytes > MAX_HEADER_BYTES:
        raise NpyError(f"header of {header_bytes} bytes is too long for a plain array")
    text = _read_exactly(stream, header_bytes, "header")
    try:
        header = ast.literal_eval(text.decode("utf8" if major == 3 else "latin1"))
    except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError,
            UnicodeDecodeError):
        raise NpyError("header is not a readable dict (unterminated or malformed)") from None
    if not isinstance(header, dict) or set(header) != {"descr", "fortran_order", "shape"}:
        raise NpyError("header lacks the keys 'descr', 'fortran_order' and 'shape'")
    if not isinstance(header["fortran_order"], bool):
        raise NpyError("header 'fortran_order' is not True or False")
    result = Header(_dtype(header["descr"]), _shape(header["shape"]),
                    header["fortran_order"], offset)
    present = size - offset
    if present != result.data_bytes:
        cause = "cut off" if present < result.data_bytes else "longer than its header says"
        raise NpyError(f"{cause}: shape {result.shape} of {result.dtype} needs "
                       f"{result.data_bytes} bytes of data, the file holds {present}")
    return result


def read_data(stream, header):
    """The data that follows the header, read into a new array.

    Parameters
    ----------
    stream : binary file object positioned after the header
    header : Header

    Returns
    -------
    numpy.ndarray
        Of header.shape and header.dtype, in the header's order.
    """
    flat = np.empty(math.prod(header.shape), dtype=header.dtype)
    view = memoryview(flat.view(np.uint8))
    filled = 0
    while filled < flat.nbytes:
        got = stream.readinto(view[filled:])
        if not got:
            raise NpyError(f"cut off after {filled} of {flat.nbytes} bytes of data")
        filled += got
    return flat.reshape(header.shape, order=header.order)


def load(path, mmap=False):
    """An array from a .npy file whose header has been checked first.

    Parameters
    ----------
    path : str or os.PathLike
    mmap : bool
        Map the data read-only instead of reading it.

    Returns
    -------
    numpy.ndarray or numpy.memmap

    Raises
    ------
    NpyError
        As read_header; OSError when the file cannot be opened.
    """
    with open(path, "rb") as f:
        size = f.seek(0, 2)
        f.seek(0)
        header = read_header(f, size)
        if not mmap or header.data_bytes == 0:
            return read_data(f, header)
    return np.memmap(path, dtype=header.dtype, mode="r", offset=header.offset,
                     shape=header.shape, order=header.order)
