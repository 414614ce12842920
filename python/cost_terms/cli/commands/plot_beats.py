"""cost-terms plot-beats: a recording with its beats marked, and the beats overlaid."""
import json
import sys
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
                    "status and its EAD count, the beats overlaid aligned at their "
                    "onsets with APD50 and APD90 drawn at their levels, and the calcium "
                    "transients when a calcium column or channel is named.")
    add_recording_options(sp)
    sp.add_argument("--beats", required=True, metavar="BEATS.csv",
                    help="the table `cost-terms beats` wrote for this recording; its "
                         "BEATS.json, when beside it, must name the same recording")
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
    Ca = np.concatenate([p[2] for p in parts]) if recording.has_ca else None
    _check_same_recording(Path(args.beats), recording, t)
    with files.replaced_on_success(args.output) as tmp:
        plot_beats(t, V, frame, str(tmp), Ca=Ca, title=Path(args.recording).name,
                   format=image_format)
    return 0


def _check_same_recording(beats_path, recording, t):
    """Refuses a beats table whose metadata names another recording: another
    sample count, time span, sweep or column."""
    meta_path = beats_path.with_suffix(".json")
    if not meta_path.is_file():
        print(f"cost-terms: warning: no {meta_path.name} beside {beats_path.name}: "
              "cannot check that the table is this recording's", file=sys.stderr)
        return
    try:
        meta = json.loads(meta_path.read_text())
    except (ValueError, UnicodeDecodeError) as exc:
        raise UsageError(f"{meta_path}: not the JSON `cost-terms beats` writes "
                         f"({' '.join(str(exc).split())})") from None
    if not isinstance(meta, dict):
        raise UsageError(f"{meta_path}: not the JSON `cost-terms beats` writes")
    source = meta.get("source", "another recording")
    found = {"samples": int(t.shape[0]), "first_time": float(t[0]), "last_time": float(t[-1])}
    for key, value in found.items():
        if key in meta and meta[key] != value:
            raise UsageError(f"{beats_path}: the beats of {source} ({key} {meta[key]!r}), "
                             f"not of {recording.path} ({key} {value!r})")
    # The calcium column may be named for the plot alone: it is not compared.
    named = {k: v for k, v in meta.get("columns", {}).items() if k != "Ca"}
    given = {k: v for k, v in recording.columns.items() if k != "Ca"}
    if "columns" in meta and named != given:
        raise UsageError(f"{beats_path}: the beats of {source} with {meta['columns']}, "
                         f"not of {recording.path} with {recording.columns}")
