"""Running the lr91_population simulator and loading what it wrote."""
import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from examples.population import models
from examples.population import sampling

REPO = Path(__file__).resolve().parents[2]
SIMULATOR_ENV = "LR91_POPULATION"
DEFAULT_SIMULATOR = REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"

# outcome.npy codes, in order, by the names simulation.json gives them.
OUTCOMES = ("ok", "not_repolarised", "alternans", "solver_failure", "irregular",
            "no_response", "not_settled")
OUTCOME_CODES = {name: code for code, name in enumerate(OUTCOMES)}
PARAMETER_NAMES = ("GNa", "Gsi", "GK", "GK1", "GKp", "Gb")


_LABELS = {name: name.replace("_", " ") for name in OUTCOMES}


class SimulatorMismatch(Exception):
    """The simulator's output is not laid out as this driver reads it."""


class SimulatorFailed(Exception):
    """The simulator ended with a non-zero status; the message says why."""


class SimulatorRefused(SimulatorFailed):
    """The simulator refused its options (its status 2): bad input, not a failure."""


def outcome_label(name):
    """The outcome as the summary and the figure write it."""
    return _LABELS.get(name, name)


@dataclass
class Population:
    traces: np.ndarray       # (N, 2, L) float64: V in mV, Ca in µM
    t: np.ndarray            # (L,) ms from the last stimulus
    mask: np.ndarray         # (N,) uint8, 1 = outcome not ok
    outcome: np.ndarray      # (N,) uint8, an index into OUTCOMES
    params: np.ndarray       # (N, k) conductance scalings
    param_names: list
    info: dict               # simulation.json
    beats: np.ndarray = None  # (N,) uint32, beats paced


@dataclass(frozen=True)
class Protocol:
    """Pacing, recording and model constants: the same for every chunk."""
    beats: int                # beats paced; until steady, the most paced
    bcl: float
    dt_record: float
    dt_upstroke: float
    variant: str = "paper"
    until_steady: bool = False  # pace each set until it is steady
    rtol: float = None     # None: the simulator's defaults
    atol: float = None
    s2: float = None       # S1-S2: the S2 interval in ms, the S2 beat recorded
    model: str = models.DEFAULT  # the simulator's --model

    def arguments(self):
        pacing = (["--beats", "auto", "--max-beats", str(self.beats)] if self.until_steady
                  else ["--beats", str(self.beats)])
        args = [*pacing, "--bcl", repr(float(self.bcl)),
                "--dt-record", repr(float(self.dt_record)),
                "--dt-upstroke", repr(float(self.dt_upstroke)), "--variant", self.variant]
        for flag, value in (("--rtol", self.rtol),
                            ("--atol", self.atol), ("--s2", self.s2)):
            if value is not None:
                args += [flag, repr(value)]
        if self.model != models.DEFAULT:
            args += ["--model", self.model]
        return args


