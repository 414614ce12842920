"""The control cell against the action potential published with the model:
Luo CH, Rudy Y. A model of the ventricular cardiac action potential.
Circ Res 1991;68:1501-1526 (values quoted in the README, from that paper)."""
import numpy as np

# First: it puts the package and the driver on sys.path.
from population_example import control_beat, simulator  # noqa: F401 (fixtures)

import cost_terms  # noqa: E402

PUBLISHED = {  # term: (value, relative tolerance)
    "V_trough": (-84.0, 0.02),     # resting potential, mV
    "V_peak": (40.0, 0.10),        # overshoot, mV
    "V_dVdt_max": (400.0, 0.05),   # maximal upstroke velocity, V/s = mV/ms
    "V_APD90": (360.0, 0.05),      # at a cycle length of 1000 ms, ms
}


def _terms(V, Ca, t):
    R = cost_terms.set_terms(V, Ca, t)
    return dict(zip(cost_terms.TERM_NAMES, R.tolist()))


def test_control_beat_matches_the_published_values(control_beat):
    terms = _terms(*control_beat)
    for name, (value, tolerance) in PUBLISHED.items():
        assert abs(terms[name] - value) <= tolerance * abs(value), (name, terms[name])


def test_control_beat_has_the_published_shape(control_beat):
    V, Ca, t = control_beat
    terms = _terms(V, Ca, t)
    assert abs(V[0] - terms["V_trough"]) < 0.05   # at rest before the stimulus
    assert 0.5 < t[np.argmax(V)] < 3.0            # an upstroke of about a millisecond
    plateau = V[(t >= 50) & (t <= 150)]
    assert plateau.min() > -10 and plateau.max() < 20
    # Most of the action potential is plateau; the final repolarisation is fast.
    assert 0 < terms["V_APD90"] - terms["V_APD50"] < 0.3 * terms["V_APD90"]
    assert abs(V[-1] - V[0]) < 0.05               # steady state: back to the same rest
    # The calcium transient peaks on the plateau, well after the upstroke,
    # and decays to its diastolic level (~0.2 uM) before the next beat.
    assert 40 < t[np.argmax(Ca)] < 150
    assert 3 < terms["Ca_peak"] < 10 and 0.1 < terms["Ca_trough"] < 0.3
    assert abs(Ca[-1] - Ca[0]) < 1e-3 * terms["Ca_peak"]
