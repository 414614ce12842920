"""cost-terms: evaluate trace files, list the terms, plot one parameter set."""
import argparse
import contextlib
import errno
import sys
import warnings
from pathlib import Path

import numpy as np

from . import _pages, batch, cluster, output, signals, stores, time_axis
from . import select as select_command
from ._lib import LibraryNotFoundError
from .data_units import parse_units, units_beside
from .io import read_batch
from .progress_bars import progress_bar
from .terms import TERMS, units

PROG = "cost-terms"
STDOUT = "-"

EXIT_CODES = """exit status:
  0    success
  1    environment fault: the library cannot be loaded, the disk is full, no
       permission to write, out of memory
  2    bad input or usage: a missing or malformed file, wrong shapes or options
  130  interrupted (Ctrl-C); 143 terminated (SIGTERM)"""

TIME_HINT = ("give --t0 first to subtract the first time from every time before the "
             "call, or --no-check-time to keep the axis as it is")

# Faults of the environment rather than of the input: exit status 1.
ENVIRONMENT_ERRNOS = output.SPACE_ERRNOS | {errno.EACCES, errno.EPERM, errno.EROFS,
                                            errno.EIO, errno.EMFILE, errno.ENFILE,
                                            errno.ENOMEM}


class UsageError(Exception):
    """Bad input that ends the program with a one-line message."""


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


