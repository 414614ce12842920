"""Cost terms of simulated excitable-cell traces, through libcost_terms.so.

    R = cost_terms.evaluate(traces, t)          # traces (N, 2, L) -> R (N, 60)
    cost_terms.to_dataframe(R)                  # columns cost_terms.TERM_NAMES

Dask arrays: cost_terms.dask.evaluate (import cost_terms.dask; needs dask).
"""
from ._lib import PROGRESS_FUNC_TYPE, PROTOTYPES, find_library, load_library
from . import calibration
from .batch import evaluate
from .frame import to_dataframe
from .io import read_batch
from .measures import (apd, apd_up_xy, argmax, argmin, array_max, array_min,
                       compute_integral, dv_dt_max, get_dt_end, get_dt_start,
                       get_t_end, get_t_start, set_terms, sub_abs, time_down,
                       time_up, trace_terms, trapz)
from .terms import TERM_NAMES, TERMS

__version__ = "0.1.0"

__all__ = [
    "PROGRESS_FUNC_TYPE", "PROTOTYPES", "TERMS", "TERM_NAMES",
    "apd", "apd_up_xy", "argmax", "argmin", "array_max", "array_min",
    "compute_integral", "dv_dt_max", "evaluate", "find_library",
    "get_dt_end", "get_dt_start", "get_t_end", "get_t_start", "load_library",
    "read_batch",
    "set_terms", "sub_abs", "time_down", "time_up", "to_dataframe",
    "trace_terms", "trapz",
]
