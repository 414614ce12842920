"""Acceptance ranges and weighted objectives over named cost terms.

A cost matrix ``R`` holds one row of terms per parameter set, in the order
of :data:`cost_terms.TERM_NAMES` (an ndarray of shape (N, TERMS_PER_SET)), or is a table
whose columns carry the term names (a pandas DataFrame, or a dict of arrays).

One module per job, every name public here only:

- ranges and acceptance (``_acceptance``): Range, accepted(), acceptance();
- targets and their readers (``_targets``): ranges() and per_cell() make
  ranges from the terms of experiments, write_ranges() writes them, and
  read_ranges() and read_targets() are where targets come from;
  objective_from_ranges() scores against such a file;
- objectives (``_objectives``): Target and Objective score sets;
  CorrelatedObjective weighs terms that move together by their covariance;
- fit warnings (``_fit_warnings``): what a finished fit must warn about;
- comparing on a recording's grid (``_sampling_grid``): on_grid() resamples
  traces to a recording's step, step_dependent_terms() names the terms
  whose value depends on it, recorded_step() reads it from a ranges file;
- reading a term out of a cost matrix (``_term_columns``): term_slot(),
  term_column(), finite_sets(), masked().

Examples
--------
Score three parameter sets against an APD90 of 360 ms (give or take 10 ms)
and a peak between 35 and 50 mV (scaled by 5 mV outside it):

>>> import numpy as np
>>> from cost_terms import TERM_NAMES
>>> from cost_terms.calibration import Objective, Target
>>> R = np.zeros((3, len(TERM_NAMES)))
>>> R[:, TERM_NAMES.index("V_APD90")] = [360.0, 380.0, 350.0]
>>> R[:, TERM_NAMES.index("V_peak")] = [40.0, 40.0, 55.0]
>>> objective = Objective([Target.near("V_APD90", 360.0, scale=10.0),
...                        Target.within("V_peak", 35.0, 50.0, scale=5.0)])
>>> objective(R, mask=[0, 0, 1]).tolist()
[0.0, 4.0, inf]

The third set is masked, so it costs infinity whatever its terms say.
"""
from ._acceptance import Acceptance, Range, accepted, acceptance
from ._fit_warnings import AT_BOUND, RESIDUAL_P, fit_warnings
from ._objectives import CorrelatedObjective, Objective, Target
from ._sampling_grid import STEP_TOLERANCE, comparable_terms, on_grid, step_dependent_terms
from ._targets import (COLUMNS, DEFAULT_K, DEFAULT_PERCENTILES, METHODS, STEP_COLUMN,
                       TARGET_COLUMNS, UNSHARED, RangesFileError, objective_from_ranges,
                       per_cell, ranges, read_ranges, read_targets, recorded_step, write_ranges)
from ._term_columns import finite_sets, masked, term_column, term_slot

__all__ = ["AT_BOUND", "Acceptance", "COLUMNS", "CorrelatedObjective", "DEFAULT_K",
           "DEFAULT_PERCENTILES", "METHODS", "Objective", "RESIDUAL_P", "Range",
           "RangesFileError", "STEP_COLUMN", "STEP_TOLERANCE", "TARGET_COLUMNS", "Target",
           "UNSHARED", "acceptance", "accepted", "comparable_terms", "finite_sets",
           "fit_warnings", "masked", "objective_from_ranges", "on_grid", "per_cell", "ranges",
           "read_ranges", "read_targets", "recorded_step", "step_dependent_terms",
           "term_column", "term_slot", "write_ranges"]

# Each object is known by its one public name, cost_terms.calibration.X
# (help(), the API pages and pickles say so), not by the module it lives in.
for _name in __all__:
    _object = globals()[_name]
    if hasattr(_object, "__module__") and callable(_object):
        _object.__module__ = __name__
del _name, _object