def beat_spread(beats):
    """As simulation.json gives it: min, median (the upper one) and max."""
    ordered = np.sort(np.asarray(beats))
    return {"min": int(ordered[0]), "median": int(ordered[len(ordered) // 2]),
            "max": int(ordered[-1])}


def merged_record(records, beats, starts):
    """One simulation.json for a population simulated in chunks, from the
    simulator's own records of the chunks (in set order, chunk k starting at
    set starts[k]).

    The simulator is the one writer of the record: every chunk ran the same
    settings, so the first chunk's record stands for them, and only what
    adds up or spreads over the chunks is taken over all of them.
    """
    info = dict(records[0])
    info["sets"] = sum(r["sets"] for r in records)
    info["beats_paced"] = beat_spread(beats)
    info["outcomes"] = {name: sum(r["outcomes"][name] for r in records) for name in OUTCOMES}
    info["seconds"] = sum(r["seconds"] for r in records)  # simulator time over all chunks
    if "recheck" in info:  # the borderline cells paced again, by set index of the population
        info["recheck"] = dict(info["recheck"])
        info["recheck"]["sets_rechecked"] = sum(r["recheck"]["sets_rechecked"] for r in records)
        info["recheck"]["sets_changed"] = [s + n for r, s in zip(records, starts)
                                           for n in r["recheck"]["sets_changed"]]
    return info


def outcome_counts(outcome):
    counts = np.bincount(np.asarray(outcome, dtype=np.intp), minlength=len(OUTCOMES))
    return dict(zip(OUTCOMES, counts.tolist()))


def find_simulator(path=None):
    """The simulator binary: `path`, $LR91_POPULATION, or the release build."""
    candidate = Path(path or os.environ.get(SIMULATOR_ENV) or DEFAULT_SIMULATOR)
    if not (candidate.is_file() and os.access(candidate, os.X_OK)):
        raise FileNotFoundError(
            f"{candidate}: simulator not found; build it (scripts/demo and scripts/fit do) or pass --simulator")
    return candidate


def _relay(stream, progress):
    """Turns `progress DONE TOTAL` lines into calls of progress(DONE, TOTAL);
    returns every other line."""
    said = []
    for line in stream:
        words = line.split()
        if len(words) == 3 and words[0] == "progress" and words[1].isdigit():
            if progress:
                progress(int(words[1]), int(words[2]))
        elif line.strip():
            said.append(line.rstrip("\n"))
    return said


def simulate(out_dir, params, protocol, *, simulator, threads=None, progress=None, extra=()):
    """Simulates the rows of `params` into out_dir.

    progress: None or a callable receiving (sets done, total).  Raises
    SimulatorFailed, with the simulator's last word, when it fails; an
    interruption stops it.  Anything else it says goes to stderr after the run.
    """
    out_dir = Path(out_dir)
    params_csv = out_dir / "params.csv"
    sampling.write_params_csv(params_csv, params, models.MODELS[protocol.model].parameters)
    cmd = [str(simulator), "--params", str(params_csv), "--out", str(out_dir),
           *protocol.arguments(), *extra, "--progress", "--quiet"]
    if threads:
        cmd += ["--threads", str(threads)]
    with subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True) as proc:
        try:
            said = _relay(proc.stderr, progress)
        except BaseException:
            proc.kill()
            proc.wait()  # gone before its folder is removed: else it may still create files
            raise
    if proc.returncode:
        last = said[-1] if said else "no message"
        if proc.returncode == 2:  # the simulator's usage errors
            raise SimulatorRefused(f"the simulator refused the options: {last}")
        raise SimulatorFailed(f"the simulator failed (exit status {proc.returncode}): {last}")
    params_csv.unlink()
    for line in said:
        print(line, file=sys.stderr)


def simulate_in_memory(params, protocol, *, simulator, threads=None, prefix="lr91-"):
    """The Population of the rows of `params`, simulated in a temporary folder
    and read into memory before the folder goes."""
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        simulate(work, params, protocol, simulator=simulator, threads=threads)
        return load(work, mmap_mode=None)


def load(out_dir, mmap_mode="r"):
    out_dir = Path(out_dir)
    header = (out_dir / "params_header.txt").read_text().strip()
    info = json.loads((out_dir / "simulation.json").read_text())
    if info.get("outcome_codes") != OUTCOME_CODES:
        raise SimulatorMismatch(f"{out_dir / 'simulation.json'}: outcome codes "
                           f"{info.get('outcome_codes')}, expected {OUTCOMES} in order")
    info.pop("params_file", None)  # a temporary file, gone after the run
    return Population(
        traces=np.load(out_dir / "traces.npy", mmap_mode=mmap_mode),
        t=np.load(out_dir / "t.npy"),
        mask=np.load(out_dir / "mask.npy"),
        outcome=np.load(out_dir / "outcome.npy"),
        params=np.load(out_dir / "params.npy"),
        param_names=header.split(","),
        info=info,
        beats=np.load(out_dir / "beats.npy"),
    )
