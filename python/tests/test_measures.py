import ctypes
import warnings

import numpy as np
import pytest

import cost_terms
from conftest import bits

D, I, P = ctypes.c_double, ctypes.c_int, ctypes.c_void_p


def ptr(a):
    return P(a.ctypes.data)


def raw_call(raw, name, restype, *args):
    """A call through the separately opened library, without prototypes."""
    func = getattr(raw, name)
    func.restype = restype
    return func(*args)


t11 = np.arange(11.0)
worked = np.array([0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0], dtype=np.float64)
TRACES = {
    "worked": (worked, t11),
    "two_peaks": (np.array([0, 0, 50, 100, 80, 60, 150, 20, 10, 0, 0.0]), t11),
    "far_axis": (worked, t11 + 100),
    "flat": (np.full(5, 2.0), np.arange(5.0)),
    "one_sample": (np.array([7.0]), np.array([0.0])),
    "nan_inside": (np.array([0, 10, np.nan, 10, 10, 10, 10, 0.0]), np.arange(8.0)),
    "ties_and_zeros": (np.array([-0.0, 0.0, 5, 5, -0.0, 0.0]), np.array([0, 0, 1, 2, 2, 3.0])),
}


@pytest.fixture(params=sorted(TRACES))
def trace(request):
    return TRACES[request.param]


@pytest.mark.filterwarnings("ignore:.*outside 0..100")
@pytest.mark.filterwarnings("ignore:T?t. the time axis starts at:UserWarning")
def test_measures_equal_direct_calls(raw, trace):
    V, t = trace
    n = len(V)
    buf = np.empty(n)
    for f in (-10, 0, 30, 50, 90, 100, 120):
        assert bits(cost_terms.apd(V, t, f)) == bits(
            raw_call(raw, "apd", D, ptr(V), ptr(t), I(f), I(n), ptr(buf)))
        assert bits(cost_terms.compute_integral(V, t, f)) == bits(
            raw_call(raw, "compute_integral", D, ptr(V), ptr(t), I(n), I(f)))
    for x, y in ((20, 80), (60, 40), (50, 50), (0, 100)):
        assert bits(cost_terms.apd_up_xy(V, t, x, y)) == bits(
            raw_call(raw, "apd_up_xy", D, ptr(V), ptr(t), I(x), I(y), I(n), ptr(buf)))
        for name in ("time_up", "time_down"):
            assert bits(getattr(cost_terms, name)(V, t, x, y)) == bits(
                raw_call(raw, name, D, ptr(V), ptr(t), I(n), I(x), I(y), ptr(buf)))
    assert bits(cost_terms.dv_dt_max(V, t)) == bits(
        raw_call(raw, "dv_dt_max", D, ptr(V), ptr(t), I(n)))
    assert bits(cost_terms.trapz(V, t, 0.25)) == bits(
        raw_call(raw, "trapz", D, ptr(V), ptr(t), I(n), D(0.25)))
    R = np.empty(cost_terms.TERMS_PER_TRACE)
    raw_call(raw, "cost_terms_trace", None, ptr(R), ptr(V), ptr(t), I(n))
    assert (bits(cost_terms.trace_terms(V, t)) == bits(R)).all()
    R = np.empty(cost_terms.TERMS_PER_SET)
    Ca = V[::-1].copy()
    raw_call(raw, "full_cost_terms", None, ptr(R), ptr(V), ptr(Ca), ptr(t), I(n))
    assert (bits(cost_terms.set_terms(V, Ca, t)) == bits(R)).all()


