"""cost-terms beats: one row of terms per beat of a recording.

Writes OUTPUT.csv (the columns beat, onset, cycle_length, rest, mdp,
status, eads, then the V terms and, with a calcium column, the Ca terms, and
noise_sd; an empty field where a value does not exist) and OUTPUT.json beside it (the
threshold, the filter, units, spontaneous beats, alternans, cycle-length
changes and the summary per term).  Both appear only once all is done.
With ``-o -`` the table goes to standard output, the metadata only to
``--metadata FILE.json``, and the one-line report to standard error.
"""
import csv
import json
import math
import sys
from pathlib import Path

from ... import beats
from ...recordings import read_times
from ... import files
from .. import output
from ..options import UsageError
from ...console import progress_bar
from ..recording_options import add_recording_options, recording_of
from ..text_output import STDOUT, checked_target, is_stdout, text_output

NAME = "beats"


def add_parser(subparsers):
    sp = subparsers.add_parser(
        NAME, help="find the beats of a recording and measure each one",
        description="Split a recording into beats, at its stimuli (--stimulus, "
                    "--cycle-length) or at its upstrokes, and write one row of terms per "
                    "beat; times in ms, V in mV (files in s or V are converted).")
    add_recording_options(sp)
    sp.add_argument("--threshold", type=float, metavar="MV",
                    help="upstroke threshold (default: half the way from the 2nd to the "
                         "98th percentile of V)")
    paced = sp.add_mutually_exclusive_group()
    paced.add_argument("--stimulus", metavar="TIMES.csv",
                       help="stimulus times, one per line (ms, in the recording's time)")
    paced.add_argument("--cycle-length", type=float, metavar="MS",
                       help="a regular stimulus every MS ms, from --first-stimulus")
    sp.add_argument("--first-stimulus", type=float, metavar="MS",
                    help="with --cycle-length: the first stimulus (default the first time)")
    sp.add_argument("--filter", type=float, metavar="HZ",
                    help="zero-phase Butterworth low-pass at HZ (default: no filter)")
    sp.add_argument("--filter-order", type=int, default=4, metavar="N",
                    help="order of the filter (default 4)")
    sp.add_argument("--denoise", action="store_true",
                    help="measure each noisy beat on a denoised copy on the same grid "
                         "(default: the library's terms of the samples as recorded; the "
                         "noise sd of every beat is in the table either way)")
    sp.add_argument("--ead-rise", type=float, default=beats.EAD_MIN_RISE, metavar="MV",
                    help=f"a rise by this much during repolarisation is an EAD "
                         f"(default {beats.EAD_MIN_RISE:g})")
    sp.add_argument("-o", "--output", required=True, metavar="BEATS.csv",
                    help=f"the table; its metadata goes to BEATS.json beside it; "
                         f"{STDOUT} writes the table to standard output")
    sp.add_argument("--metadata", metavar="FILE.json",
                    help="where the metadata goes (default: beside the table; with "
                         f"-o {STDOUT}, nowhere unless given)")
    sp.add_argument("--no-progress", action="store_true", help="no progress bar")
    return sp


def _field(x):
    if isinstance(x, str):
        return x
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return ""
    if isinstance(x, float):
        return files.format_double(x)
    return str(x)


def write_table(frame, path_or_stream):
    """The table as CSV, to a path or to an open text stream."""
    if hasattr(path_or_stream, "write"):
        _rows(frame, path_or_stream)
        return
    with open(path_or_stream, "w", newline="") as f:
        _rows(frame, f)


def _rows(frame, f):
    writer = csv.writer(f, lineterminator="\n")
    writer.writerow(frame.columns)
    for row in frame.astype(object).itertuples(index=False):
        writer.writerow([_field(None if str(x) == "<NA>" else x) for x in row])


def run(args):
    inputs = (args.recording, args.stimulus)
    to_stdout = is_stdout(args.output)
    out = checked_target(args.output, inputs, "the beats (and their metadata as .json "
                         "beside them)")
    if to_stdout:
        out = None
    if args.metadata is not None:
        meta_path = Path(args.metadata)
        if meta_path.suffix.lower() != ".json":
            raise UsageError(f"--metadata {meta_path}: the metadata is written as .json")
    else:
        meta_path = None if to_stdout else out.with_suffix(".json")
    if meta_path is not None:
        files.target_of(meta_path, inputs)
        if out is not None and meta_path.resolve() == out.resolve():
            raise UsageError(f"--metadata {meta_path}: the same file as the table")
    if args.first_stimulus is not None and args.cycle_length is None:
        raise UsageError("--first-stimulus goes with --cycle-length")
    if not (math.isfinite(args.ead_rise) and args.ead_rise > 0):
        raise UsageError(f"--ead-rise: must be a positive number of mV, got {args.ead_rise!r}")
    recording = recording_of(args)
    stimulus = read_times(args.stimulus) if args.stimulus else None
    low_pass = None
    if args.filter is not None:
        try:
            low_pass = beats.LowPass(args.filter, args.filter_order)
        except ValueError as exc:
            raise UsageError(f"--filter: {exc}") from None
    bar = progress_bar(disabled=args.no_progress, unit="sample", leave=False)
    try:
        frame = beats.terms_of_blocks(
            recording.blocks(), has_ca=recording.has_ca, name=str(recording.path),
            stimulus=stimulus, cycle_length=args.cycle_length,
            first_stimulus=args.first_stimulus, threshold=args.threshold, filter=low_pass,
            ead_rise=args.ead_rise, denoise=args.denoise,
            progress=lambda n: bar.update(n - bar.n),
            source=str(recording.path), format=recording.format, units=recording.units,
            columns=recording.columns, units_written={"t": "ms", "V": "mV"})
    finally:
        bar.close()
    counts = frame.attrs["metadata"]["status_counts"]
    if counts[beats.COMPLETE] == 0:
        raise UsageError(f"{recording.path}: no complete beat ({counts[beats.INCOMPLETE]} "
                         f"incomplete, {counts[beats.NO_AP]} stimuli without an upstroke); "
                         "nothing written")
    metadata_text = json.dumps(frame.attrs["metadata"], indent=1) + "\n"
    small = counts[beats.SMALL_RESPONSE]
    report = (f"{recording.path.name}: {len(frame)} beats ({counts[beats.COMPLETE]} complete, "
              f"{counts[beats.INCOMPLETE]} incomplete, {counts[beats.NO_AP]} no_ap"
              + (f", {small} small_response" if small else "") + ")")
    if to_stdout:
        if meta_path is not None:
            with files.replaced_on_success(meta_path) as tmp_meta:
                tmp_meta.write_text(metadata_text)
        with text_output(STDOUT) as stream:
            write_table(frame, stream)
        wrote = f"; wrote {meta_path}" if meta_path is not None else ""
        print(report + wrote, file=sys.stderr)
        return 0
    with files.replaced_on_success(meta_path) as tmp_meta, \
            files.replaced_on_success(out) as tmp:
        write_table(frame, tmp)
        tmp_meta.write_text(metadata_text)
    shown = meta_path.name if meta_path.parent == out.parent else str(meta_path)
    output.say(f"{report}; wrote {out} and {shown}")
    return 0
