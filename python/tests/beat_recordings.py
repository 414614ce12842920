"""Synthetic recordings with known beats, on a power-of-two time grid."""
import numpy as np

DT = 0.125
REST = -85.0
AMPLITUDE = 125.0


def action_potential(x, apd=250.0, fall=20.0):
    """One action potential, x ms after its stimulus: upstroke at 1 ms, plateau,
    repolarisation around `apd`; 0 before the stimulus."""
    with np.errstate(over="ignore"):
        up = 1.0 / (1.0 + np.exp(-(x - 1.0) / 0.3))
        down = 1.0 / (1.0 + np.exp((x - apd) / fall))
    return np.where(x < 0, 0.0, AMPLITUDE * up * down)


def recording(duration, beats, *, start=0.0, dt=DT, start_value=None, extra=None):
    """(t, V): `beats` is a list of (stimulus time, apd) or (time, apd, fall);
    `extra(t)` adds to V (spikes, EADs)."""
    t = start + np.arange(int(round(duration / dt))) * dt
    V = np.full(t.shape, REST)
    for b in beats:
        V += action_potential(t - b[0], *b[1:])
    if extra is not None:
        V += extra(t)
    return t, V


def bump(centre, height, width):
    """A Gaussian bump: an EAD on a repolarising trace, or a small spike at rest."""
    return lambda t: height * np.exp(-0.5 * ((t - centre) / width) ** 2)


def calcium(t, stimuli):
    """A calcium transient after each stimulus (uM)."""
    Ca = np.full(t.shape, 0.1)
    for s in stimuli:
        x = t - s
        with np.errstate(over="ignore", invalid="ignore"):
            Ca += np.where(x < 0, 0.0, 0.9 * (1 - np.exp(-x / 10.0)) * np.exp(-x / 150.0))
    return Ca
