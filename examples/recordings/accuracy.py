#!/usr/bin/python3
"""How close a noisy recording's beat terms come to the clean beat's.

Usage: PYTHONPATH=python /usr/bin/python3 -m examples.recordings.accuracy [--simulator PATH] [--seeds N]

docs/beats.md's accuracy table is this script's `table`, written there by
beats_docs.py.

Known truth: beats of the example simulator (the control cell, and a cell
with an EAD in every other beat and a small response to the stimulus that
falls in its late repolarisation), sampled every 0.01 ms and taken at 50,
20, 10, 2 and 1 kHz.  Each recording gets Gaussian noise (0.5, 1, 2 mV),
and one row per rate adds 1 mV of 50 Hz hum and a drift of 1 mV/s to 1 mV
of noise.  Both the noisy and the clean recording go through
`cost_terms.beats.terms` in the same mode (stimulus times given, or found
from the upstrokes), the noisy one as recorded (the default) and denoised
(`denoise=True`); the error of a term is noisy minus clean, beat by beat,
over the beats complete in both.  Seeds start at FIRST_SEED, which
no setting of the denoising was tuned on.
"""
import argparse
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from cost_terms import beats

from examples.recordings import multi_beat

REPO = Path(__file__).resolve().parents[2]

SIMULATOR = REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"
STEP_MS = 0.01
RATES_KHZ = (50, 10, 2, 1)
NOISE_MV = (0.5, 1.0, 2.0)
HUM_MV, HUM_HZ, DRIFT_MV_PER_S = 1.0, 50.0, 1.0
FIRST_SEED = 1000            # the denoising was tuned on seeds 0-4
DOC_SEEDS = 2
CELLS = {
    "control": (1, 1, 1, 1, 1, 1),
    "EAD": (1.3995343110489689, 1.713229953418971, 1.1542795314777794, 0.8646298293183922,
            1.7817438743346592, 0.7633814542059876),
}
BEATS = {"control": 3, "EAD": 4}
MODES = ("stimulus", "upstroke")
MEASUREMENTS = ("raw", "denoised")
TERMS = ("V_APD90", "V_APD50")


@dataclass
class Errors:
    """The errors of one (cell, noise, rate, mode) over its seeds and beats."""
    cell: str
    noise: str
    rate_khz: float
    mode: str
    errors: dict        # (measurement, term) -> array of noisy minus clean
    beats: int          # beats in the clean recordings
    found: int          # beats in the noisy recordings
    statuses_agree: int
    eads_exact: int
    compared: int


def cells(simulator):
    """(t, V) at STEP_MS of each cell, BEATS paced at 1000 ms."""
    out = {}
    for name, scaling in CELLS.items():
        run = multi_beat.simulate_cells(simulator, BEATS[name], [scaling], dt_upstroke=0.0,
                                        dt_record=STEP_MS)[0]
        out[name] = (run.t, run.V)
    return out


def _terms(V, t, mode, measurement="raw"):
    options = {"cycle_length": 1000.0} if mode == "stimulus" else {}
    return beats.terms(V, t, denoise=measurement == "denoised", **options)


def measure(traces, seeds, rates=RATES_KHZ, noises=NOISE_MV, with_lab=True):
    rows = []
    for cell, (t_fine, V_fine) in traces.items():
        for khz in rates:
            every = int(round(1.0 / (khz * STEP_MS)))
            t, clean = t_fine[::every], V_fine[::every]
            truth = {mode: _terms(clean, t, mode) for mode in MODES}
            settings = [(f"{sd:g} mV", sd, 0.0, 0.0) for sd in noises]
            if with_lab:
                settings.append(("1 mV + hum + drift", 1.0, HUM_MV, DRIFT_MV_PER_S))
            for label, sd, hum, drift in settings:
                for mode in MODES:
                    keys = [(m, n) for m in MEASUREMENTS for n in TERMS]
                    row = Errors(cell, label, khz, mode, {k: [] for k in keys}, 0, 0, 0, 0, 0)
                    for seed in seeds:
                        rng = np.random.default_rng(seed)
                        phase = rng.uniform(0.0, 2.0 * np.pi)
                        V = (clean + rng.normal(0.0, sd, clean.shape)
                             + hum * np.sin(2.0 * np.pi * HUM_HZ * t * 1e-3 + phase)
                             + drift * t * 1e-3)
                        want = truth[mode]
                        got = {m: _terms(V, t, mode, m) for m in MEASUREMENTS}
                        row.beats += len(want)
                        row.found += len(got["raw"])
                        if len(got["raw"]) != len(want):
                            continue
                        # Statuses and EADs do not depend on the measurement.
                        same = (got["raw"]["status"].astype(str).to_numpy()
                                == want["status"].astype(str).to_numpy())
                        row.statuses_agree += int(same.sum())
                        both = same & (want["status"] == beats.COMPLETE).to_numpy()
                        row.compared += int(both.sum())
                        row.eads_exact += int((got["raw"]["eads"][both]
                                               == want["eads"][both]).sum())
                        for m, name in keys:
                            row.errors[m, name].append((got[m][name] - want[name]).to_numpy()[both])
                    row.errors = {k: np.concatenate(e) if e else np.empty(0)
                                  for k, e in row.errors.items()}
                    rows.append(row)
    return rows


def _cell(x):
    """bias / sd / max of the finite errors, and how many were infinite (a
    level crossing one measurement found and the other did not)."""
    finite = x[np.isfinite(x)]
    lost = x.size - finite.size
    if finite.size == 0:
        return "–" if lost == 0 else f"{lost} ∞"
    text = f"{finite.mean():+.2f} / {finite.std():.2f} / {np.abs(finite).max():.2f}"
    return text + (f" ({lost} ∞)" if lost else "")


def table(rows):
    """Markdown: per cell, noise, rate and mode, bias / sd / max of each term's
    error (ms), as recorded and denoised; beats found of beats expected,
    statuses as the clean recording's, and exact EAD counts."""
    heads = " | ".join(f"{n} {m}" for n in TERMS for m in MEASUREMENTS)
    lines = [f"| cell | noise | rate | mode | {heads} | beats found | statuses as clean | "
             "EADs exact |",
             "|---|---|---:|---|" + "---:|" * (len(TERMS) * len(MEASUREMENTS)) + "---:|---:|---:|"]
    for r in rows:
        cells_ = " | ".join(_cell(r.errors[m, n]) for n in TERMS for m in MEASUREMENTS)
        lines.append(f"| {r.cell} | {r.noise} | {r.rate_khz:g} kHz | {r.mode} | {cells_} | "
                     f"{r.found}/{r.beats} | {r.statuses_agree}/{r.beats} | "
                     f"{r.eads_exact}/{r.compared} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulator", default=str(SIMULATOR))
    parser.add_argument("--seeds", type=int, default=DOC_SEEDS)
    args = parser.parse_args()
    rows = measure(cells(args.simulator), range(FIRST_SEED, FIRST_SEED + args.seeds))
    print(table(rows))


if __name__ == "__main__":
    main()