class _Version(argparse.Action):
    """--version: the package's, the loaded library's and its file."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, **kwargs):
        super().__init__(option_strings, dest=dest, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        from ._lib import version_info
        from ._version import package_version
        try:
            info = version_info()
        except LibraryNotFoundError as exc:
            print(f"{PROG} {package_version()}\nlibrary: not loaded ({exc})")
            parser.exit(1)
        print(f"{PROG} {info.package}\nlibrary {info.library} at {info.library_path}")
        parser.exit(0)


def _units_option(text):
    try:
        return parse_units(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _t0(text):
    if text == "first":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 'first' or a number, got {text!r}") from None


def _time_options(parser):
    parser.add_argument("--t0", type=_t0, metavar="first|VALUE",
                        help="subtract this value (first: the first time) from every "
                             "time before the call")
    parser.add_argument("--no-check-time", action="store_true",
                        help="pass the time axis on unchecked (it must otherwise be "
                             "finite and never decrease)")


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__, epilog=EXIT_CODES,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=_Version,
                        help="show the package's version, the library's and its path")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    ev = sub.add_parser("evaluate", help="cost terms of every parameter set in a file",
                        description="Write one row of 60 cost terms per parameter set.")
    ev.add_argument("input", metavar="INPUT",
                    help=".npy (N, 2, L) trace block, .npz (traces or V and Ca, t, "
                         "mask), a .zarr or .h5/.hdf5 store of the same arrays, "
                         "or .csv (time,V0,Ca0,V1,Ca1,...)")
    ev.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                    help=".csv (set, mask if given, then the 60 term names), .npy (N, 60) "
                         "or .zarr (costs (N, 60) and mask); - writes CSV to stdout")
    ev.add_argument("-t", "--t", dest="t_path", metavar="TFILE",
                    help="time axis, .npy or text; needed for .npy input")
    ev.add_argument("--mask", dest="mask_path", metavar="MASKFILE",
                    help="skip mask, .npy (bool, or integers 0 and 1) or text of 0 and 1; "
                         "1 skips the set")
    ev.add_argument("--workers", type=_positive, default=1, metavar="K",
                    help="threads per chunk (default 1)")
    ev.add_argument("--chunk-size", type=_positive, default=4096, metavar="N",
                    help="parameter sets read and evaluated at a time (default 4096)")
    ev.add_argument("--scheduler", type=cluster.parse_scheduler, metavar="SCHEDULER",
                    help="evaluate on a Dask cluster: local:N starts N worker processes, "
                         "tcp://HOST:PORT uses a running scheduler; the workers read "
                         "their chunks from INPUT (.zarr, .h5, .hdf5 or .npy) themselves; "
                         "--chunk-size sets the rows of a task, --workers does not apply")
    ev.add_argument("--no-progress", action="store_true",
                    help="no progress bar (shown only when stderr is a terminal)")
    _time_options(ev)

    tm = sub.add_parser("terms", help="list slot, name, unit and meaning of the 60 terms")
    tm.add_argument("--units", type=_units_option, default={}, metavar="V=mV,Ca=uM,t=ms",
                    help="units of the data, to state the terms' units in them")

    pl = sub.add_parser("plot", help="plot V and Ca of one parameter set")
    pl.add_argument("input", metavar="INPUT", help="as for evaluate")
    pl.add_argument("-t", "--t", dest="t_path", metavar="TFILE", help="time axis for .npy input")
    pl.add_argument("--set", dest="index", type=int, required=True, metavar="N",
                    help="index of the parameter set")
    pl.add_argument("-o", "--output", required=True, metavar="OUT.png",
                    help="figure; its suffix chooses the format: .png, .pdf or .svg")
    pl.add_argument("--units", type=_units_option, metavar="V=mV,Ca=uM,t=ms",
                    help="units for the axis labels (default: the 'units' of a "
                         "simulation.json beside INPUT, if there is one)")
    _time_options(pl)
    select_command.add_parser(sub)
    for sp in (ev, tm, pl, sub.choices["select"]):
        sp.epilog = EXIT_CODES
        sp.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


def _row_blocks(traces, t, mask, args, bar):
    """(rows, 60) blocks in order, evaluated here in --workers threads."""
    count = traces.shape[0]
    for start in range(0, count, args.chunk_size):
        stop = min(start + args.chunk_size, count)

        def advance(done, base=start):
            bar.update(base + done - bar.n)

        block = _pages.read_rows(traces, start, stop)
        rows = batch.evaluate(block, t, mask=None if mask is None else mask[start:stop],
                              workers=args.workers, progress=advance, check_time=False)
        _pages.release(block)
        yield rows


def _cluster_source(args, traces):
    """What the workers read their chunks from: the input itself, by path."""
    if isinstance(traces, stores.StoreTraces):
        return traces
    if isinstance(traces, np.memmap):
        return stores.npy_source(args.input, traces)
    raise UsageError(f"{args.input}: --scheduler needs an input the workers can read "
                     "by path: .zarr, .h5, .hdf5 or a .npy trace block")


def _checked_time(args, t, length):
    """The time axis after --t0 and the checks; warnings become stderr lines."""
    source = args.t_path or args.input
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = time_axis.checked(t, length, str(source), t0=args.t0,
                              check=not args.no_check_time, hint=TIME_HINT)
    for warning in caught:
        print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    return t


def _evaluate(args):
    to_stdout = args.output == STDOUT
    out = Path(args.output)
    to_zarr = out.suffix.lower() in stores.ZARR_SUFFIXES
    if not to_stdout and not to_zarr and not output.output_suffix(out):
        raise UsageError(f"{out}: unknown output format; expected .csv, .npy or .zarr "
                         "(any case), or - for CSV on stdout")
    inputs = (args.input, args.t_path, args.mask_path)
    if to_zarr:
        stores.check_output_target(out, inputs)
    elif not to_stdout:
        output.target_of(out, inputs)
    traces, t, mask = read_batch(args.input, args.t_path, args.mask_path)
    t = _checked_time(args, t, traces.shape[2])
    count = traces.shape[0]
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            blocks = stack.enter_context(cluster.row_blocks(
                args.scheduler, _cluster_source(args, traces), t, mask, args.chunk_size,
                lambda total: progress_bar(total, args.no_progress, unit="chunk")))
        else:
            bar = progress_bar(count, args.no_progress)
            stack.callback(bar.close)
            blocks = _row_blocks(traces, t, mask, args, bar)
        if to_stdout:
            writer = stack.enter_context(output.CsvRows(sys.stdout.buffer, count, mask))
        elif to_zarr:
            tmp = stack.enter_context(stores.folder_replaced_on_success(out))
            writer = stack.enter_context(stores.ZarrRows(tmp, count, mask))
        else:
            tmp = stack.enter_context(output.replaced_on_success(out))
            writer = stack.enter_context(output.row_writer(out, tmp, count, mask))
        for rows in blocks:
            writer.write(rows)
    return 0


def _terms(args):
    concrete = units(**args.units)
    for term in TERMS:
        print(f"{term.slot}\t{term.name}\t{concrete[term.name]}\t{term.meaning}")
    return 0


def _plot(args):
    try:
        from .plot import figure_format, plot_parameter_set
    except ImportError as exc:
        raise UsageError(f"plotting is not available ({exc}); it needs matplotlib "
                         "(Debian: python3-matplotlib)") from None
    image_format = figure_format(args.output)
    output.target_of(args.output, (args.input, args.t_path))
    traces, t, _ = read_batch(args.input, args.t_path)
    count = traces.shape[0]
    if not 0 <= args.index < count:
        raise UsageError(f"--set {args.index}: {args.input} holds parameter sets "
                         f"0 to {count - 1}" if count else f"{args.input} holds no parameter set")
    t = _checked_time(args, t, traces.shape[2])
    V = np.array(traces[args.index, 0], dtype=np.float64)
    Ca = np.array(traces[args.index, 1], dtype=np.float64)
    title = f"{Path(args.input).name}: parameter set {args.index}"
    data_units = args.units if args.units is not None else units_beside(args.input)
    with output.replaced_on_success(args.output) as tmp:
        plot_parameter_set(V, Ca, t, str(tmp), title=title, format=image_format,
                           check_time=False, units=data_units)
    return 0


_COMMANDS = {"evaluate": _evaluate, "terms": _terms, "plot": _plot, "select": select_command.run}


def _message(exc):
    if isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        return f"{exc.filename}: {exc.strerror}"
    return " ".join(str(exc).splitlines()) or type(exc).__name__


def _status(exc):
    """1 for a fault of the environment (full disk, permissions, no library), else 2."""
    if isinstance(exc, LibraryNotFoundError):
        return 1
    return 1 if isinstance(exc, OSError) and exc.errno in ENVIRONMENT_ERRNOS else 2


def main(argv=None):
    """Run the command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name; sys.argv[1:] by default.

    Returns
    -------
    int
        The exit status (`cost-terms --help` lists them).
    """
    args = _parser().parse_args(argv)
    with signals.terminate_as_exception():
        try:
            return _COMMANDS[args.command](args)
        except BrokenPipeError:
            return 1
        except KeyboardInterrupt as exc:
            print(f"{PROG}: interrupted; no output written", file=sys.stderr)
            return signals.exit_status(exc)
        except MemoryError:
            print(f"{PROG}: error: out of memory", file=sys.stderr)
            return 1
        except (UsageError, OSError, ValueError, TypeError) as exc:
            print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
            return _status(exc)
