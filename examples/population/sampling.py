"""Conductance scalings of a population, drawn in the driver.

Set 0 is the control cell (every scaling 1).  Sets 1..N-1 take the points
0..N-2 of a unit-cube sampler, mapped log-uniformly into each parameter's
range.  Log-uniform and Sobol points depend only on the seed and the
point's index, so any slice of the population can be drawn alone and any
chunking gives the same sets; a Latin hypercube is a design over all N-1
points together and is drawn whole.
"""
import functools
import math
import warnings
from dataclasses import dataclass

import numpy as np

from examples.population.options import PARAMETERS

DEFAULT_RANGE = (0.5, 2.0)

# Log-uniform points come in blocks of this many, each from its own
# generator seeded with (seed, block).
BLOCK = 4096


def _log_uniform_points(seed, start, stop, dims=len(PARAMETERS)):
    points = np.empty((stop - start, dims))
    for block in range(start // BLOCK, (stop - 1) // BLOCK + 1 if stop > start else 0):
        first = block * BLOCK
        u = np.random.default_rng([seed, block]).random((BLOCK, dims))
        lo, hi = max(start, first), min(stop, first + BLOCK)
        points[lo - start:hi - start] = u[lo - first:hi - first]
    return points


def _sobol_points(seed, start, stop, dims=len(PARAMETERS)):
    from scipy.stats import qmc

    if stop <= start:
        return np.empty((0, dims))
    engine = qmc.Sobol(d=dims, scramble=True, seed=seed)
    if start:
        engine.fast_forward(start)
    with warnings.catch_warnings():
        # Balance needs powers of two; a slice of any size is still a
        # slice of the one sequence.
        warnings.filterwarnings("ignore", "The balance properties", UserWarning)
        return engine.random(stop - start)


# A design is sliced once per chunk: drawing it whole for each slice made
# the driver's work grow with the square of the population.  Read-only, so
# that no slice can change the design that later slices come from.
@functools.lru_cache(maxsize=1)
def _lhs_points(seed, count, dims=len(PARAMETERS)):
    from scipy.stats import qmc

    points = qmc.LatinHypercube(d=dims, seed=seed).random(count)
    points.flags.writeable = False
    return points


def unit_points(sampler, seed, count, start=0, stop=None, dims=len(PARAMETERS)):
    """Points start..stop-1 of the sampler's first `count` points in [0, 1)^dims."""
    stop = count if stop is None else stop
    if sampler == "log-uniform":
        return _log_uniform_points(seed, start, stop, dims)
    if sampler == "sobol":
        return _sobol_points(seed, start, stop, dims)
    if sampler == "lhs":
        return _lhs_points(seed, count, dims)[start:stop]
    raise ValueError(f"unknown sampler {sampler!r}")


def scalings(sampler, seed, sets, ranges, start=0, stop=None, parameters=PARAMETERS):
    """(stop-start, len(parameters)) scalings of sets start..stop-1 of a
    population of `sets`.

    ranges: {parameter: (low, high)}, DEFAULT_RANGE for those missing.
    """
    stop = sets if stop is None else stop
    first_point = max(start, 1) - 1
    u = unit_points(sampler, seed, sets - 1, first_point, max(stop - 1, first_point),
                    len(parameters))
    out = np.ones((stop - start, len(parameters)))
    for k, name in enumerate(parameters):
        low, high = ranges.get(name, DEFAULT_RANGE)
        log_low, log_span = math.log(low), math.log(high) - math.log(low)
        drawn = np.exp(log_low + u[:, k] * log_span) if log_span else np.full(len(u), low)
        out[1 if start == 0 else 0:, k] = drawn
    return out


@dataclass(frozen=True)
class Design:
    """How a population's sets are drawn: enough to draw any slice of them."""
    sampler: str
    seed: int
    sets: int
    ranges: tuple = ()  # ((parameter, (low, high)), ...)
    parameters: tuple = PARAMETERS  # the model's scalings, in its --params order

    def rows(self, start=0, stop=None):
        return scalings(self.sampler, self.seed, self.sets, dict(self.ranges), start, stop,
                        self.parameters)

    def chunk(self, start, stop):
        """What a task needs for its sets: the design and the slice, or, for a
        Latin hypercube, which only exists whole, the rows themselves."""
        if self.sampler == "lhs":
            return self.rows(start, stop)
        return DesignSlice(self, start, stop)


@dataclass(frozen=True)
class DesignSlice:
    design: Design
    start: int
    stop: int

    def rows(self):
        return self.design.rows(self.start, self.stop)


def write_params_csv(path, rows, parameters=PARAMETERS):
    """The simulator's --params file: 17 significant digits read back exactly."""
    with open(path, "w") as f:
        f.write(",".join(parameters) + "\n")
        for row in np.asarray(rows, dtype=np.float64).tolist():
            f.write(",".join(format(x, ".17g") for x in row) + "\n")
