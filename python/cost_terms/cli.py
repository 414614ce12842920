"""cost-terms: evaluate trace files, list the terms, plot one parameter set."""
import argparse
import sys
from pathlib import Path

import numpy as np

from . import _pages, batch, output
from . import select as select_command
from ._lib import LibraryNotFoundError
from .data_units import parse_units, units_beside
from .io import read_batch
from .terms import TERMS, units

PROG = "cost-terms"
STDOUT = "-"

EXIT_CODES = """exit status:
  0    success
  1    environment fault, e.g. the library cannot be loaded
  2    bad input or usage: a missing or malformed file, wrong shapes or options
  130  interrupted (Ctrl-C)"""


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
        from ._version import package_version, version_info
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
                         "mask) or .csv (time,V0,Ca0,V1,Ca1,...)")
    ev.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                    help=".csv (set, mask if given, then the 60 term names) or .npy "
                         "(N, 60); - writes CSV to stdout")
    ev.add_argument("-t", "--t", dest="t_path", metavar="TFILE",
                    help="time axis, .npy or text; needed for .npy input")
    ev.add_argument("--mask", dest="mask_path", metavar="MASKFILE",
                    help="skip mask, .npy (bool or uint8) or text; 1 skips the set")
    ev.add_argument("--workers", type=_positive, default=1, metavar="K",
                    help="threads per chunk (default 1)")
    ev.add_argument("--chunk-size", type=_positive, default=4096, metavar="N",
                    help="parameter sets read and evaluated at a time (default 4096)")
    ev.add_argument("--no-progress", action="store_true",
                    help="no progress bar (shown only when stderr is a terminal)")

    tm = sub.add_parser("terms", help="list slot, name, unit and meaning of the 60 terms")
    tm.add_argument("--units", type=_units_option, default={}, metavar="V=mV,Ca=uM,t=ms",
                    help="units of the data, to state the terms' units in them")

    pl = sub.add_parser("plot", help="plot V and Ca of one parameter set")
    pl.add_argument("input", metavar="INPUT", help="as for evaluate")
    pl.add_argument("-t", "--t", dest="t_path", metavar="TFILE", help="time axis for .npy input")
    pl.add_argument("--set", dest="index", type=int, required=True, metavar="N",
                    help="index of the parameter set")
    pl.add_argument("-o", "--output", required=True, metavar="OUT.png")
    pl.add_argument("--units", type=_units_option, metavar="V=mV,Ca=uM,t=ms",
                    help="units for the axis labels (default: the 'units' of a "
                         "simulation.json beside INPUT, if there is one)")
    select_command.add_parser(sub)
    for sp in (ev, tm, pl, sub.choices["select"]):
        sp.epilog = EXIT_CODES
        sp.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


class _NoBar:
    n = 0

    def update(self, step):
        self.n += step

    def close(self):
        pass


def _progress_bar(total, disabled):
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    # disable=None: shown only when stderr is a terminal.
    return tqdm(total=total, file=sys.stderr, unit="set", disable=True if disabled else None)


def _write_rows(writer, traces, t, mask, args, bar):
    try:
        for start in range(0, traces.shape[0], args.chunk_size):
            stop = min(start + args.chunk_size, traces.shape[0])

            def advance(done, base=start):
                bar.update(base + done - bar.n)

            block = traces[start:stop]
            rows = batch.evaluate(block, t, mask=None if mask is None else mask[start:stop],
                                  workers=args.workers, progress=advance)
            _pages.release(block)
            writer.write(rows)
    finally:
        writer.close()


def _evaluate(args):
    to_stdout = args.output == STDOUT
    out = Path(args.output)
    if not to_stdout and not output.output_suffix(out):
        raise UsageError(f"{out}: unknown output format; expected .csv or .npy (any case) "
                         "or - for CSV on stdout")
    traces, t, mask = read_batch(args.input, args.t_path, args.mask_path)
    count = traces.shape[0]
    bar = _progress_bar(count, args.no_progress)
    try:
        if to_stdout:
            _write_rows(output.CsvRows(sys.stdout, count, mask), traces, t, mask, args, bar)
        else:
            with output.replaced_on_success(out) as tmp:
                _write_rows(output.row_writer(out, tmp, count, mask), traces, t, mask, args, bar)
    finally:
        bar.close()
    return 0


def _terms(args):
    concrete = units(**args.units)
    for term in TERMS:
        print(f"{term.slot}\t{term.name}\t{concrete[term.name]}\t{term.meaning}")
    return 0


def _plot(args):
    traces, t, _ = read_batch(args.input, args.t_path)
    count = traces.shape[0]
    if not 0 <= args.index < count:
        raise UsageError(f"--set {args.index}: {args.input} holds parameter sets "
                         f"0 to {count - 1}" if count else f"{args.input} holds no parameter set")
    try:
        from .plot import plot_parameter_set
    except ImportError as exc:
        raise UsageError(f"plotting is not available ({exc}); it needs matplotlib "
                         "(Debian: python3-matplotlib)") from None
    V = np.array(traces[args.index, 0], dtype=np.float64)
    Ca = np.array(traces[args.index, 1], dtype=np.float64)
    title = f"{Path(args.input).name}: parameter set {args.index}"
    data_units = args.units if args.units is not None else units_beside(args.input)
    with output.replaced_on_success(args.output) as tmp:
        plot_parameter_set(V, Ca, t, str(tmp), title=title, units=data_units)
    return 0


_COMMANDS = {"evaluate": _evaluate, "terms": _terms, "plot": _plot}
_COMMANDS["select"] = select_command.run


def _message(exc):
    if isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        return f"{exc.filename}: {exc.strerror}"
    return " ".join(str(exc).splitlines()) or type(exc).__name__


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        return _COMMANDS[args.command](args)
    except BrokenPipeError:
        return 1
    except LibraryNotFoundError as exc:
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
        return 1
    except (UsageError, OSError, ValueError, TypeError) as exc:
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
