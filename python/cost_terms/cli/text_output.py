"""Where a command's CSV table goes: a file replaced only on success, or
standard output when it is named `-`, so that tables pipe into each other."""
import contextlib
import errno
import io
import os
import sys
from pathlib import Path

from .. import files
from .options import UsageError

STDOUT = "-"


def is_stdout(target):
    return str(target) == STDOUT


def checked_target(target, inputs, what):
    """The output named on the command line, checked before any work: `-`, or
    a .csv file that is none of the inputs."""
    if is_stdout(target):
        _check_stdout_open()
        return STDOUT
    out = Path(target)
    if out.suffix.lower() != ".csv":
        raise UsageError(f"{out}: {what} are written as .csv, or - for standard output")
    files.target_of(out, tuple(inputs))
    return out


def _check_stdout_open():
    """A table for a closed standard output would be computed for nothing."""
    stream = sys.stdout
    closed = stream is None  # Python's stand-in when fd 1 was closed at start
    if not closed:
        try:
            os.fstat(stream.fileno())
        except io.UnsupportedOperation:
            pass  # a stream in memory (a test's capture): open
        except OSError:
            closed = True
    if closed:
        raise OSError(errno.EBADF, "standard output is closed", STDOUT)


@contextlib.contextmanager
def text_output(target):
    """Yields a text stream (newline="") for the table; a file appears only
    when the block succeeds, standard output is flushed and left open."""
    if is_stdout(target):
        binary = getattr(sys.stdout, "buffer", None)
        if binary is None:           # a test's capture in memory
            yield sys.stdout
            sys.stdout.flush()
            return
        stream = io.TextIOWrapper(binary, encoding="utf-8", newline="", write_through=True)
        try:
            yield stream
            stream.flush()
        finally:
            stream.detach()
        return
    with files.replaced_on_success(target) as tmp:
        with open(tmp, "w", newline="", encoding="utf-8") as f:
            yield f


def report_stream(target):
    """Where a command's summary goes: standard error when the table itself
    is on standard output."""
    return sys.stderr if is_stdout(target) else sys.stdout
