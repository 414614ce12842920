import re
import sys

import numpy as np
import pytest

import cost_terms
from conftest import bits


def test_names_and_slots():
    assert len(cost_terms.TERM_NAMES) == len(set(cost_terms.TERM_NAMES)) == 60
    assert [term.slot for term in cost_terms.TERMS] == list(range(60))
    assert cost_terms.TERM_NAMES == [term.name for term in cost_terms.TERMS]
    names = cost_terms.TERM_NAMES
    assert names[:5] == ["V_peak", "V_trough", "V_peak_index", "V_dVdt_max", "V_APD10"]
    assert names[20:30] == ["V_APD90", "V_up_20_40", "V_up_20_60", "V_up_20_80", "V_up_40_60",
                            "V_up_40_80", "V_up_60_80", "V_area_30", "V_rise_20_80",
                            "V_decay_20_80"]
    assert names[30:] == ["Ca_" + n[2:] for n in names[:30]]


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


def test_to_dataframe(sample):
    traces, t = sample
    R = cost_terms.evaluate(traces[:3], t)
    frame = cost_terms.to_dataframe(R)
    assert list(frame.columns) == cost_terms.TERM_NAMES and frame.shape == (3, 60)
    assert (bits(frame.to_numpy()) == bits(R)).all()
    assert cost_terms.to_dataframe(R[0]).shape == (1, 60)
    with pytest.raises(ValueError, match=r"expected shape \(N, 60\)"):
        cost_terms.to_dataframe(R[:, :30])


def test_to_dataframe_without_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="needs pandas.*python3-pandas"):
        cost_terms.to_dataframe(np.zeros((1, 60)))
