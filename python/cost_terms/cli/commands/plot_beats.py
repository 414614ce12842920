"""cost-terms plot-beats: a recording with its beats marked, and the beats overlaid."""
from pathlib import Path

import numpy as np

from ... import files
from ..options import UsageError, no_plotting
from ..recording_options import add_recording_options, recording_of

NAME = "plot-beats"


def add_parser(subparsers):
    sp = subparsers.add_parser(
        NAME, help="plot a recording with the beats that `cost-terms beats` found",
        description="Draw the whole recording with each beat's onset marked by its "
                    "status and its EAD count, and the beats overlaid aligned at their "
                    "onsets.")
    add_recording_options(sp)
    sp.add_argument("--beats", required=True, metavar="BEATS.csv",
                    help="the table `cost-terms beats` wrote for this recording")
    sp.add_argument("-o", "--output", required=True, metavar="OUT.png",
                    help="figure; its suffix chooses the format: .png, .pdf or .svg")
    return sp


def run(args):
    try:
        from ...beat_plot import plot_beats
        from ...plot import figure_format
    except ImportError as exc:
        raise no_plotting(exc) from None
    image_format = figure_format(args.output)
    files.target_of(args.output, (args.recording, args.beats))
    import pandas as pd  # here, not at the start of every command
    try:
        frame = pd.read_csv(args.beats, float_precision="round_trip")
    except (ValueError, pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise UsageError(f"{args.beats}: not a readable CSV table "
                         f"({' '.join(str(exc).split())})") from None
    missing = [c for c in ("onset", "status", "eads", "cycle_length") if c not in frame]
    if missing:
        raise UsageError(f"{args.beats}: no column {missing[0]!r}; expected a table "
                         "written by `cost-terms beats`")
    recording = recording_of(args)
    parts = list(recording.blocks())
    t = np.concatenate([p[0] for p in parts])
    V = np.concatenate([p[1] for p in parts])
    with files.replaced_on_success(args.output) as tmp:
        plot_beats(t, V, frame, str(tmp), title=Path(args.recording).name,
                   format=image_format)
    return 0
