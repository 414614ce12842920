"""The recorded traces of the first few sets of every outcome class, kept
for inspection whether or not --keep-traces keeps them all."""
import numpy as np

from examples.population import simulation

PER_CLASS = 4


def pick(outcome, traces, start=0, per_class=PER_CLASS):
    """{outcome name: (set indices, traces)} of the first per_class sets of each
    class present; indices count from `start`."""
    outcome = np.asarray(outcome)
    picked = {}
    for code, name in enumerate(simulation.OUTCOMES):
        rows = np.flatnonzero(outcome == code)[:per_class]
        if rows.size:
            picked[name] = (rows + start, np.array(traces[rows]))
    return picked


def merge(a, b, per_class=PER_CLASS):
    """The first per_class sets of each class over both (chunks may arrive in
    any order)."""
    merged = dict(a)
    for name, (sets, traces) in b.items():
        if name in merged:
            sets = np.concatenate([merged[name][0], sets])
            traces = np.concatenate([merged[name][1], traces])
            order = np.argsort(sets, kind="stable")[:per_class]
            sets, traces = sets[order], traces[order]
        merged[name] = (sets, traces)
    return merged


def write(group, picked):
    """Into the zarr group `class_traces/<name>/{sets,traces}`."""
    root = group.require_group("class_traces")
    for name, (sets, traces) in picked.items():
        sub = root.require_group(name)
        sub.array("sets", np.asarray(sets, dtype=np.int64), overwrite=True)
        sub.array("traces", np.asarray(traces, dtype=np.float64), overwrite=True)
