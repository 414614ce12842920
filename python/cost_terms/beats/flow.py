"""A recording's one way through: split -> measure -> count -> tabulate."""
from typing import List

import numpy as np

from .._internal.beat_windows import Beat, Splitter
from .eads import EAD_MIN_RISE
from .measuring import EVALUATE_BLOCK, SMALL_RESPONSE_SHARE, measure
from .metadata import metadata
from .tabulating import table

FLUSH_SAMPLES = 1 << 19     # beats closed are measured once they hold this many samples


def split(V, t, Ca=None, *, stimulus=None, cycle_length=None, first_stimulus=None,
          threshold=None, filter=None) -> List[Beat]:
    """The beats of a recording, each on its own re-based axis.

    Parameters
    ----------
    V, t : array_like, 1-D
        Voltage and its strictly increasing time axis, in the recording's time.
    Ca : array_like, optional
        Calcium on the same axis.
    stimulus : array_like, optional
        Stimulus times; or `cycle_length` (with `first_stimulus`, t[0] by default).
    threshold : float, optional
        Upstroke threshold in V's unit; by default half the way from the 2nd
        to the 98th percentile of V (of its first 2**18 samples).
    filter : LowPass, optional
        Applied to each window's V (and Ca), with context on both sides.

    Returns
    -------
    list of Beat

    Raises
    ------
    RecordingError
        No beat found, a gap (NaN), a time that does not increase.
    """
    splitter = Splitter(has_ca=Ca is not None, threshold=threshold, stimulus=stimulus,
                        cycle_length=cycle_length, first_stimulus=first_stimulus,
                        filter=filter, name="recording")
    return splitter.feed(t, V, Ca) + splitter.finish()


def terms(V, t, Ca=None, *, stimulus=None, cycle_length=None, first_stimulus=None,
          threshold=None, filter=None, ead_rise=EAD_MIN_RISE, denoise=False, library=None):
    """One row per beat: COLUMNS, the V terms, and the Ca terms when Ca is given.

    Takes the arguments of `split`, `ead_rise` (see count_eads) and
    `denoise`: the terms are the library's of the samples as recorded, and
    with `denoise` a beat with noise is measured on its denoised copy
    (cost_terms.beats.denoising); a beat without noise is measured as it is
    either way.  EADs of a beat with noise are counted on the denoised copy.  The
    frame's ``attrs["metadata"]`` holds the threshold, the filter, the
    summary per term, alternans and cycle-length changes.

    Returns
    -------
    pandas.DataFrame
    """
    return terms_of_blocks([(t, V, Ca)], has_ca=Ca is not None, stimulus=stimulus,
                           cycle_length=cycle_length, first_stimulus=first_stimulus,
                           threshold=threshold, filter=filter, ead_rise=ead_rise,
                           denoise=denoise, library=library)


def terms_of_blocks(blocks, *, has_ca, name="recording", stimulus=None, cycle_length=None,
                    first_stimulus=None, threshold=None, filter=None, ead_rise=EAD_MIN_RISE,
                    denoise=False, library=None, progress=None, **extra):
    """`terms` of a recording given as an iterable of (t, V, Ca) blocks.

    Beats are measured as their windows close, EVALUATE_BLOCK at a time, so
    memory is bounded by the longest window and the block size, not by the
    recording.  `progress(samples)` is called after each block.  Keywords
    beyond these go into the metadata as they are.
    """
    splitter = Splitter(has_ca=has_ca, threshold=threshold, stimulus=stimulus,
                        cycle_length=cycle_length, first_stimulus=first_stimulus,
                        filter=filter, name=name)
    parts, waiting = [], []

    def flush(beats):
        R, status, eads, sds = measure(beats, has_ca, library, ead_rise, denoise=denoise,
                                       small_below=small_response_below(splitter))
        parts.append((without_samples(beats), R, status, eads, sds))

    for t, V, Ca in blocks:
        waiting += splitter.feed(t, V, Ca)
        if len(waiting) >= EVALUATE_BLOCK or \
                sum(b.t.shape[0] for b in waiting) >= FLUSH_SAMPLES:
            flush(waiting)
            waiting = []
        if progress is not None:
            progress(splitter.samples_given)
    waiting += splitter.finish()
    if waiting:
        flush(waiting)
    light = [b for p in parts for b in p[0]]
    R = np.concatenate([p[1] for p in parts])
    status = [s for p in parts for s in p[2]]
    eads = np.concatenate([p[3] for p in parts])
    sds = np.concatenate([p[4] for p in parts])
    frame = table(light, R, status, eads, sds, has_ca)
    frame.attrs["metadata"] = metadata(splitter, frame, filter, ead_rise, denoise=denoise,
                                        **extra)
    return frame


def small_response_below(splitter):
    """The peak below which a response is no action potential, from the
    recording's 2nd and 98th percentiles."""
    low, high = splitter.levels
    return low + SMALL_RESPONSE_SHARE * (high - low)


def without_samples(beats):
    """The beats without their samples (what the table needs), so that the
    windows already measured can be let go."""
    return [Beat(b.index, b.start, b.stop, b.origin, b.onset, b.rest, b.mdp, b.stimulus,
                 np.empty(0), np.empty(0)) for b in beats]
