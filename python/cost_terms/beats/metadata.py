"""What a split was made with and what it found: the table's .json."""
import math

from .eads import EAD_MIN_RISE
from .measuring import STATUSES
from .rhythm import alternans, cycle_length_changes
from .tabulating import summary


def json_safe(x):
    """JSON has no NaN or infinities: they are written as strings."""
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)
    if isinstance(x, dict):
        return {k: json_safe(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [json_safe(v) for v in x]
    return x


def metadata(splitter, frame, filter=None, ead_rise=EAD_MIN_RISE, **extra):
    """The split's settings and findings, with the summary per term."""
    sm = summary(frame)
    info = {
        "mode": "stimulus" if splitter.paced else "upstroke",
        "samples": splitter.samples,
        "first_time": splitter.first_time,
        "last_time": splitter.last_time,
        # The grid the terms were measured on: step-dependent terms (slope,
        # upstroke durations) compare with a model's only on this step.
        "sampling_step": splitter.step,
        "sampling_step_range": (list(splitter.step_range) if splitter.samples > 1 else None),
        "threshold": splitter.threshold,
        "rearm_level": splitter.rearm,
        "filter": None if filter is None else filter.metadata(),
        "ead_min_rise": ead_rise,
        "beats": len(frame),
        "status_counts": {s: int((frame["status"] == s).sum()) for s in STATUSES},
        "spontaneous_onsets": sorted(splitter.spontaneous),
        "stimuli_before_start": splitter.dropped_stimuli,
        "stimuli_after_end": (0 if splitter.stimuli is None else
                              int((splitter.stimuli > splitter.last_time).sum())),
        "alternans": alternans(frame),
        "cycle_length_changes": cycle_length_changes(frame),
        "summary": {name: {"n": int(row["n"]), **{k: float(row[k]) for k in sm.columns[1:]}}
                    for name, row in sm.iterrows()},
    }
    if splitter.cycle_length is not None:
        info["cycle_length"] = splitter.cycle_length
    info.update(extra)
    return json_safe(info)
