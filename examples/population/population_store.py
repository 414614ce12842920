"""population.zarr: costs, scalings, mask and outcome of every set in one
zarr group, written chunk by chunk; the traces too when asked for."""
import numpy as np
import zarr

import cost_terms

from examples.population import simulation

NAME = "population.zarr"
TRACE_ROWS = 1024  # sets a chunk of the traces


class PopulationStore:
    def __init__(self, path, sets, param_names, t, *, chunk, keep_traces):
        self.group = zarr.open_group(str(path), mode="w")
        rows = max(1, min(chunk, sets))
        self.costs = self.group.zeros("costs", shape=(sets, len(cost_terms.TERM_NAMES)),
                                      chunks=(rows, len(cost_terms.TERM_NAMES)), dtype="f8")
        self.params = self.group.zeros("params", shape=(sets, len(param_names)),
                                       chunks=(rows, len(param_names)), dtype="f8")
        self.mask = self.group.zeros("mask", shape=(sets,), chunks=(rows,), dtype="u1")
        self.outcome = self.group.zeros("outcome", shape=(sets,), chunks=(rows,), dtype="u1")
        self.beats = self.group.zeros("beats", shape=(sets,), chunks=(rows,), dtype="u4")
        self.group.array("t", np.asarray(t, dtype=np.float64))
        self.traces = None
        if keep_traces:
            # Raw whole rows: these traces compress only 1.35:1 and
            # `cost-terms evaluate` reads such chunk files straight into its
            # buffers, about twice as fast as Blosc (docs/stores-performance.md).
            self.traces = self.group.zeros("traces", shape=(sets, 2, len(t)),
                                           chunks=(max(1, min(TRACE_ROWS, sets)), 2, len(t)),
                                           dtype="f8", compressor=None)
        self.group.attrs.update({
            "term_names": list(cost_terms.TERM_NAMES),
            "param_names": list(param_names),
            "outcomes": list(simulation.OUTCOMES),
            "units": {"t": "ms", "V": "mV", "Ca": "µM"},
        })

    def write(self, start, costs, params, mask, outcome, traces=None, *, beats):
        stop = start + len(costs)
        self.costs[start:stop] = costs
        self.params[start:stop] = params
        self.mask[start:stop] = mask
        self.outcome[start:stop] = outcome
        self.beats[start:stop] = beats
        if self.traces is not None:
            self.traces[start:stop] = traces
