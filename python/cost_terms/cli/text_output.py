"""Where a command's CSV table goes: a file replaced only on success, or
standard output when it is named `-`, so that tables pipe into each other."""
import contextlib
import io
import sys
from pathlib import Path

from .. import files
from . import output
from .options import UsageError

STDOUT = "-"


def is_stdout(target):
    return str(target) == STDOUT


def checked_target(target, inputs, what):
    """The output named on the command line, checked before any work: `-`, or
    a .csv file that is none of the inputs.  Standard output, which gets the
    table or the summary, must be open."""
    output.check_standard_output()
    if is_stdout(target):
        return STDOUT
    out = Path(target)
    if out.suffix.lower() != ".csv":
        raise UsageError(f"{out}: {what} are written as .csv, or - for standard output")
    files.target_of(out, tuple(inputs))
    return out


@contextlib.contextmanager
def text_output(target):
    """Yields a text stream (newline="") for the table; a file appears only
    when the block succeeds, standard output is flushed and left open."""
    if is_stdout(target):
        if getattr(sys.stdout, "buffer", None) is None:  # a test's capture in memory
            yield sys.stdout
            sys.stdout.flush()
            return
        stream = output.standard_text(newline="")
        yield stream
        stream.flush()
        return
    with files.replaced_on_success(target) as tmp:
        with open(tmp, "w", newline="", encoding="utf-8") as f:
            yield f


def report_stream(target):
    """Where a command's summary goes: standard error when the table itself
    is on standard output."""
    return sys.stderr if is_stdout(target) else output.standard_text()
