"""The study's acceptance ranges; a set is accepted by the package's own
rule, cost_terms.calibration.accepted (not masked, every term finite,
inside every range), as `cost-terms select` accepts it."""
from cost_terms.calibration import Range

from examples.population import options


# Around the control cell at a cycle length of 1000 ms; each may be
# replaced on the command line.
DEFAULT_RANGES = tuple(Range(term, low, high, unit)
                       for _, term, low, high, unit in options.NAMED_RANGES)
