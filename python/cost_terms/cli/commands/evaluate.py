"""cost-terms evaluate: one row of cost terms per parameter set of a file."""
import contextlib
import errno
import io
import os
import sys
from pathlib import Path

import numpy as np

from ... import files, stored
from ..._internal import machine, stores
from ...console import progress_bar
from ...io import read_batch
from ...terms import TERM_NAMES, TERMS_PER_SET, TERMS_PER_TRACE
from .. import output, store_output
from ..options import (UsageError, add_progress_option, add_time_axis_option, add_time_options,
                       checked_time, positive, scheduler_option)

NAME = "evaluate"
STDOUT = output.STDOUT


def add_parser(subparsers):
    sp = subparsers.add_parser(NAME, help="cost terms of every parameter set in a file",
                               description=f"Write one row of {TERMS_PER_SET} cost terms per "
                                           f"parameter set ({TERMS_PER_TRACE} for V-only traces).")
    sp.add_argument("input", metavar="INPUT",
                    help=".npy (N, 2, L) trace block, .npz (traces or V and Ca, t, "
                         "mask), a .zarr or .h5/.hdf5 store of the same arrays, "
                         "or .csv (time,V0,Ca0,V1,Ca1,...); V only: traces (N, 1, L), "
                         "V without Ca, or .csv time,V0,V1,... with a header")
    sp.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                    help=f".csv (set, mask if given, then the {TERMS_PER_SET} term names), "
                         f".npy (N, {TERMS_PER_SET}) or .zarr (costs (N, {TERMS_PER_SET}) and "
                         "mask); - writes CSV to stdout")
    add_time_axis_option(sp, "time axis, .npy or text; needed for .npy input")
    sp.add_argument("--mask", dest="mask_path", metavar="MASKFILE",
                    help="skip mask, .npy (bool, or integers 0 and 1) or text of 0 and 1; "
                         "1 skips the set")
    sp.add_argument("--workers", type=positive, default=1, metavar="K",
                    help="threads (default 1); from a .zarr, .h5 or .hdf5 store each thread "
                         "reads the chunks it evaluates")
    sp.add_argument("--chunk-size", type=positive, default=4096, metavar="N",
                    help="parameter sets read and evaluated at a time (default 4096)")
    sp.add_argument("--scheduler", type=scheduler_option, metavar="SCHEDULER",
                    help="evaluate on a Dask cluster: local:N starts N worker processes, "
                         "tcp://HOST:PORT uses a running scheduler; the workers read "
                         "their chunks from INPUT (.zarr, .h5, .hdf5 or .npy) themselves; "
                         "--chunk-size sets the rows of a task, --workers does not apply")
    add_progress_option(sp)
    add_time_options(sp)
    return sp


def _check_cluster_source(args, traces):
    """The workers read their chunks from the input itself, by path."""
    if stored.by_path(traces) is None:
        raise UsageError(f"{args.input}: --scheduler needs an input the workers can read "
                         "by path: .zarr, .h5, .hdf5 or a .npy trace block")


def _check_chunk_size(args, traces, terms):
    """A chunk of rows is read whole (on a worker, with --scheduler): it must
    fit in memory, with its costs and the pages of a memory-mapped input."""
    rows = min(args.chunk_size, traces.shape[0])
    need = rows * (traces.shape[1] * traces.shape[2] * traces.dtype.itemsize + terms * 8)
    available = machine.memory_available()
    if available is not None and need > available // 2:
        raise UsageError(f"--chunk-size {args.chunk_size}: a chunk of {rows} sets of "
                         f"{args.input} needs {machine.gib(need)}, more than half of the "
                         f"{machine.gib(available)} of memory available; give a smaller "
                         "--chunk-size")


def run(args):
    to_stdout = args.output == STDOUT
    out = Path(args.output)
    to_zarr = out.suffix.lower() in stores.ZARR_SUFFIXES
    if not to_stdout and not to_zarr and not output.output_suffix(out):
        raise UsageError(f"{out}: unknown output format; expected .csv, .npy or .zarr "
                         "(any case), or - for CSV on stdout")
    if args.scheduler is not None:
        stored.check_scheduler(args.scheduler)
    inputs = (args.input, args.t_path, args.mask_path)
    if to_stdout:
        output.check_standard_output()
    elif to_zarr:
        store_output.check_output_target(out, inputs)
    elif not to_stdout:
        files.target_of(out, inputs)
    traces, t, mask = read_batch(args.input, args.t_path, args.mask_path)
    t = checked_time(args, t, traces.shape[2])
    count = traces.shape[0]
    names = TERM_NAMES if traces.shape[1] == 2 else TERM_NAMES[:TERMS_PER_TRACE]
    _check_chunk_size(args, traces, len(names))
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            _check_cluster_source(args, traces)
        blocks = stack.enter_context(stored.row_blocks(
            traces, t, mask, workers=args.workers, scheduler=args.scheduler,
            chunk_size=args.chunk_size,
            progress_bar=lambda total, unit: progress_bar(total, args.no_progress, unit=unit)))
        if to_stdout:
            writer = stack.enter_context(output.CsvRows(output.StandardOutput(), count, mask, names))
        elif to_zarr:
            tmp = stack.enter_context(store_output.folder_replaced_on_success(out))
            writer = stack.enter_context(store_output.ZarrRows(tmp, count, mask, names))
        else:
            tmp = stack.enter_context(files.replaced_on_success(out))
            writer = stack.enter_context(output.row_writer(out, tmp, count, mask, names))
        for rows in blocks:
            writer.write(rows)
    return 0
