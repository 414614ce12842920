"""Recordings with many beats: found, cut into windows, measured one row per beat.

A recording is one voltage trace V (and optionally a calcium trace Ca) on an
increasing time axis, in the recording's own time (it may start far from 0).
Each beat is cut out as a window and given an axis of its own, re-based so
that the library's peak windows, formed from the largest time value, see the
beat and not the recording:

* With stimulus times (given, or a cycle length and a first time), a beat
  is the window from its stimulus to the next one, on an axis that is 0 at
  its stimulus.  A stimulus that arrives while the previous action potential
  has not yet repolarised below the re-arm level gets a row of its own with
  status ``no_ap``, and that action potential's window runs on to the next
  stimulus that finds the cell re-armed: one long action potential stays one
  beat.
* Without them, a window starts a margin before its upstroke and ends the
  same margin (that of the next beat) before the next upstroke, on an axis
  that is 0 at the window's first sample.  The margin is twice the time back
  from the onset to the last sample at the diastolic level (within 5 % of
  the way from the diastolic minimum to the threshold), so that the window
  starts on the diastolic level and its trough is never a point on the
  upstroke; it is at most a quarter of the time since the previous onset (the
  recording's start for the first beat), so that the upstroke stays in the
  first half of the window, where the library looks for the peak.

Upstrokes are upward crossings of a threshold (by default half the way from
the 2nd to the 98th percentile of the first block of samples), with a
refractory rule: after an upstroke no new one counts until V has fallen below
the re-arm level, 30 % of the way from that diastolic level to the threshold.
A notch, an EAD or a long plateau above the threshold is therefore no new
beat; and a crossing that falls back below the threshold within 1 ms (times
are in ms) is a stimulus artefact or a spike, no upstroke.

All terms come from the library's batch call: the beats whose re-based axes
are the same (every beat of a paced recording on a regular grid whose step
divides the cycle length exactly) go through one call, in blocks; a V-only
recording gives the V terms, two beats per call slot.
"""
from pathlib import Path

from .._internal.beat_windows import Beat, RecordingError, Splitter
from .eads import EAD_FROM, EAD_MIN_RISE, EAD_TO, count_eads
from .filtering import LowPass
from .flow import FLUSH_SAMPLES, split, terms, terms_of_blocks, without_samples
from .denoising import NOISE_FLOOR, denoised, noise_sd
from .measuring import (CA_TERMS, COMPLETE, EVALUATE_BLOCK, INCOMPLETE, NO_AP,
                        SMALL_RESPONSE, STATUSES, V_TERMS, measure)
from .metadata import metadata
from .rhythm import (ALTERNANS_APD, ALTERNANS_BEATS, ALTERNANS_PEAK, CYCLE_CHANGE_SHARE,
                     alternans, cycle_length_changes)
from .tabulating import COLUMNS, NOISE_COLUMN, summary, table

# Four paced beats of the example simulator's control cell, V (noisy) and Ca,
# as a lab export gives them: `cost-terms beats` reads it as it is.
SAMPLE_RECORDING = Path(__file__).resolve().parent.parent / "data" / "paced_cell.csv"

__all__ = ["ALTERNANS_APD", "ALTERNANS_BEATS", "ALTERNANS_PEAK", "Beat", "CA_TERMS", "COLUMNS",
           "COMPLETE", "CYCLE_CHANGE_SHARE", "EAD_FROM", "EAD_MIN_RISE", "EAD_TO",
           "EVALUATE_BLOCK", "FLUSH_SAMPLES", "INCOMPLETE", "LowPass", "NO_AP", "NOISE_COLUMN",
           "NOISE_FLOOR",
           "SMALL_RESPONSE",
           "RecordingError", "SAMPLE_RECORDING", "STATUSES", "Splitter", "V_TERMS",
           "alternans", "count_eads", "cycle_length_changes", "denoised", "measure", "noise_sd", "metadata", "split",
           "summary", "table", "terms", "terms_of_blocks", "without_samples"]
