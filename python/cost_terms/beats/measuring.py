"""The terms and status of each beat window: one batch call per shared axis."""
import dataclasses
import math

import numpy as np

from .. import batch
from ..terms import TERM_NAMES, TERMS_PER_TRACE
from .._internal.measure_rules import half_window_end
from .denoising import denoised, noise_sd, smoothing_gain
from .eads import EAD_MIN_RISE, count_eads

V_TERMS = TERM_NAMES[:TERMS_PER_TRACE]
CA_TERMS = TERM_NAMES[TERMS_PER_TRACE:]

COMPLETE, INCOMPLETE, NO_AP = "complete", "incomplete", "no_ap"
# A stimulus answered by a small depolarisation, no action potential
# (2:1 block, a refractory S2): its peak stays below SMALL_RESPONSE_SHARE of
# the way from the recording's 2nd to its 98th percentile.
SMALL_RESPONSE = "small_response"
SMALL_RESPONSE_SHARE = 0.75
STATUSES = (COMPLETE, INCOMPLETE, NO_AP, SMALL_RESPONSE)
# With noise, an EAD must also rise this many times the sd that the
# smoothing leaves, so that what remains of the noise is no EAD.
EAD_NOISE_RISES = 5.0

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


def measure(beats, has_ca, library=None, ead_rise=EAD_MIN_RISE, *, denoise=False,
            small_below=None):
    """Terms, status, EAD count and noise sd of each beat.

    The terms are the library's of the samples as recorded; with `denoise`,
    a beat with noise (noise_sd > 0) is measured on its denoised copy, on
    the same grid.  The EADs of a beat with noise are always counted on
    that copy, with a rise of at least EAD_NOISE_RISES times the noise the
    smoothing leaves.  `small_below`: a response whose V_peak stays below
    it is a SMALL_RESPONSE.

    Returns
    -------
    R : ndarray (n, TERMS_PER_TRACE or TERMS_PER_SET); NaN in rows of no_ap beats
    status : list of str
    eads : ndarray (n,) float, NaN for no_ap beats
    sds : ndarray (n,) float, the noise sd of each window's V (NaN for no_ap)
    """
    width = 2 * TERMS_PER_TRACE if has_ca else TERMS_PER_TRACE
    R = np.full((len(beats), width), np.nan)
    sds = np.full(len(beats), np.nan)
    measured, smooth = list(beats), list(beats)
    groups = {}
    for k, b in enumerate(beats):
        if b.has_ap:
            sds[k] = noise_sd(b.V)
            if sds[k] > 0.0:
                smooth[k] = dataclasses.replace(b, V=denoised(b.V, b.t, sds[k]))
                if denoise:
                    measured[k] = smooth[k]
            groups.setdefault((b.t.shape[0], b.t.tobytes()), []).append(k)
    for ks in groups.values():
        R[ks] = evaluate_group([measured[k] for k in ks], has_ca, library)
    status, eads = [], np.full(len(beats), np.nan)
    apd90 = V_TERMS.index("V_APD90")
    peak = V_TERMS.index("V_peak")
    for k, b in enumerate(measured):
        if not b.has_ap:
            status.append(NO_AP)
            continue
        onset = b.onset - b.origin
        # The library looks for the peak in the first half of the axis.
        in_first_half = onset < half_window_end(float(b.t[-1]))
        if small_below is not None and R[k, peak] < small_below:
            status.append(SMALL_RESPONSE)
        else:
            status.append(COMPLETE if math.isfinite(R[k, apd90]) and in_first_half
                          else INCOMPLETE)
        rise = ead_rise
        if sds[k] > 0.0 and b.t.shape[0] > 1:
            left = sds[k] * smoothing_gain(float(np.median(np.diff(b.t))))
            rise = max(rise, EAD_NOISE_RISES * left)
        eads[k] = count_eads(smooth[k].V, b.t, rise, check_time=False)  # re-based here
    return R, status, eads, sds
