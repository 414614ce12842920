"""cost-terms: evaluate trace files, list the terms, plot one parameter set."""
import argparse
import sys
from pathlib import Path

import numpy as np

from . import _pages, batch, output
from . import select as select_command
from .io import read_batch
from .terms import TERMS

PROG = "cost-terms"


class UsageError(Exception):
    """Bad input that ends the program with a one-line message."""


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    ev = sub.add_parser("evaluate", help="cost terms of every parameter set in a file",
                        description="Write one row of 60 cost terms per parameter set.")
    ev.add_argument("input", metavar="INPUT",
                    help=".npy (N, 2, L) trace block, .npz (traces or V and Ca, t, "
                         "mask) or .csv (time,V0,Ca0,V1,Ca1,...)")
    ev.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                    help=".csv (header of term names) or .npy (N, 60)")
    ev.add_argument("--t", dest="t_path", metavar="TFILE",
                    help="time axis, .npy or text; needed for .npy input")
    ev.add_argument("--mask", dest="mask_path", metavar="MASKFILE",
                    help="skip mask, .npy (bool or uint8) or text; 1 skips the set")
    ev.add_argument("--workers", type=_positive, default=1, metavar="K",
                    help="threads per chunk (default 1)")
    ev.add_argument("--chunk-size", type=_positive, default=4096, metavar="N",
                    help="parameter sets read and evaluated at a time (default 4096)")
    ev.add_argument("--no-progress", action="store_true",
                    help="no progress bar (shown only when stderr is a terminal)")

    sub.add_parser("terms", help="list slot, name and meaning of the 60 terms")

    pl = sub.add_parser("plot", help="plot V and Ca of one parameter set")
    pl.add_argument("input", metavar="INPUT", help="as for evaluate")
    pl.add_argument("--t", dest="t_path", metavar="TFILE", help="time axis for .npy input")
    pl.add_argument("--set", dest="index", type=int, required=True, metavar="N",
                    help="index of the parameter set")
    pl.add_argument("-o", "--output", required=True, metavar="OUT.png")
    select_command.add_parser(sub)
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


def _evaluate(args):
    out = Path(args.output)
    if out.suffix not in output.OUTPUT_SUFFIXES:
        raise UsageError(f"{out}: unknown output format; expected .csv or .npy")
    traces, t, mask = read_batch(args.input, args.t_path, args.mask_path)
    count = traces.shape[0]
    bar = _progress_bar(count, args.no_progress)
    try:
        with output.replaced_on_success(out) as tmp:
            writer = output.row_writer(out, tmp, count)
            try:
                for start in range(0, count, args.chunk_size):
                    stop = min(start + args.chunk_size, count)

                    def advance(done, base=start):
                        bar.update(base + done - bar.n)

                    block = traces[start:stop]
                    rows = batch.evaluate(block, t,
                                          mask=None if mask is None else mask[start:stop],
                                          workers=args.workers, progress=advance)
                    _pages.release(block)
                    writer.write(rows)
            finally:
                writer.close()
    finally:
        bar.close()
    return 0


def _terms(args):
    for slot, name, meaning in TERMS:
        print(f"{slot}\t{name}\t{meaning}")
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
    with output.replaced_on_success(args.output) as tmp:
        plot_parameter_set(V, Ca, t, str(tmp), title=title)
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
    except (UsageError, OSError, ValueError, TypeError) as exc:
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
