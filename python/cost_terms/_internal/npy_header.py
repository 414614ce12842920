""".npy files checked against their size before a byte of data is read.

numpy's loader trusts the header: a file cut short is read whole before it
is refused, and a huge or negative shape ends in MemoryError or
OverflowError.  Here numpy only parses the header; its length and every
claim in it are compared with the bytes actually present, and only then is
the data read.
"""
import math
import struct
import tokenize

import numpy as np
from numpy.lib import format as npy_format

_HEADER_READERS = {(1, 0): (npy_format.read_array_header_1_0, "<H"),
                   (2, 0): (npy_format.read_array_header_2_0, "<I")}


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


def _check_dtype(dtype):
    if dtype.hasobject:
        raise NpyError("holds Python objects (pickled data), which are never read")
    if dtype.fields is not None or dtype.subdtype is not None:
        raise NpyError(f"holds records of dtype {dtype}, not plain numbers")


def read_header(stream, size):
    """Parse the header of a .npy held in `stream`, of `size` bytes in all.

    Parameters
    ----------
    stream : seekable binary file object positioned at the start of the .npy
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
        object or record dtype, a negative shape, or data of another size
        than the header declares.
    """
    if size == 0:
        raise NpyError("is empty")
    try:
        version = npy_format.read_magic(stream)
    except ValueError as exc:
        raise NpyError(f"is not a .npy file ({exc})") from None
    if version not in _HEADER_READERS:
        raise NpyError(f"has .npy format version {version[0]}.{version[1]}, which is not read")
    reader, length_format = _HEADER_READERS[version]
    # The header's own length is checked first: numpy would try to read it all.
    start = stream.tell()
    field = stream.read(struct.calcsize(length_format))
    if len(field) == struct.calcsize(length_format):
        offset = start + len(field) + struct.unpack(length_format, field)[0]
        if offset > size:
            raise NpyError(f"cut off inside its header (declared {offset - start - len(field)} "
                           f"bytes long, the file holds {size} in all)")
    stream.seek(start)
    try:
        shape, fortran_order, dtype = reader(stream)
    except tokenize.TokenError as exc:
        raise NpyError(f"header is not readable ({exc.args[0]}: unterminated)") from None
    except (ValueError, SyntaxError, TypeError) as exc:
        raise NpyError(f"header is not readable ({exc})") from None
    _check_dtype(dtype)
    # numpy takes (True, 2, 80) for a shape: a bool is an int to Python.
    if not all(type(n) is int for n in shape):
        raise NpyError(f"header shape {shape} is not a tuple of whole numbers")
    if any(n < 0 for n in shape):
        raise NpyError(f"header shape {shape} has a negative dimension")
    header = Header(dtype, shape, fortran_order, stream.tell())
    present = size - header.offset
    if present != header.data_bytes:
        cause = "cut off" if present < header.data_bytes else "longer than its header says"
        raise NpyError(f"{cause}: shape {shape} of {dtype} needs {header.data_bytes} "
                       f"bytes of data, the file holds {present}")
    return header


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
