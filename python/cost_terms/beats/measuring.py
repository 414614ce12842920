"""The terms and status of each beat window: one batch call per shared axis."""
import math

import numpy as np

from .. import batch
from ..terms import TERM_NAMES, TERMS_PER_TRACE
from .._internal.measure_rules import half_window_end
from .eads import EAD_MIN_RISE, count_eads

V_TERMS = TERM_NAMES[:TERMS_PER_TRACE]
CA_TERMS = TERM_NAMES[TERMS_PER_TRACE:]

COMPLETE, INCOMPLETE, NO_AP = "complete", "incomplete", "no_ap"
STATUSES = (COMPLETE, INCOMPLETE, NO_AP)

EVALUATE_BLOCK = 256        # beats per batch call at most


def evaluate_group(beats, has_ca, library):
    """The terms of beats that share one axis, in batch calls of EVALUATE_BLOCK."""
    t = beats[0].t
    rows = []
    for first in range(0, len(beats), EVALUATE_BLOCK):
        part = beats[first:first + EVALUATE_BLOCK]
        if has_ca:
            block = np.stack([np.stack((b.V, b.Ca)) for b in part])
            rows.append(batch.evaluate(block, t, check_time=False, library=library))
        else:
            # V only: set n of the call holds beat 2n as its V and beat 2n+1
            # as its Ca, whose terms are the same measures of that trace.
            vs = [b.V for b in part]
            if len(vs) % 2:
                vs.append(vs[-1])
            block = np.stack(vs).reshape(len(vs) // 2, 2, t.shape[0])
            R = batch.evaluate(block, t, check_time=False, library=library)
            rows.append(R.reshape(len(vs), TERMS_PER_TRACE)[:len(part)])
    return np.concatenate(rows)


def measure(beats, has_ca, library=None, ead_rise=EAD_MIN_RISE):
    """Terms, status and EAD count of each beat.

    Returns
    -------
    R : ndarray (n, TERMS_PER_TRACE or TERMS_PER_SET); NaN in rows of no_ap beats
    status : list of str
    eads : ndarray (n,) float, NaN for no_ap beats
    """
    width = 2 * TERMS_PER_TRACE if has_ca else TERMS_PER_TRACE
    R = np.full((len(beats), width), np.nan)
    groups = {}
    for k, b in enumerate(beats):
        if b.has_ap:
            groups.setdefault((b.t.shape[0], b.t.tobytes()), []).append(k)
    for ks in groups.values():
        R[ks] = evaluate_group([beats[k] for k in ks], has_ca, library)
    status, eads = [], np.full(len(beats), np.nan)
    apd90 = V_TERMS.index("V_APD90")
    for k, b in enumerate(beats):
        if not b.has_ap:
            status.append(NO_AP)
            continue
        onset = b.onset - b.origin
        # The library looks for the peak in the first half of the axis.
        in_first_half = onset < half_window_end(float(b.t[-1]))
        status.append(COMPLETE if math.isfinite(R[k, apd90]) and in_first_half else INCOMPLETE)
        eads[k] = count_eads(b.V, b.t, ead_rise, check_time=False)  # re-based here
    return R, status, eads
