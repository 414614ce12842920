"""Beats of a recording: found, cut at stimuli or upstrokes, measured."""
import math

import numpy as np
import pytest

import cost_terms
from beat_recordings import REST, bump, calcium, recording
from conftest import bits
from cost_terms import beats as B
from cost_terms.beats import eads

S = 1 << 20  # an absolute clock, exact on the grid


def ead_pair(t):
    return bump(1235, 15, 3)(t) + bump(1262, 15, 3)(t)


# name, recording(...) arguments, split options, expected onsets (stimulus + 1
# ms: the synthetic upstroke crosses mid-range there), statuses, EAD counts,
# onsets no stimulus claims.
CASES = [
    ("spontaneous beat before the first stimulus",
     dict(duration=4000, beats=[(300, 250), (1000, 250), (2000, 250), (3000, 250)]),
     dict(stimulus=[1000, 2000, 3000]),
     [1001, 2001, 3001], ["complete"] * 3, [0, 0, 0], [301]),
    ("trace starting depolarised",
     dict(duration=3000, beats=[(-100, 250), (1000, 250), (2000, 250)]), {},
     [1001, 2001], ["complete"] * 2, [0, 0], []),
    ("last beat cut off in its plateau",
     dict(duration=2200, beats=[(100, 250), (1100, 250), (2100, 250)]), {},
     [101, 1101, 2101], ["complete", "complete", "incomplete"], [0, 0, 0], []),
    ("sub-threshold spike before a real beat",
     dict(duration=3000, beats=[(1100, 250), (2100, 250)], extra=bump(600, 20, 1.0)), {},
     [1101, 2101], ["complete"] * 2, [0, 0], []),
    ("long action potential over the next stimulus, paced",
     dict(duration=4000, beats=[(0, 250), (1000, 1300), (3000, 250)]),
     dict(cycle_length=1000),
     [1, 1001, math.nan, 3001], ["complete", "complete", "no_ap", "complete"],
     [0, 0, None, 0], []),
    ("long action potential over the next stimulus, from upstrokes",
     dict(duration=4000, beats=[(0, 250), (1000, 1300), (3000, 250)]), {},
     [1, 1001, 3001], ["complete"] * 3, [0, 0, 0], []),
    ("two EADs in the second beat",
     dict(duration=3000, beats=[(0, 250, 30), (1000, 250, 30), (2000, 250, 30)],
          extra=ead_pair), dict(cycle_length=1000),
     [1, 1001, 2001], ["complete"] * 3, [0, 2, 0], []),
    ("stimulus that elicits nothing",
     dict(duration=3000, beats=[(0, 250), (2000, 250)]), dict(cycle_length=1000),
     [1, math.nan, 2001], ["complete", "no_ap", "complete"], [0, None, 0], []),
    ("stimulus artefact before each upstroke",
     dict(duration=3000, beats=[(100, 250), (1100, 250), (2100, 250)],
          extra=lambda t: sum(bump(s - 3, 150, 0.1)(t) for s in (100, 1100, 2100))), {},
     [101, 1101, 2101], ["complete"] * 3, [0, 0, 0], []),
    ("absolute time",
     dict(duration=3000, beats=[(S + k * 1000, 250) for k in range(3)], start=S),
     dict(cycle_length=1000),
     [S + 1, S + 1001, S + 2001], ["complete"] * 3, [0, 0, 0], []),
]


@pytest.mark.parametrize("name, shape, options, onsets, statuses, eads, spontaneous", CASES,
                         ids=[c[0] for c in CASES])
def test_synthetic_cases(lib, name, shape, options, onsets, statuses, eads, spontaneous):
    t, V = recording(**shape)
    frame = B.terms(V, t, library=lib, **options)
    assert list(frame.columns[:len(B.COLUMNS)]) == list(B.COLUMNS)
    assert list(frame.columns[len(B.COLUMNS):]) == (cost_terms.TERM_NAMES[:cost_terms.TERMS_PER_TRACE]
                                                  + [B.NOISE_COLUMN])
    np.testing.assert_allclose(frame["onset"], onsets, atol=1e-3)
    assert frame["status"].astype(str).tolist() == statuses
    assert [None if e is None or e is np.nan or str(e) == "<NA>" else int(e)
            for e in frame["eads"]] == eads
    np.testing.assert_allclose(frame.attrs["metadata"]["spontaneous_onsets"], spontaneous,
                               atol=1e-3)
    assert frame["beat"].tolist() == list(range(len(onsets)))


