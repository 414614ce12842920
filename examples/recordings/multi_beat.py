"""Multi-beat recordings from the example simulator.

lr91_population records the last of the beats it paces.  Run with 1, 2, ...
B beats, its recorded beats laid end to end are beats 1 to B of one pacing
protocol, each on the axis it was recorded on (0 at its stimulus): the trace
a paced experiment would give, with the beats that make it known one by one.
"""
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

PARAM_NAMES = ("GNa", "Gsi", "GK", "GK1", "GKp", "Gb")


@dataclass
class MultiBeat:
    t: np.ndarray        # the recording's clock, ms: bcl * k + the beat's own time
    V: np.ndarray        # mV
    Ca: np.ndarray       # uM
    beats: list          # (tau, V, Ca) of each beat on its own axis
    bcl: float


def simulate_cells(simulator, beats, scalings, *, bcl=1000.0, dt_upstroke=1 / 128,
                   dt_record=0.5):
    """One MultiBeat per row of `scalings` (rows of the six conductance
    factors, PARAM_NAMES), beats 1..`beats` paced every `bcl` ms.
    dt_upstroke 0 samples every dt_record throughout."""
    scalings = np.atleast_2d(np.asarray(scalings, dtype=np.float64))
    parts = [[] for _ in range(scalings.shape[0])]
    with tempfile.TemporaryDirectory(prefix="multi-beat-") as work:
        work = Path(work)
        params = work / "params.csv"
        params.write_text(",".join(PARAM_NAMES) + "\n" + "".join(
            ",".join(repr(float(x)) for x in row) + "\n" for row in scalings))
        for b in range(1, beats + 1):
            out = work / f"beats{b}"
            subprocess.run([str(simulator), "--params", str(params), "--beats", str(b),
                            "--bcl", repr(bcl), "--dt-upstroke", repr(dt_upstroke),
                            "--dt-record", repr(dt_record), "--out", str(out),
                            "--threads", "1", "--quiet"], check=True)
            tau = np.load(out / "t.npy")
            traces = np.load(out / "traces.npy")
            for n in range(scalings.shape[0]):
                parts[n].append((tau, traces[n, 0].copy(), traces[n, 1].copy()))
    cells = []
    for beats_of_cell in parts:
        t = np.concatenate([bcl * k + tau for k, (tau, _, _) in enumerate(beats_of_cell)])
        V = np.concatenate([p[1] for p in beats_of_cell])
        Ca = np.concatenate([p[2] for p in beats_of_cell])
        cells.append(MultiBeat(t, V, Ca, beats_of_cell, bcl))
    return cells


def simulate(simulator, beats, **protocol):
    """The control cell's MultiBeat (every conductance at its own value)."""
    return simulate_cells(simulator, beats, np.ones((1, len(PARAM_NAMES))), **protocol)[0]
