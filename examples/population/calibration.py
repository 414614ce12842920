"""Accepting the parameter sets whose cost terms fall within given ranges."""
import numpy as np

import cost_terms
import options
from cost_terms.calibration import Range


# Around the control cell at a cycle length of 1000 ms; each may be
# replaced on the command line.
DEFAULT_RANGES = tuple(Range(term, low, high, unit)
                       for _, term, low, high, unit in options.NAMED_RANGES)


def accepted(R, mask, ranges):
    """Boolean (N,): evaluated (mask != 1) and every range satisfied.

    Comparisons with NaN are false, so a term that could not be formed as a
    number rejects its set; +inf and -inf lie outside every finite range.
    """
    keep = np.asarray(mask) != 1
    for r in ranges:
        column = R[:, cost_terms.TERM_NAMES.index(r.term)]
        keep &= (column >= r.low) & (column <= r.high)
    return keep
