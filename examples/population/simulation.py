"""Running the lr91_population simulator and loading what it wrote."""
import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
SIMULATOR_ENV = "LR91_POPULATION"
DEFAULT_SIMULATOR = REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"


@dataclass
class Population:
    traces: np.ndarray       # (N, 2, L) float64: V in mV, Ca in uM
    t: np.ndarray            # (L,) ms from the last stimulus
    mask: np.ndarray         # (N,) uint8, 1 = failed simulation
    params: np.ndarray       # (N, k) conductance scalings
    param_names: list
    info: dict               # simulation.json


def find_simulator(path=None):
    """The simulator binary: `path`, $LR91_POPULATION, or the release build."""
    candidate = Path(path or os.environ.get(SIMULATOR_ENV) or DEFAULT_SIMULATOR)
    if not (candidate.is_file() and os.access(candidate, os.X_OK)):
        raise FileNotFoundError(
            f"{candidate}: simulator not found; build it (scripts/demo does) or pass --simulator")
    return candidate


def simulate(out_dir, *, sets, seed, beats, bcl, dt_record, dt_upstroke, simulator=None,
             threads=None, quiet=False):
    """Runs the simulator into out_dir; raises CalledProcessError if it fails."""
    cmd = [str(find_simulator(simulator)), "--sets", str(sets), "--seed", str(seed),
           "--beats", str(beats), "--bcl", repr(float(bcl)), "--dt-record", repr(float(dt_record)),
           "--dt-upstroke", repr(float(dt_upstroke)), "--out", str(out_dir)]
    if threads:
        cmd += ["--threads", str(threads)]
    if quiet:
        cmd.append("--quiet")
    subprocess.run(cmd, check=True)


def load(out_dir):
    out_dir = Path(out_dir)
    header = (out_dir / "params_header.txt").read_text().strip()
    return Population(
        traces=np.load(out_dir / "traces.npy", mmap_mode="r"),
        t=np.load(out_dir / "t.npy"),
        mask=np.load(out_dir / "mask.npy"),
        params=np.load(out_dir / "params.npy"),
        param_names=header.split(","),
        info=json.loads((out_dir / "simulation.json").read_text()),
    )
