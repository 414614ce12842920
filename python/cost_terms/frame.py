"""Result rows as a pandas DataFrame, one column per cost term."""
import numpy as np

from .terms import TERM_NAMES


def to_dataframe(R):
    """DataFrame of an (N, 60) result (or one (60,) row), columns TERM_NAMES."""
    try:
        import pandas as pd
    except ImportError as exc:
        raise ImportError("to_dataframe needs pandas, which is not installed "
                          "(Debian: apt-get install python3-pandas)") from exc
    rows = np.asarray(R)
    if rows.ndim == 1:
        rows = rows[np.newaxis, :]
    if rows.ndim != 2 or rows.shape[1] != len(TERM_NAMES):
        raise ValueError(f"R: expected shape (N, {len(TERM_NAMES)}), got {np.shape(R)}")
    return pd.DataFrame(rows, columns=TERM_NAMES)
