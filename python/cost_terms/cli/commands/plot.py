"""cost-terms plot: V and Ca of one parameter set, with the marks of its terms."""
from pathlib import Path

import numpy as np

from ... import files
from ...io import read_batch
from ..data_units import units_beside
from ..options import (UsageError, add_time_axis_option, add_time_options, checked_time,
                       no_plotting, units_option)

NAME = "plot"


def add_parser(subparsers):
    sp = subparsers.add_parser(NAME, help="plot V and Ca of one parameter set")
    sp.add_argument("input", metavar="INPUT", help="as for evaluate")
    add_time_axis_option(sp, "time axis for .npy input")
    sp.add_argument("--set", dest="index", type=int, metavar="N",
                    help="index of the parameter set (may be left out when INPUT holds one)")
    sp.add_argument("-o", "--output", required=True, metavar="OUT.png",
                    help="figure; its suffix chooses the format: .png, .pdf or .svg")
    sp.add_argument("--units", type=units_option, metavar="V=mV,Ca=uM,t=ms",
                    help="units for the axis labels (default: the 'units' of a "
                         "simulation.json beside INPUT, if there is one)")
    add_time_options(sp)
    return sp


def run(args):
    try:
        from ...plot import figure_format, plot_parameter_set
    except ImportError as exc:
        raise no_plotting(exc) from None
    image_format = figure_format(args.output)
    files.target_of(args.output, (args.input, args.t_path))
    traces, t, _ = read_batch(args.input, args.t_path)
    count = traces.shape[0]
    if args.index is None:
        if count != 1:
            raise UsageError(f"{args.input} holds {count} parameter sets; name one with "
                             f"--set N (0 to {count - 1})" if count else
                             f"{args.input} holds no parameter set")
        args.index = 0
    if not 0 <= args.index < count:
        raise UsageError(f"--set {args.index}: {args.input} holds parameter sets "
                         f"0 to {count - 1}" if count else f"{args.input} holds no parameter set")
    t = checked_time(args, t, traces.shape[2])
    V = np.array(traces[args.index, 0], dtype=np.float64)
    Ca = np.array(traces[args.index, 1], dtype=np.float64)
    title = f"{Path(args.input).name}: parameter set {args.index}"
    data_units = args.units if args.units is not None else units_beside(args.input)
    with files.replaced_on_success(args.output) as tmp:
        plot_parameter_set(V, Ca, t, str(tmp), title=title, format=image_format,
                           check_time=False, units=data_units)
    return 0
