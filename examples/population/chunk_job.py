"""One task of a distributed population: simulate a chunk of parameter sets
on the worker and return their cost terms."""
import os

import numpy as np

import cost_terms

from examples.population import class_traces
from examples.population import sampling
from examples.population import simulation


def simulate_chunk(sets, protocol, simulator, threads, keep_traces):
    """Costs, mask and outcome of a chunk of sets (traces too if asked).

    sets: the scalings, or a sampling.DesignSlice that draws them here.

    The worker's own $LR91_POPULATION wins over the client's path, so hosts
    that keep the binary elsewhere still run it.  Sets the simulator could
    not follow through are masked, never dropped.
    """
    params = sets.rows() if isinstance(sets, sampling.DesignSlice) else sets
    binary = simulation.find_simulator(os.environ.get(simulation.SIMULATOR_ENV) or simulator)
    pop = simulation.simulate_in_memory(params, protocol, simulator=binary, threads=threads,
                                        prefix="lr91-chunk-")
    if pop.traces.shape[0] != len(params):
        raise RuntimeError(f"the simulator returned {pop.traces.shape[0]} sets "
                           f"for {len(params)}")
    costs = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask)
    return {
        "costs": costs,
        "params": pop.params,
        "mask": pop.mask,
        "outcome": pop.outcome,
        "beats": pop.beats,
        "record": pop.info,
        "class_traces": class_traces.pick(pop.outcome, pop.traces),
        "t": pop.t,
        "traces": np.ascontiguousarray(pop.traces) if keep_traces else None,
    }
