"""The marks that `cost-terms plot` draws are the terms' own numbers."""
import numpy as np
import pytest

from conftest import bits, make_batch
from cost_terms import plot, trapz

_TRACES, _T = make_batch(20, 500, seed=4)
# Traces that make_batch leaves unspoiled and that cross every level on the
# way up (set 1's Ca starts above some: the plot marks no crossing there,
# where the term takes its fallback).
_SETS = [(n, k) for n in (0, 1, 2, 5, 6) for k in (0, 1) if (n, k) != (1, 1)]


@pytest.mark.parametrize("n, k", _SETS)
def test_marks_reproduce_the_terms_bit_for_bit(lib, n, k):
    trace, t = _TRACES[n, k], _T
    f = plot._Features(lib, trace, t)
    for factor, (_, t_up, t_down) in f.apd.items():
        assert bits(t_down - t_up) == bits(f.term(f"APD{factor}"))
    (t_start_up, _), (t_end_up, _) = f.rise
    assert bits(t_end_up - t_start_up) == bits(f.term("rise_20_80"))
    (t_start_down, _), (t_end_down, _) = f.decay
    assert bits(t_end_down - t_start_down) == bits(f.term("decay_20_80"))
    up = {x: t_x for x, (_, t_x) in f.upstroke.items()}
    for x, y in plot.UP_PAIRS:
        assert bits(up[x] - up[y]) == bits(f.term(f"up_{x}_{y}"))
    th, first, last = f.area
    area = trapz(trace[first:last + 1], t[first:last + 1], -th)
    assert bits(area) == bits(f.term("area_30"))
    assert f.peak_idx == f.term("peak_index")
