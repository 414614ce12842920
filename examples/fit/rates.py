"""The fit at several cycle lengths: each set paced at every rate, one cost over all.

A term at a rate is named as the population's rates protocol names its
columns, "400:V_APD90"; every rate's terms are weighted by their own
targets' spread, as the single-rate fit weights them, and the costs add.
"""
import numpy as np

from examples.fit.simulator_batch import Batch


def label(bcl, term):
    return f"{bcl:g}:{term}"


class RateBatch:
    """Batches at several cycle lengths; cost terms of shape (S, rates, TERMS_PER_SET)."""

    def __init__(self, simulator, beats, bcls, threads=None, variant="paper"):
        self.bcls = list(bcls)
        self.batches = [Batch(simulator, beats, threads, variant, bcl) for bcl in self.bcls]
        self.offset = None

    @property
    def sets_simulated(self):
        return sum(b.sets_simulated for b in self.batches)

    def cost_terms(self, scalings):
        """(R (S, rates, TERMS_PER_SET), mask (S,)): a set failed at any rate fails."""
        parts = [b.cost_terms(scalings) for b in self.batches]
        R = np.stack([r for r, _ in parts], axis=1)
        mask = np.max(np.stack([m for _, m in parts]), axis=0)
        return R, mask


class RateObjective:
    """One single-rate objective per cycle length, summed."""

    def __init__(self, bcls, objectives):
        self.bcls = list(bcls)
        self.objectives = list(objectives)

    @property
    def terms(self):
        return [label(bcl, term) for bcl, o in zip(self.bcls, self.objectives)
                for term in o.terms]

    def distances(self, R):
        return np.concatenate([o.distances(R[:, i]) for i, o in enumerate(self.objectives)],
                              axis=1)

    def __call__(self, R, mask=None):
        return sum(o(R[:, i], mask) for i, o in enumerate(self.objectives))


def exact_data(batch, target, seed, tolerance):
    """fit_data.exact at every rate of `batch` (a RateBatch); None if the cell fails."""
    from examples.fit import fit_data
    cell = fit_data.hidden_cell(batch.batches[0], target, seed)
    if cell is None:
        return None
    true, traces, t = cell
    objectives = [fit_data.exact(traces, t, true, tolerance).objective]
    for b in batch.batches[1:]:
        traces, t, mask = b.traces(true[None])
        if mask[0] == 1:
            return None
        objectives.append(fit_data.exact(traces[0], t, true, tolerance).objective)
    objective = RateObjective(batch.bcls, objectives)
    return fit_data.Data(objective, true, tolerance,
                         description=f"{len(objective.terms)} cost terms at cycle lengths "
                                     f"{', '.join(f'{b:g}' for b in batch.bcls)} ms, each "
                                     f"matched within {100 * tolerance:g} % of its value")
