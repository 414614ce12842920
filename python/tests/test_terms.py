import re
import sys

import numpy as np
import pytest

import cost_terms
from conftest import bits
from cost_terms._internal.layout import TRACE_TERMS

K, N = cost_terms.TERMS_PER_TRACE, cost_terms.TERMS_PER_SET


def test_names_and_slots():
    assert N == 2 * K == len(cost_terms.TERM_NAMES) == len(set(cost_terms.TERM_NAMES))
    assert [term.slot for term in cost_terms.TERMS] == list(range(N))
    assert cost_terms.TERM_NAMES == [term.name for term in cost_terms.TERMS]
    names = cost_terms.TERM_NAMES
    assert names[:5] == ["V_peak", "V_trough", "V_peak_index", "V_dVdt_max", "V_APD10"]
    assert names[:K] == ["V_" + name for name, *_ in TRACE_TERMS]
    assert names[K:] == ["Ca_" + n[2:] for n in names[:K]]


def _measure_named(name, V, t):
    """What a term's name says it is, computed with the single-measure wrappers."""
    term = name.split("_", 1)[1]
    simple = {"peak": cost_terms.array_max, "trough": cost_terms.array_min,
              "peak_index": lambda V: float(cost_terms.argmax(V))}
    if term in simple:
        return simple[term](V)
    if term == "dVdt_max":
        return cost_terms.dv_dt_max(V, t)
    if m := re.fullmatch(r"APD(\d+)", term):
        return cost_terms.apd(V, t, int(m[1]))
    if m := re.fullmatch(r"up_(\d+)_(\d+)", term):
        return cost_terms.apd_up_xy(V, t, int(m[1]), int(m[2]))
    if m := re.fullmatch(r"area_(\d+)", term):
        return cost_terms.compute_integral(V, t, int(m[1]))
    if m := re.fullmatch(r"(rise|decay)_(\d+)_(\d+)", term):
        f = cost_terms.time_up if m[1] == "rise" else cost_terms.time_down
        return f(V, t, int(m[2]), int(m[3]))
    raise AssertionError(f"unknown term {name}")


def test_each_name_labels_its_measure(sample):
    traces, t = sample
    for V, Ca in traces[:6]:
        row = cost_terms.set_terms(V, Ca, t)
        expected = [_measure_named(name, V if name.startswith("V_") else Ca, t)
                    for name in cost_terms.TERM_NAMES]
        assert (bits(row) == bits(expected)).all()


@pytest.mark.parametrize("failed", ["inf", "nan"])
def test_to_dataframe(sample, failed):
    traces, t = sample
    mask = np.array([0, 1, 0, 0], np.uint8)
    R = cost_terms.evaluate(traces[:4], t, mask=mask)
    frame = cost_terms.to_dataframe(R, mask=mask, index=[10, 11, 12, 13], failed=failed)
    assert list(frame.columns) == ["mask"] + cost_terms.TERM_NAMES
    assert frame.index.name == "set" and frame.index.tolist() == [10, 11, 12, 13]
    assert frame["mask"].tolist() == [0, 1, 0, 0]
    evaluated = [0, 2, 3]
    assert (bits(frame[cost_terms.TERM_NAMES].to_numpy()[evaluated]) == bits(R[evaluated])).all()
    skipped = frame.loc[11, cost_terms.TERM_NAMES]
    if failed == "nan":
        assert skipped.isna().all()
        assert frame["V_APD90"].mean() == np.mean(R[evaluated, cost_terms.TERM_NAMES.index("V_APD90")])
    else:
        assert np.isposinf(skipped).all()
    plain = cost_terms.to_dataframe(R[0])
    assert list(plain.columns) == cost_terms.TERM_NAMES and plain.index.tolist() == [0]


def test_failed_nan_also_catches_unmasked_rows_of_inf():
    R = np.vstack([np.full(N, np.inf), np.arange(float(N))])
    frame = cost_terms.to_dataframe(R, failed="nan")
    assert frame.loc[0].isna().all() and frame.loc[1].tolist() == list(range(N))


