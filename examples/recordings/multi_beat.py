"""A multi-beat recording from the example simulator.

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


@dataclass
class MultiBeat:
    t: np.ndarray        # the recording's clock, ms: bcl * k + the beat's own time
    V: np.ndarray        # mV
    Ca: np.ndarray       # uM
    beats: list          # (tau, V, Ca) of each beat on its own axis
    bcl: float


def simulate(simulator, beats, *, bcl=1000.0, dt_upstroke=1 / 128, dt_record=0.5,
             scalings=None):
    """Beats 1..`beats` of the control cell (or of one set of conductance
    `scalings`, a dict name -> factor) paced every `bcl` ms."""
    parts = []
    with tempfile.TemporaryDirectory(prefix="multi-beat-") as work:
        work = Path(work)
        params = []
        if scalings:
            (work / "params.csv").write_text(",".join(scalings) + "\n"
                                             + ",".join(repr(float(v)) for v in scalings.values())
                                             + "\n")
            params = ["--params", str(work / "params.csv")]
        else:
            params = ["--sets", "1"]
        for b in range(1, beats + 1):
            out = work / f"beats{b}"
            subprocess.run([str(simulator), *params, "--beats", str(b), "--bcl", repr(bcl),
                            "--dt-upstroke", repr(dt_upstroke), "--dt-record", repr(dt_record),
                            "--out", str(out), "--threads", "1", "--quiet"], check=True)
            tau = np.load(out / "t.npy")
            traces = np.load(out / "traces.npy")
            parts.append((tau, traces[0, 0].copy(), traces[0, 1].copy()))
    t = np.concatenate([bcl * k + tau for k, (tau, _, _) in enumerate(parts)])
    V = np.concatenate([p[1] for p in parts])
    Ca = np.concatenate([p[2] for p in parts])
    return MultiBeat(t, V, Ca, parts, bcl)