def test_long_action_potential_is_measured_over_both_cycles(lib):
    t, V = recording(4000, [(0, 250), (1000, 1300), (3000, 250)])
    frame = B.terms(V, t, stimulus=[0, 1000, 2000, 3000, 4000, 5000], library=lib)
    assert frame.attrs["metadata"]["stimuli_after_end"] == 2
    # The long beat runs from its stimulus at 1000 to the one at 3000.
    assert 1340 < frame["V_APD90"][1] < 1350
    assert frame["cycle_length"].tolist()[:2] == pytest.approx([1000, 2000], abs=1e-3)
    assert math.isnan(frame["V_peak"][2])


def test_absolute_clock_gives_the_same_bits(lib):
    """On a power-of-two grid re-basing is exact: the clock's origin changes nothing."""
    near = B.terms(*reversed(recording(3000, [(k * 1000, 250) for k in range(3)])),
                   cycle_length=1000, library=lib)
    far = B.terms(*reversed(recording(3000, [(S + k * 1000, 250) for k in range(3)], start=S)),
                  cycle_length=1000, first_stimulus=S, library=lib)
    names = cost_terms.TERM_NAMES[:cost_terms.TERMS_PER_TRACE]
    assert (bits(near[names].to_numpy()) == bits(far[names].to_numpy())).all()


def test_paced_beats_equal_each_beat_alone(lib):
    """A window from a stimulus to the next, re-based exactly, is that beat."""
    stimuli = [0, 1000, 2000]
    t, V = recording(3000, [(s, 250 + 10 * k) for k, s in enumerate(stimuli)])
    Ca = calcium(t, stimuli)
    frame = B.terms(V, t, Ca, stimulus=stimuli, library=lib)
    assert list(frame.columns[len(B.COLUMNS):]) == cost_terms.TERM_NAMES + [B.NOISE_COLUMN]
    for k, s in enumerate(stimuli):
        inside = (t >= s) & (t < s + 1000)
        alone = cost_terms.set_terms(V[inside], Ca[inside], t[inside] - s, library=lib)
        assert (bits(frame.loc[k, cost_terms.TERM_NAMES].to_numpy(dtype=float))
                == bits(alone)).all()


def test_upstroke_windows_start_on_the_diastolic_level(lib):
    """A long diastolic interval: the window starts at rest, just before the
    upstroke, which stays in the first half; APD90 is the paced window's."""
    t, V = recording(6000, [(500, 250), (3500, 250)])
    beats = B.split(V, t)
    found = B.terms(V, t, library=lib)
    paced = B.terms(V, t, stimulus=[500, 3500], library=lib)
    for beat in beats:
        assert beat.V[0] == pytest.approx(REST, abs=0.01)
        onset = beat.onset - beat.origin
        assert 0 < onset < 5 and onset < beat.t[-1] / 2
    np.testing.assert_allclose(found["V_APD90"], paced["V_APD90"], rtol=1e-12)
    # A window cut on the upstroke (as a fixed 0.5 ms margin cuts this one)
    # loses the upward crossing and counts APD90 from the window's start.
    onset = found["onset"][0]
    cut = t >= onset - 0.5
    early = cost_terms.trace_terms(V[cut][:23000], t[cut][:23000] - t[cut][0], library=lib)
    assert abs(early[cost_terms.TERM_NAMES.index("V_APD90")] - found["V_APD90"][0]) > 0.1


def test_alternans_and_cycle_length_changes(lib):
    t, V = recording(6000, [(k * 1000, 250 if k % 2 == 0 else 280) for k in range(6)])
    frame = B.terms(V, t, cycle_length=1000, library=lib)
    meta = frame.attrs["metadata"]
    assert meta["alternans"]["V_APD90"] == {"alternans": True, "beats": 6, "first_beat": 0}
    assert meta["alternans"]["V_peak"]["alternans"] is False
    assert meta["stimuli_after_end"] == 0
    t, V = recording(4000, [(0, 250), (1000, 250), (1600, 250), (2600, 250)])
    frame = B.terms(V, t, library=lib)
    assert B.cycle_length_changes(frame) == [(1, pytest.approx(1000), pytest.approx(600)),
                                             (2, pytest.approx(600), pytest.approx(1000))]


def test_summary_over_complete_beats(lib):
    t, V = recording(2200, [(100, 250), (1100, 260), (2100, 250)])
    frame = B.terms(V, t, library=lib)
    row = B.summary(frame).loc["V_APD90"]
    complete = frame["V_APD90"][:2].to_numpy()
    assert row["n"] == 2
    assert row["mean"] == np.mean(complete) and row["sd"] == np.std(complete, ddof=1)


@pytest.mark.parametrize("rise, expected", [(3.0, 2), (7.0, 2), (7.5, 1), (8.0, 0)])
def test_ead_count_depends_on_the_stated_rise(rise, expected):
    t, V = recording(1000, [(0, 250, 30)], extra=lambda t: ead_pair(t + 1000))
    assert B.count_eads(V, t, rise) == expected


