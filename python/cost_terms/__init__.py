"""cost_terms: the cost terms of simulated cardiac voltage and calcium traces.

The package calls the C library libcost_terms.so through ctypes. Every
result is the library's own double, bit for bit.

Evaluating parameter sets
-------------------------
>>> R = cost_terms.evaluate(traces, t)            # (N, 2, L) -> (N, TERMS_PER_SET)
>>> row = cost_terms.evaluate(traces[0], t)       # (2, L) -> (TERMS_PER_SET,)
>>> R = cost_terms.evaluate(V=V, Ca=Ca, t=t, mask=failed, workers=4, progress=True)

A row holds the TERMS_PER_TRACE terms of V, then the same terms of Ca
(TERMS_PER_SET in all: the library's layout). A set whose mask is 1 (True)
gets a row of +inf and is not evaluated.

The terms
---------
TERMS lists Term(slot, name, meaning, unit) for every slot; TERM_NAMES the
names. Units are stated in the data's units ([V], [Ca], [t]);
``units(V="mV", Ca="uM", t="ms")`` gives concrete ones. A measure that
cannot be formed says so in its value: APDs are +inf without a downward
crossing, the area is +inf when fewer than two samples lie above its level,
and the upstroke, rise and decay times fall back on the defaults the
measure functions document.

Dask arrays and chunked stores
------------------------------
cost_terms.stored.evaluate_store(path, workers=, scheduler=) (``import
cost_terms.stored``) evaluates a .zarr, .h5 or .hdf5 store or a .npy block
chunk by chunk, in threads or on a Dask cluster, as the command line does;
cost_terms.dask.evaluate (``import cost_terms.dask``; needs dask) evaluates
dask arrays.

Tables
------
``to_dataframe(R, mask=None, index=None, failed="inf")`` gives a pandas
DataFrame indexed by set, with a mask column and, with failed="nan", NaN in
the rows of skipped sets so that describe() and means work.
``peak_times(R, t)`` derives the times of the peaks from their indices.

Single measures
---------------
apd, apd_up_xy, time_up, time_down, dv_dt_max, compute_integral, trapz, the
crossing searches get_t_start, get_t_end, get_dt_start, get_dt_end, the
reductions array_max, array_min, argmax, argmin, sub_abs, and the cost
vectors trace_terms and set_terms. Percentages are whole numbers
(50 or 50.0); outside 0..100 they extrapolate beyond the trough or the peak,
with a warning.

Calibration
-----------
cost_terms.calibration scores and selects sets: Range and accepted() for
acceptance ranges, Target and Objective for weighted least-squares costs
(``help(cost_terms.calibration)``), targets read from files (read_targets)
and correlated terms (CorrelatedObjective); ``cost-terms select`` applies
ranges to a cost table.

Analysis
--------
cost_terms.analysis (``import cost_terms.analysis``) tells which parameter
moves which term: log-log regression with intervals (regress), partial
least squares and the inverse prediction (pls_coefficients, inverse),
logistic outcome models and Sobol indices (sobol); ``cost-terms
sensitivity`` regresses a cost table on its parameters.

The library
-----------
load_library() finds libcost_terms.so in this order: $COST_TERMS_LIBRARY,
the copy installed inside the package, the build folders of a source
checkout, then the system's (ctypes.util.find_library and the dynamic
loader). version_info() names the package's version, the loaded library's
and its file.

Programs built on the package
-----------------------------
cost_terms.console: progress_bar(total), a bar on stderr that counts
silently without tqdm or a terminal, and terminate_as_exception(), under
which SIGTERM raises like Ctrl-C.  cost_terms.files: replaced_on_success(path),
a result file written whole or not at all, and format_double(x), the text
the command line writes for a double.

Command line
------------
``cost-terms COMMAND`` (or ``python3 -m cost_terms COMMAND``):

- evaluate: the cost terms of every parameter set in a trace file or store
- terms: slot, name, unit and meaning of every term
- plot: V and Ca of one parameter set
- select: the sets whose terms lie in given ranges
- beats: the beats of a recording and the terms of each
- targets: acceptance ranges from per-beat or per-cell terms
- plot-beats: a recording with the beats that ``beats`` found
- sensitivity: log terms regressed on log parameters

``cost-terms --help`` lists the options and exit codes, ``cost-terms COMMAND
--help`` those of one command.
"""
try:
    import numpy as _numpy  # noqa: F401
except ImportError as _exc:
    from ._internal.no_numpy import missing_numpy
    missing_numpy(_exc)

from . import console, files
from ._internal.lib import (PROGRESS_FUNC_TYPE, PROTOTYPES, LibraryNotFoundError, VersionInfo,
                   find_library, library_path, library_version, load_library, version_info)
from ._internal.version import package_version
from .batch import evaluate
from .derived import peak_times
from .frame import to_dataframe
from .io import read_batch
from .measures import (apd, apd_up_xy, argmax, argmin, array_max, array_min,
                       compute_integral, dv_dt_max, get_dt_end, get_dt_start,
                       get_t_end, get_t_start, set_terms, sub_abs, time_down,
                       time_up, trace_terms, trapz)
from .terms import TERM_NAMES, TERMS, TERMS_PER_SET, TERMS_PER_TRACE, Term, units

__version__ = package_version()

# Loaded on first use: a command line that never scores sets need not pay
# for their module at its start.
_ON_USE = ("calibration", "stored")


def __getattr__(name):
    if name in _ON_USE:
        import importlib
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "LibraryNotFoundError", "PROGRESS_FUNC_TYPE", "PROTOTYPES", "TERMS", "TERM_NAMES",
    "TERMS_PER_SET", "TERMS_PER_TRACE", "Term", "VersionInfo",
    "apd", "apd_up_xy", "argmax", "argmin", "array_max", "array_min",
    "compute_integral", "dv_dt_max", "evaluate", "find_library",
    "get_dt_end", "get_dt_start", "get_t_end", "get_t_start", "library_path",
    "library_version", "load_library", "package_version", "peak_times",
    "read_batch", "set_terms", "sub_abs", "time_down", "time_up", "to_dataframe",
    "trace_terms", "trapz", "units", "version_info",
]