def test_failed_nan_blanks_masked_rows_whatever_they_hold():
    R = np.arange(2.0 * N).reshape(2, N)
    frame = cost_terms.to_dataframe(R, mask=[True, False], failed="nan")
    assert frame.loc[0, cost_terms.TERM_NAMES].isna().all()
    assert frame.loc[1, cost_terms.TERM_NAMES].tolist() == list(range(N, 2 * N))
    assert (cost_terms.frame.failed_rows(R, [1, 0]) == [True, False]).all()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(R=np.zeros((2, K))), ValueError, rf"expected shape \(N, {N}\)"),
    (dict(R=np.zeros((2, N)), mask=np.zeros(3, bool)), ValueError, "mask: has 3 entries for 2"),
    (dict(R=np.zeros((2, N)), mask=[0, 2]), ValueError, "mask: value 2 at index 1"),
    (dict(R=np.zeros((2, N)), mask=np.zeros(2)), TypeError, "mask: dtype float64"),
    (dict(R=np.zeros((2, N)), index=[1]), ValueError, "index: has 1 labels for 2 rows"),
    (dict(R=np.zeros((2, N)), failed="drop"), ValueError, "failed: expected one of"),
])
def test_to_dataframe_refuses(kwargs, error, message):
    with pytest.raises(error, match=message):
        cost_terms.to_dataframe(**kwargs)


def test_peak_times_from_indices(sample):
    traces, t = sample
    R = cost_terms.evaluate(traces[:3], t, mask=[False, True, False])
    times = cost_terms.peak_times(R, t)
    assert times.shape == (3, 2) and np.isnan(times[1]).all()
    peak_index = cost_terms.TERM_NAMES.index("V_peak_index")
    assert times[0].tolist() == [t[int(R[0, peak_index])], t[int(R[0, K + peak_index])]]
    assert cost_terms.peak_times(R[2], t).tolist() == times[2].tolist()


# Exact powers of two scale every step of every measure without rounding.
SCALE = {"V": 4.0, "Ca": 0.25, "t": 2.0}


def _scale_of(unit):
    factor = {"sample": 1.0, "[t]": SCALE["t"],
              "[V]": SCALE["V"], "[V]/[t]": SCALE["V"] / SCALE["t"], "[V]·[t]": SCALE["V"] * SCALE["t"],
              "[Ca]": SCALE["Ca"], "[Ca]/[t]": SCALE["Ca"] / SCALE["t"],
              "[Ca]·[t]": SCALE["Ca"] * SCALE["t"]}
    return factor[unit]


def test_units_follow_from_scaling_the_data(sample):
    """Each term scales with the data exactly as its unit says."""
    traces, t = sample
    block = traces[:3]
    scaled = block * np.array([SCALE["V"], SCALE["Ca"]])[None, :, None]
    R = cost_terms.evaluate(block, t)
    R_scaled = cost_terms.evaluate(scaled, t * SCALE["t"])
    factors = np.array([_scale_of(term.unit) for term in cost_terms.TERMS])
    assert (bits(R_scaled) == bits(R * factors)).all()
    # Every term moved by at least one row, so a wrong unit could not hide.
    assert (R_scaled != R).any(axis=0)[factors != 1.0].all()


def test_concrete_units():
    u = cost_terms.units(V="mV", Ca="uM", t="ms")
    assert list(u) == cost_terms.TERM_NAMES
    assert [u[n] for n in ("V_peak", "V_peak_index", "V_dVdt_max", "V_APD90", "V_area_30",
                           "Ca_peak", "Ca_dVdt_max", "Ca_area_30", "Ca_decay_20_80")] == \
        ["mV", "sample", "mV/ms", "ms", "mV·ms", "uM", "uM/ms", "uM·ms", "ms"]
    assert cost_terms.units()["Ca_area_30"] == "[Ca]·[t]"
    term = cost_terms.TERMS[cost_terms.TERM_NAMES.index("Ca_decay_20_80")]
    assert term.unit == "[t]"
    assert "calcium" in term.meaning and "first downward crossing" in term.meaning
    assert "action-potential" not in " ".join(t.meaning for t in cost_terms.TERMS[K:])


def test_to_dataframe_without_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="needs pandas.*python3-pandas"):
        cost_terms.to_dataframe(np.zeros((1, N)))


# The unit each measure of the library's layout table gives, in the trace's
# and the time axis's units.
UNIT_OF_MEASURE = {"peak": "[{}]", "trough": "[{}]", "peak_index": "sample",
                   "slope": "[{}]/[t]", "apd": "[t]", "upstroke": "[t]",
                   "area": "[{}]·[t]", "rise": "[t]", "decay": "[t]"}


def test_units_against_the_layout_table():
    for half, trace in enumerate(("V", "Ca")):
        for slot, (_, measure, _, _) in enumerate(TRACE_TERMS):
            term = cost_terms.TERMS[K * half + slot]
            assert term.unit == UNIT_OF_MEASURE[measure].format(trace), term
