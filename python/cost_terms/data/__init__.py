"""Small example files that ship with the package, to try it on at once.

control_beat.csv
    One beat of the control cell of the Luo-Rudy 1991 example simulator
    (5th beat, paced at 1000 ms), one row per sample: time in ms from the
    stimulus, V0 in mV, Ca0 in uM.
population.npz
    A few cells with scaled conductances: traces (N, 2, L), t, mask (1 for
    the cells that did not repolarise), outcome, and the scalings params
    (N, 6) named by param_names.
paced_cell.csv
    A recording of several paced beats of the control cell in absolute time,
    V with noise and Ca, for ``cost-terms beats`` (cost_terms.beats.SAMPLE_RECORDING).

control_beat.csv and population.npz are inputs that ``cost-terms evaluate``
reads as they are; in a source checkout scripts/example-data rewrites them.
``python3 -m cost_terms.data NAME`` prints a file's path.
"""
from pathlib import Path

FOLDER = Path(__file__).resolve().parent


def names():
    """The example files' names: every file here but this module's own."""
    return sorted(p.name for p in FOLDER.iterdir() if p.is_file() and p.suffix != ".py")


def path(name):
    """The path of the example file `name` (e.g. "control_beat.csv")."""
    found = FOLDER / name
    if name not in names():
        raise FileNotFoundError(f"{name}: no such example file; there are {', '.join(names())}")
    return found