def test_ead_outside_repolarisation_is_not_counted():
    # A bump on the plateau, above the APD30 level, and one after repolarisation.
    t, V = recording(1000, [(0, 250, 30)],
                     extra=lambda t: bump(100, 15, 3)(t) + bump(600, 15, 3)(t))
    assert B.count_eads(V, t) == 0


def test_filter_is_off_by_default_and_recorded(lib):
    t, V = recording(3000, [(k * 1000, 250) for k in range(3)])
    noisy = V + np.random.default_rng(1).normal(0, 2.0, V.shape)
    raw = B.terms(noisy, t, cycle_length=1000, library=lib)
    smooth = B.terms(noisy, t, cycle_length=1000, filter=B.LowPass(1000.0), library=lib)
    assert raw.attrs["metadata"]["filter"] is None
    assert smooth.attrs["metadata"]["filter"]["cutoff_hz"] == 1000.0
    clean = B.terms(V, t, cycle_length=1000, library=lib)
    # The steepest slope of raw noisy data is mostly noise; filtered it is near.
    err = lambda f: np.abs(f["V_dVdt_max"] - clean["V_dVdt_max"]).max()
    assert err(smooth) < err(raw) / 5


@pytest.mark.parametrize("change, message", [
    (lambda t, V: (t, np.where(np.arange(t.size) == 5000, np.nan, V)), "V at sample 5000 is nan"),
    (lambda t, V: (np.where(np.arange(t.size) == 70, t[69], t), V),
     "time at sample 70 (8.625) does not increase"),
    (lambda t, V: (t, np.full(t.shape, REST)), "no beat found"),
])
def test_bad_recordings(change, message):
    t, V = change(*recording(3000, [(0, 250), (1000, 250)]))
    with pytest.raises(B.RecordingError, match=message.replace("(", r"\(").replace(")", r"\)")):
        B.terms(V, t)


@pytest.mark.parametrize("options", [{}, {"cycle_length": 700, "first_stimulus": 50},
                                     {"filter": B.LowPass(1000.0)},
                                     {"filter": B.LowPass(1000.0), "cycle_length": 700,
                                      "first_stimulus": 50}],
                         ids=["upstrokes", "paced", "upstrokes filtered", "paced filtered"])
def test_blocks_give_the_same_rows_as_one_array(lib, options):
    """Streaming: any cut of the recording into blocks gives the same table,
    the filtered windows included (each waits for its filter's context)."""
    t, V = recording(5000, [(k * 700 + 50, 250) for k in range(7)])
    V = V + np.random.default_rng(2).normal(0, 1.0, V.shape)
    whole = B.terms(V, t, library=lib, **options)
    names = cost_terms.TERM_NAMES[:cost_terms.TERMS_PER_TRACE] + ["onset", "rest", "mdp"]
    for size in (997, 4096, 30011):
        blocks = ((t[a:a + size], V[a:a + size], None) for a in range(0, t.size, size))
        part = B.terms_of_blocks(blocks, has_ca=False, library=lib, **options)
        assert (bits(part[names].to_numpy(dtype=float))
                == bits(whole[names].to_numpy(dtype=float))).all(), size


@pytest.mark.parametrize("seed", range(6))
def test_ead_rises_on_turning_points_equal_every_sample(seed):
    """count_eads looks only at the samples where V turns: on random walks,
    with plateaus and with steps exactly at the rise, as many as every sample."""
    rng = np.random.default_rng(seed)
    steps = rng.choice([-1.5, -0.5, 0.0, 0.5, 1.5, 3.0], size=2000)
    x = np.cumsum(steps)
    for rise in (0.5, 1.5, 3.0, 7.0):
        assert eads.rises(eads.turning_points(x), rise) == eads.rises(x, rise), rise


def test_count_eads_warns_of_an_absolute_time_axis_as_evaluate_does():
    """On a clock far from 0 the half window holds the whole recording: the
    count is then not the beat's, so it warns, and t0='first' mends it."""
    t, V = recording(1000, [(0, 250, 30)], extra=lambda t: ead_pair(t + 1000))
    far = t + 1_000_000.0
    with pytest.warns(UserWarning, match="the time axis starts at 1000000.0") as caught:
        B.count_eads(V, far)
    with pytest.warns(UserWarning) as evaluated:
        cost_terms.trace_terms(V, far)
    assert str(caught[0].message) == str(evaluated[0].message)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert B.count_eads(V, far, t0="first") == B.count_eads(V, t) == 2
        B.count_eads(V, far, check_time=False)
    with pytest.raises(ValueError, match="time 5 .* is less than time 4"):
        B.count_eads(V, np.where(np.arange(t.size) == 5, -1.0, t))
