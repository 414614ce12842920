"""A noisy beat's estimate of its noiseless self, on the same sampling grid.

The library's levels come from a window's extremes and its durations from
the first sample across a level; on a noisy recording the extremes are
noise excursions and a flat plateau is crossed early.  So a beat whose
noise estimate is not zero is measured on a denoised copy:

* the noise sd comes from the second differences, whose median is set by
  the noise wherever the beat is smooth (diastole, plateau): 1.4826 *
  median |d2| / sqrt(6).  On simulator output it is far below NOISE_FLOOR
  and counts as zero: such a beat is measured as it is, bit for bit;
* the diastole and everything after the peak are smoothed by
  Savitzky-Golay (cubic, SMOOTH_MS), each part on its own, so that no
  window mixes the upstroke into them;
* the upstroke, from 10 % of the way up to the peak, keeps its samples:
  any smoothing of a 1-2 ms rise would move its crossings;
* the peak is a quadratic fitted over +-PEAK_FIT_MS where the grid holds
  enough samples for that, else the peak sample itself;
* the trough is the minimum of a four times longer smoothing (or of the
  kept foot, where the window starts on its upstroke), and
  no sample of the copy lies below it or above the peak.

Measured on the example simulator's beats with noise (accuracy.py): one
smoothing of the whole window (the upstroke's samples put back) moved APD50
by up to 5 ms through the peak and left APD90 0.2-0.7 ms long through a
trough set by the noise; the robust trough here brings that to 0.02-0.3 ms.
"""
import functools
import math

import numpy as np

from .._internal.measure_rules import half_window_end

NOISE_FLOOR = 0.01          # [V]: a noise sd below this is none
SMOOTH_MS = 10.0            # [t]: the Savitzky-Golay window of the diastole and repolarisation
SMOOTH_ORDER = 3
TROUGH_SMOOTHING = 4        # the trough's window, in smoothing windows
PEAK_FIT_MS = 0.25          # [t]: half width of the quadratic fit at the peak
PEAK_SEARCH_MS = 2.0        # [t]: the raw peak is sought this far past the smoothed one
UPSTROKE_SHARE = 0.1        # the upstroke starts this share of the way up
# A 5-sample quadratic picks the peak sample where a millisecond holds at
# least this many samples; below, the spike is a sample or two wide.
LIGHT_PEAK_SAMPLES_PER_MS = 10
SHORT_FOOT = 8              # samples before the upstroke too few to smooth


def noise_sd(v):
    """The noise sd of a beat from its second differences; 0.0 below NOISE_FLOOR."""
    v = np.asarray(v, dtype=np.float64)
    if v.shape[0] < 3:
        return 0.0
    d2 = v[2:] - 2.0 * v[1:-1] + v[:-2]
    sd = 1.4826 * float(np.median(np.abs(d2))) / math.sqrt(6.0)
    return sd if sd >= NOISE_FLOOR else 0.0


def smoothing_samples(dt):
    """The odd Savitzky-Golay window (samples) for a step dt."""
    return max(SMOOTH_ORDER + 2, int(round(SMOOTH_MS / dt)) | 1)


@functools.lru_cache(maxsize=64)
def _savgol(width, order):
    """The centre coefficients and the edge projection of a Savitzky-Golay
    filter: scipy.signal.savgol_filter(mode="interp") recomputes both on
    every call, which cost more than the library's terms of a beat."""
    from scipy.signal import savgol_coeffs
    x = np.arange(width, dtype=np.float64) - (width - 1) / 2.0
    vander = np.vander(x, order + 1)
    # The fitted values at the first width // 2 positions of a window.
    edge = (vander @ np.linalg.pinv(vander))[:width // 2]
    return savgol_coeffs(width, order, use="dot"), edge


def _smooth(x, width, order=SMOOTH_ORDER):
    """savgol_filter(x, width, order, mode="interp") with cached coefficients."""
    width = min(width, x.shape[0] if x.shape[0] % 2 else x.shape[0] - 1)
    if width <= order + 1:
        return x.copy()
    coeffs, edge = _savgol(width, order)
    half = width // 2
    y = np.empty_like(x)
    y[half:x.shape[0] - half] = np.convolve(x, coeffs[::-1], mode="valid")
    y[:half] = edge @ x[:width]
    y[x.shape[0] - half:] = (edge @ x[::-1][:width])[::-1]
    return y


@functools.lru_cache(maxsize=64)
def _gain(width):
    return float(np.sqrt(np.sum(_savgol(width, SMOOTH_ORDER)[0] ** 2)))


def smoothing_gain(dt):
    """The factor by which the smoothing scales white noise's sd."""
    return _gain(smoothing_samples(dt))


def denoised(v, t, sd=None):
    """The denoised copy of one beat (V on its own axis t, noise sd `sd`,
    estimated when not given), on the same grid."""
    v = np.asarray(v, dtype=np.float64)
    if sd is None:
        sd = noise_sd(v)
    t = np.asarray(t, dtype=np.float64)
    n = v.shape[0]
    if n < 2 * (SMOOTH_ORDER + 2):
        return v.copy()
    dt = float(np.median(np.diff(t)))
    width = smoothing_samples(dt)
    rough = _smooth(v, width)
    end = max(int(np.argmin(np.abs(t - half_window_end(float(t.max()))))), 1)
    p = int(np.argmax(rough[:end]))
    base = float(np.min(rough[:end]))
    below = np.flatnonzero(rough[:p + 1] <= base + UPSTROKE_SHARE * (rough[p] - base))
    u0 = int(below[-1]) if below.size else 0
    seg = v[u0:p + int(round(PEAK_SEARCH_MS / dt)) + 1]
    light = _smooth(seg, 5, 2) if 1.0 / dt >= LIGHT_PEAK_SAMPLES_PER_MS else seg
    rp = u0 + int(np.argmax(light))
    half = int(round(PEAK_FIT_MS / dt))
    if half >= 2:
        a, b = max(rp - half, u0), min(rp + half + 1, n)
        peak = float(np.polyval(np.polyfit(t[a:b] - t[rp], v[a:b], 2), 0.0))
    else:
        peak = float(v[rp])
    out = np.empty_like(v)
    heavy = np.full(n, np.inf)
    for a, b in ((0, u0), (rp + 1, n)):
        if b > a:
            out[a:b] = _smooth(v[a:b], width)
            heavy[a:b] = _smooth(v[a:b], TROUGH_SMOOTHING * width + 1)
    out[u0:rp + 1] = v[u0:rp + 1]
    out[rp] = peak
    trough = float(heavy.min()) if np.isfinite(heavy).any() else math.inf
    if u0 < SHORT_FOOT:
        # A window that starts on its upstroke (a paced beat at a low rate)
        # has its diastole in the kept samples, a sample or two.
        trough = min(trough, float(v[u0:rp + 1].min()))
    return np.clip(out, min(trough, peak), peak)
