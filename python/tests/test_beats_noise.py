"""Noisy recordings: the noise estimate, the denoised measurement against the
clean beat on the same grid, the raw option, EADs and small responses.
Seeds here (from 2000) were not used to choose any setting."""
import numpy as np
import pytest

import cost_terms
from beat_recordings import bump, recording
from conftest import bits
from cost_terms import beats as B

STIMULI = [0, 1000, 2000, 3000]
V_TERMS = cost_terms.TERM_NAMES[:cost_terms.TERMS_PER_TRACE]


def paced(dt, noise, seed, extra=None):
    t, clean = recording(4000, [(s, 250, 30) for s in STIMULI], dt=dt, extra=extra)
    return t, clean, clean + np.random.default_rng(seed).normal(0.0, noise, clean.shape)


@pytest.mark.parametrize("dt", [0.02, 0.1, 0.5])
@pytest.mark.parametrize("noise", [0.5, 1.0, 2.0])
def test_noise_estimate_per_beat(lib, dt, noise):
    t, _, V = paced(dt, noise, 2000 + int(noise * 10))
    frame = B.terms(V, t, cycle_length=1000, library=lib)
    # The median's own spread is about 4 % on the 2000 samples of a beat at 2 kHz.
    np.testing.assert_allclose(frame["noise_sd"], noise, rtol=0.1 if dt == 0.5 else 0.04)
    assert frame.attrs["metadata"]["noise"]["median_sd"] == pytest.approx(noise, rel=0.1)


def test_clean_input_has_no_noise_and_the_library_bits(lib):
    """Noiseless input: a noise estimate of zero, and with or without
    `denoise` every term is the library's of that window, bit for bit."""
    t, clean, _ = paced(0.125, 0.0, 0)
    frame = B.terms(clean, t, stimulus=STIMULI, library=lib)
    raw = B.terms(clean, t, stimulus=STIMULI, denoise=True, library=lib)
    assert (frame["noise_sd"] == 0.0).all()
    for k, s in enumerate(STIMULI):
        inside = (t >= s) & (t < s + 1000)
        alone = cost_terms.trace_terms(clean[inside], t[inside] - s, library=lib)
        assert (bits(frame.loc[k, V_TERMS].to_numpy(dtype=float)) == bits(alone)).all()
        assert (bits(raw.loc[k, V_TERMS].to_numpy(dtype=float)) == bits(alone)).all()


def test_by_default_the_terms_are_the_library_terms_of_the_noisy_samples(lib):
    t, _, V = paced(0.125, 1.0, 2001)
    raw = B.terms(V, t, stimulus=STIMULI, library=lib)
    assert raw.attrs["metadata"]["noise"]["measured_on"] == "samples as recorded"
    for k, s in enumerate(STIMULI):
        inside = (t >= s) & (t < s + 1000)
        alone = cost_terms.trace_terms(V[inside], t[inside] - s, library=lib)
        assert (bits(raw.loc[k, V_TERMS].to_numpy(dtype=float)) == bits(alone)).all()


@pytest.mark.parametrize("dt", [0.02, 0.1, 0.5])
@pytest.mark.parametrize("noise", [1.0, 2.0])
def test_denoised_apd90_is_nearer_the_clean_beat_than_the_raw_samples(lib, dt, noise):
    """Paced: the denoised copy's APD90 errs less than the raw samples' (whose
    levels sink with the noise's most negative excursion).  Its errors
    against the goals are in docs/beats.md's accuracy table."""
    errors, raw_errors = [], []
    for seed in range(2100, 2103):
        t, clean, V = paced(dt, noise, seed)
        truth = B.terms(clean, t, cycle_length=1000, library=lib)["V_APD90"].to_numpy()
        errors.append(B.terms(V, t, cycle_length=1000, denoise=True,
                              library=lib)["V_APD90"].to_numpy() - truth)
        raw_errors.append(B.terms(V, t, cycle_length=1000, library=lib)["V_APD90"].to_numpy()
                          - truth)
    errors, raw_errors = np.concatenate(errors), np.concatenate(raw_errors)
    assert np.abs(errors).mean() < np.abs(raw_errors).mean(), (errors, raw_errors)


def ead_pair(t):
    return bump(1235, 15, 3)(t) + bump(1262, 15, 3)(t)


@pytest.mark.parametrize("noise", [0.5, 1.0, 2.0])
@pytest.mark.parametrize("dt", [0.02, 0.1])
def test_ead_counts_are_exact_with_noise(lib, noise, dt):
    """No EAD from noise alone; the two EADs of the second beat stay two
    (each rises about 7.5 mV); the 3 mV rule on the raw samples counts noise."""
    for seed in range(2200, 2203):
        t, _, V = paced(dt, noise, seed, extra=ead_pair)
        frame = B.terms(V, t, cycle_length=1000, library=lib)
        assert frame["eads"].tolist() == [0, 2, 0, 0], (seed, frame["eads"].tolist())


def test_a_small_response_is_no_complete_beat(lib):
    """2:1 block: every other stimulus answered by a 70 mV bump that crosses
    the upstroke threshold but is no action potential (it peaks at -15 mV).
    Those rows are small_response, and alternans is judged on the complete
    beats only (before, they were complete beats alternating with the APs)."""
    stimuli = [k * 500.0 for k in range(8)]
    small = lambda t: sum(bump(s + 5, 70, 4)(t) for s in stimuli[1::2])  # noqa: E731
    t, V = recording(4000, [(s, 250) for s in stimuli[::2]], extra=small)
    frame = B.terms(V, t, stimulus=stimuli, library=lib)
    assert frame["status"].astype(str).tolist() == ["complete", "small_response"] * 4
    meta = frame.attrs["metadata"]
    assert meta["status_counts"]["small_response"] == 4
    assert meta["alternans"]["V_APD90"]["alternans"] is False


def test_the_summary_names_terms_the_noise_makes_unreliable(lib):
    """1 mV at 50 kHz: forward differences of sd 71 mV/ms on an upstroke of
    about 100 mV/ms; at 2 kHz the step is longer than the upstroke durations."""
    t, _, V = paced(0.02, 1.0, 2300)
    fast = B.terms(V, t, cycle_length=1000, library=lib).attrs["metadata"]["noise"]
    assert "V_dVdt_max" in fast["unreliable_terms"]
    t, _, V = paced(0.5, 1.0, 2301)
    slow = B.terms(V, t, cycle_length=1000, library=lib).attrs["metadata"]["noise"]
    assert "V_dVdt_max" not in slow["unreliable_terms"]
    assert {"V_up_20_40", "V_up_60_80"} <= set(slow["unreliable_terms"])
    t, clean, _ = paced(0.02, 0.0, 0)
    quiet = B.terms(clean, t, cycle_length=1000, library=lib).attrs["metadata"]["noise"]
    assert "V_dVdt_max" not in quiet["unreliable_terms"]


@pytest.mark.parametrize("n, width, order", [(1000, 41, 3), (50, 41, 3), (12, 11, 3),
                                             (300, 5, 2), (2000, 161, 3), (7, 41, 3)])
def test_smoothing_is_scipy_savgol_interp(n, width, order):
    """The cached smoothing equals scipy.signal.savgol_filter(mode="interp"),
    to rounding, including windows longer than the trace."""
    from scipy.signal import savgol_filter
    from cost_terms.beats import denoising
    x = np.random.default_rng(2400 + n).normal(size=n).cumsum()
    w = min(width, n if n % 2 else n - 1)
    got = denoising._smooth(x, width, order)
    want = savgol_filter(x, w, order, mode="interp") if w > order + 1 else x
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(x).max())
