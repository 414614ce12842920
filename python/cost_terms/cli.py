"""cost-terms: evaluate trace files, list the terms, plot one parameter set."""
import argparse
import contextlib
import sys
from pathlib import Path

import numpy as np

from . import _pages, batch, cluster, output, stores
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
                    help=".csv (header of term names), .npy (N, 60) or .zarr "
                         "(costs (N, 60) and mask)")
    ev.add_argument("--t", dest="t_path", metavar="TFILE",
                    help="time axis, .npy or text; needed for .npy input")
    ev.add_argument("--mask", dest="mask_path", metavar="MASKFILE",
                    help="skip mask, .npy (bool or uint8) or text; 1 skips the set")
    ev.add_argument("--workers", type=_positive, default=1, metavar="K",
                    help="threads per chunk (default 1)")
    ev.add_argument("--chunk-size", type=_positive, default=4096, metavar="N",
                    help="parameter sets read and evaluated at a time (default 4096)")
    ev.add_argument("--scheduler", type=cluster.scheduler_spec, metavar="SPEC",
                    help="evaluate on a Dask cluster: local:N starts N worker processes, "
                         "tcp://HOST:PORT uses a running scheduler; the workers read "
                         "their chunks from INPUT (.zarr, .h5, .hdf5 or .npy) themselves; "
                         "--chunk-size sets the rows of a task, --workers does not apply")
    ev.add_argument("--no-progress", action="store_true",
                    help="no progress bar (shown only when stderr is a terminal)")

    sub.add_parser("terms", help="list slot, name and meaning of the 60 terms")

    pl = sub.add_parser("plot", help="plot V and Ca of one parameter set")
    pl.add_argument("input", metavar="INPUT", help="as for evaluate")
    pl.add_argument("--t", dest="t_path", metavar="TFILE", help="time axis for .npy input")
    pl.add_argument("--set", dest="index", type=int, required=True, metavar="N",
                    help="index of the parameter set")
    pl.add_argument("-o", "--output", required=True, metavar="OUT.png")
    return parser


class _NoBar:
    n = 0

    def update(self, step):
        self.n += step

    def close(self):
        pass


def _progress_bar(total, disabled, unit="set"):
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    # disable=None: shown only when stderr is a terminal.
    return tqdm(total=total, file=sys.stderr, unit=unit, disable=True if disabled else None)


def _row_blocks(traces, t, mask, args, bar):
    """(rows, 60) blocks in order, evaluated here in --workers threads."""
    count = traces.shape[0]
    for start in range(0, count, args.chunk_size):
        stop = min(start + args.chunk_size, count)

        def advance(done, base=start):
            bar.update(base + done - bar.n)

        block = traces[start:stop]
        rows = batch.evaluate(block, t, mask=None if mask is None else mask[start:stop],
                              workers=args.workers, progress=advance)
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


def _evaluate(args):
    out = Path(args.output)
    to_zarr = out.suffix in stores.ZARR_SUFFIXES
    if out.suffix not in output.OUTPUT_SUFFIXES and not to_zarr:
        raise UsageError(f"{out}: unknown output format; expected .csv, .npy or .zarr")
    traces, t, mask = read_batch(args.input, args.t_path, args.mask_path)
    count = traces.shape[0]
    stores.check_output_target(out)
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            blocks = stack.enter_context(cluster.row_blocks(
                args.scheduler, _cluster_source(args, traces), t, mask, args.chunk_size,
                lambda total: _progress_bar(total, args.no_progress, unit="chunk")))
        else:
            bar = _progress_bar(count, args.no_progress)
            stack.callback(bar.close)
            blocks = _row_blocks(traces, t, mask, args, bar)
        replaced = stores.folder_replaced_on_success if to_zarr else output.replaced_on_success
        with replaced(out) as tmp:
            writer = (stores.ZarrRows(tmp, count, mask) if to_zarr
                      else output.row_writer(out, tmp, count))
            try:
                for rows in blocks:
                    writer.write(rows)
            finally:
                writer.close()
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
