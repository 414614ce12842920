"""The per-beat table and its summary over the complete beats."""
import math

import numpy as np

from ..terms import TERM_NAMES
from .measuring import CA_TERMS, COMPLETE, STATUSES, V_TERMS

COLUMNS = ("beat", "onset", "cycle_length", "rest", "mdp", "status", "eads")
# After the terms, so that the terms keep the places scripts cut them from.
NOISE_COLUMN = "noise_sd"


def table(beats, R, status, eads, sds, has_ca):
    """The per-beat DataFrame: COLUMNS, the V terms (and the Ca terms), NOISE_COLUMN."""
    import pandas as pd
    onsets = np.array([b.onset for b in beats], dtype=np.float64)
    cycle = np.full(len(beats), np.nan)
    with_ap = np.flatnonzero(~np.isnan(onsets))
    cycle[with_ap[:-1]] = onsets[with_ap[1:]] - onsets[with_ap[:-1]]
    frame = pd.DataFrame({
        "beat": np.arange(len(beats), dtype=np.int64),
        "onset": onsets,
        "cycle_length": cycle,
        "rest": [b.rest for b in beats],
        "mdp": [b.mdp for b in beats],
        "status": pd.Categorical(status, categories=STATUSES),
        "eads": pd.array([None if math.isnan(e) else int(e) for e in eads], dtype="Int64"),
    })
    names = list(V_TERMS) + (list(CA_TERMS) if has_ca else [])
    terms_frame = pd.DataFrame(R, columns=names)
    noise = pd.DataFrame({NOISE_COLUMN: np.asarray(sds, dtype=np.float64)})
    return pd.concat([frame, terms_frame, noise], axis=1)


def summary(frame):
    """n, mean, sd (n - 1), min and max of every term over the complete beats."""
    import pandas as pd
    done = frame[frame["status"] == COMPLETE]
    names = [c for c in frame.columns if c in TERM_NAMES]
    rows = {}
    for name in names:
        x = done[name].to_numpy(dtype=np.float64)
        x = x[np.isfinite(x)]
        rows[name] = {"n": int(x.size),
                      "mean": float(np.mean(x)) if x.size else math.nan,
                      "sd": float(np.std(x, ddof=1)) if x.size > 1 else math.nan,
                      "min": float(x.min()) if x.size else math.nan,
                      "max": float(x.max()) if x.size else math.nan}
    return pd.DataFrame.from_dict(rows, orient="index", columns=["n", "mean", "sd", "min", "max"])
