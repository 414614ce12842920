"""The control cell against a tight solution of the same equations:
examples/luo_rudy/lr91_reference.py, scipy's Radau at rtol 1e-9, atol 1e-12,
over the first beat from rest (convergence.py prints these figures)."""
import subprocess
import sys

import numpy as np
import pytest

# First: it puts the package and the driver on sys.path.
from population_example import REPO, control_beat, simulator  # noqa: F401 (fixtures)


sys.path.insert(0, str(REPO / "examples" / "luo_rudy"))
import convergence  # noqa: E402

REFERENCE = {  # variant: {term: (value, tolerance)}
    "paper": {"V_peak": (42.4043, 0.05), "V_dVdt_max": (409.3803, 1.0),
              "V_APD50": (277.1732, 0.05), "V_APD90": (367.2719, 0.05),
              "Ca_peak": (6.4185, 0.005)},
    "later": {"V_peak": (45.6673, 0.05), "V_dVdt_max": (381.8418, 1.0),
              "V_APD50": (288.4507, 0.05), "V_APD90": (384.9350, 0.05),
              "Ca_peak": (6.9349, 0.005)},
}


@pytest.mark.parametrize("variant", sorted(REFERENCE))
def test_the_reference_solves_the_same_equations(simulator, variant):
    # The Python port against lr91_rhs at states on every branch of the equations.
    assert convergence.check_port(simulator.parent, variant) <= 1e-12


@pytest.mark.parametrize("variant", sorted(REFERENCE))
def test_first_beat_matches_the_tight_solution(simulator, tmp_path, variant):
    subprocess.run([str(simulator), "--beats", "1", "--variant", variant,
                    "--out", str(tmp_path), "--quiet"], check=True)
    traces, t = np.load(tmp_path / "traces.npy"), np.load(tmp_path / "t.npy")
    terms = convergence.terms(traces[0, 0], traces[0, 1], t)
    for name, (value, tolerance) in REFERENCE[variant].items():
        assert abs(terms[name] - value) <= tolerance, (name, terms[name], value)


def test_control_beat_has_the_shape_of_a_ventricular_action_potential(control_beat):
    V, Ca, t = control_beat
    terms = convergence.terms(V, Ca, t)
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
