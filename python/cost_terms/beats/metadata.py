"""What a split was made with and what it found: the table's .json."""
import math

import numpy as np

from .denoising import NOISE_FLOOR, PEAK_FIT_MS, SMOOTH_MS
from .eads import EAD_MIN_RISE
from .measuring import COMPLETE, EAD_NOISE_RISES, STATUSES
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


# A term the noise makes unreliable: its error from the noise (or the grid)
# is more than this share of its value over the complete beats.
UNRELIABLE_SHARE = 0.05
UPSTROKE_TERMS = ("V_up_20_40", "V_up_20_60", "V_up_20_80", "V_up_40_60", "V_up_40_80",
                  "V_up_60_80")


def unreliable_terms(frame, step):
    """The V terms that noise and the sampling step leave uncertain, with why.

    The steepest forward difference carries noise of sd * sqrt(2) / step;
    an upstroke duration an error of about a step plus twice the noise over
    the upstroke's slope.  Each is named when that exceeds UNRELIABLE_SHARE
    of the term's median over the complete beats.
    """
    done = frame[frame["status"] == COMPLETE]
    if done.empty or step is None:
        return {}
    sd = float(np.nanmedian(done["noise_sd"].to_numpy(dtype=np.float64)))
    slope = float(np.nanmedian(done["V_dVdt_max"].to_numpy(dtype=np.float64)))
    out = {}
    if slope > 0 and sd * math.sqrt(2.0) / step > UNRELIABLE_SHARE * slope:
        out["V_dVdt_max"] = (f"noise {sd:.3g} gives forward differences of sd "
                             f"{sd * math.sqrt(2.0) / step:.3g} per unit time")
    for name in UPSTROKE_TERMS:
        value = float(np.nanmedian(done[name].to_numpy(dtype=np.float64)))
        error = step + (2.0 * sd / slope if slope > 0 else math.inf)
        if not (error <= UNRELIABLE_SHARE * value):
            out[name] = (f"the step {step:.3g} and the noise give errors of about {error:.3g} "
                         f"on a median of {value:.3g}")
    return out


def metadata(splitter, frame, filter=None, ead_rise=EAD_MIN_RISE, denoise=False, **extra):
    """The split's settings and findings, with the summary per term."""
    sm = summary(frame)
    sds = frame["noise_sd"].to_numpy(dtype=np.float64)
    measured_sds = sds[np.isfinite(sds)]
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
        "noise": {
            "measured_on": ("denoised copy where the noise sd is above the floor" if denoise
                            else "samples as recorded"),
            "eads_counted_on": "denoised copy where the noise sd is above the floor",
            "floor": NOISE_FLOOR,
            "smoothing_ms": SMOOTH_MS, "peak_fit_ms": PEAK_FIT_MS,
            "ead_noise_rises": EAD_NOISE_RISES,
            "median_sd": float(np.median(measured_sds)) if measured_sds.size else math.nan,
            "max_sd": float(measured_sds.max()) if measured_sds.size else math.nan,
            "unreliable_terms": unreliable_terms(frame, splitter.step),
        },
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