def test_primitives_equal_direct_calls(raw, trace):
    V, t = trace
    n = len(V)
    for name, ours, restype in (("array_max_double", cost_terms.array_max, D),
                                ("array_min_double", cost_terms.array_min, D),
                                ("argmax", cost_terms.argmax, I),
                                ("argmin", cost_terms.argmin, I)):
        expected = raw_call(raw, name, restype, ptr(V), I(n))
        assert bits(ours(V)) == bits(expected) if restype is D else ours(V) == expected
    s = np.empty(n)
    raw_call(raw, "sub_abs", None, ptr(s), ptr(V), D(5.0), I(n))
    assert (bits(cost_terms.sub_abs(V, 5.0)) == bits(s)).all()
    for max_idx in (-1, 0, 1, n // 2, n, n + 3):
        for th in (0.0, 5.0, 50.0, np.nan):
            for name, default in (("get_t_start", -1.0), ("get_t_end", np.inf)):
                assert bits(getattr(cost_terms, name)(max_idx, V, t, th, default)) == bits(
                    raw_call(raw, name, D, I(max_idx), ptr(V), ptr(t), D(th), I(n), D(default)))
            for name in ("get_dt_start", "get_dt_end"):
                assert getattr(cost_terms, name)(max_idx, V, th) == raw_call(
                    raw, name, I, I(max_idx), ptr(V), ptr(t), D(th), I(n), D(0.0))


def test_inputs_of_any_real_dtype_and_layout_are_converted():
    V, t = TRACES["worked"]
    expected = bits(cost_terms.trace_terms(V, t))
    for V2, t2 in ((V.astype(np.int32), t.astype(np.int64)),
                   (V.astype(np.float32), t.astype(np.uint16)),
                   (np.repeat(V, 2)[::2], t.tolist()),
                   (np.asfortranarray(V[:, None])[:, 0], t)):
        assert (bits(cost_terms.trace_terms(V2, t2)) == expected).all()


def test_nan_and_inf_samples_are_data():
    V = np.array([0.0, np.inf, 3.0, np.nan, 0.0])
    R = cost_terms.trace_terms(V, np.arange(5.0))
    names = cost_terms.TERM_NAMES
    assert R[names.index("V_peak")] == np.inf and R[names.index("V_peak_index")] == 1.0


HUGE = 2**31  # one more sample than a C int can count
BAD_CALLS = [
    (lambda: cost_terms.apd(np.zeros(3), np.zeros(4), 50), ValueError, "t has 4 samples but V has 3"),
    (lambda: cost_terms.apd(np.zeros((2, 3)), np.zeros(3), 50), ValueError, "V: expected a 1-D array"),
    (lambda: cost_terms.apd([], [], 50), ValueError, "at least 1 sample"),
    (lambda: cost_terms.array_max([]), ValueError, "at least 1 sample"),
    (lambda: cost_terms.trace_terms(np.zeros(3, complex), np.zeros(3)), TypeError, "complex128 is not a real"),
    (lambda: cost_terms.trace_terms(np.array(["a", "b"]), np.zeros(2)), TypeError, "is not a real"),
    (lambda: cost_terms.trace_terms(np.zeros(2, object), np.zeros(2)), TypeError, "object is not a real"),
    (lambda: cost_terms.trace_terms(np.zeros(2, bool), np.zeros(2)), TypeError, "bool is not a real"),
    (lambda: cost_terms.set_terms(np.zeros(3), np.zeros(2), np.zeros(3)), ValueError, "Ca has 2 samples"),
    (lambda: cost_terms.apd(np.zeros(3), np.zeros(3), 2**31), ValueError, "factor: 2147483648 does not fit"),
    (lambda: cost_terms.apd(np.zeros(3), np.zeros(3), 50.5), ValueError, "factor: 50.5 is not a whole"),
    (lambda: cost_terms.time_up(np.zeros(3), np.zeros(3), np.nan), ValueError, "factor_low: nan is not"),
    (lambda: cost_terms.apd(np.zeros(3), np.zeros(3), True), TypeError, "factor: expected an integer"),
    (lambda: cost_terms.trapz(np.zeros(3), np.zeros(3), "1"), TypeError, "extra: expected a real"),
    (lambda: cost_terms.get_t_start(-2**31 - 1, np.zeros(3), np.zeros(3), 0.0, 0.0), ValueError, "max_idx"),
    # A broadcast view: refused on its length before anything would be copied.
    (lambda: cost_terms.trace_terms(np.broadcast_to(0.0, (HUGE,)), np.broadcast_to(0.0, (HUGE,))),
     ValueError, "2147483648 samples per trace do not fit a 32-bit int"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS)
def test_bad_arguments_name_the_problem(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        call()


def test_percentages_are_whole_numbers_and_warn_outside_0_to_100():
    V, t = TRACES["two_peaks"]
    assert bits(cost_terms.apd(V, t, 50.0)) == bits(cost_terms.apd(V, t, np.int16(50)))
    assert bits(cost_terms.apd_up_xy(V, t, np.float64(20), 80.0)) == \
        bits(cost_terms.apd_up_xy(V, t, 20, 80))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cost_terms.time_down(V, t, 0, 100)
    with pytest.warns(UserWarning, match="factor_high: 120 % lies outside 0..100") as caught:
        cost_terms.time_down(V, t, 20, 120.0)
    assert caught[0].filename == __file__  # points at the caller's line
    with pytest.warns(UserWarning, match="factor: -5 %"):
        cost_terms.compute_integral(V, t, -5)
