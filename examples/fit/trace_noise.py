"""Measurement noise on the traces, and the terms a noisy recording gives.

Noise is added to the samples of V and Ca, not to the terms: a noisy
sample moves the peak, the trough and every level formed from them, so the
terms of a noisy trace are biased (the peak of V + noise lies above the
peak of V) as well as scattered.  A fit that compares noiseless model terms
with noisy data mistakes that bias for a change of the scalings.  So the
model's terms get the bias of the same kind of noise: the mean over fixed
draws of noise, less the noiseless terms, at a reference cell.  Noise added
to every candidate instead made the objective rough (a small change of a
scaling lets another noise spike cross a level first), and the fit then
found spurious minima and too small uncertainties; the bias varies slowly
with the scalings, so it is formed at the search's result and formed again
at the polished one.
"""
import numpy as np

import cost_terms


class TraceNoise:
    """Independent normal noise of sd (sd_V, sd_Ca) on every sample.

    draws: how many fixed noise traces the model's terms are averaged over.
    """

    def __init__(self, sd_V, sd_Ca, length, draws, seed):
        self.sd = np.array([sd_V, sd_Ca], dtype=np.float64)
        rng = np.random.default_rng(seed)
        self.draws = rng.standard_normal((draws, 2, length)) * self.sd[None, :, None]

    @classmethod
    def relative(cls, traces, rel, draws, seed):
        """sd = rel × each trace's amplitude (peak - trough) in the cell `traces` (2, L)."""
        amplitude = traces.max(axis=1) - traces.min(axis=1)
        return cls(rel * amplitude[0], rel * amplitude[1], traces.shape[1], draws, seed)

    def recordings(self, traces, count, seed):
        """(count, 2, L): `count` noisy beats of one cell's traces (2, L), with fresh noise."""
        rng = np.random.default_rng(seed)
        noise = rng.standard_normal((count,) + traces.shape) * self.sd[None, :, None]
        return np.ascontiguousarray(traces[None] + noise)

    def bias(self, traces, t):
        """(60,): the mean terms of the cell `traces` (2, L) over the fixed
        draws, less its noiseless terms; 0 where a term is not finite."""
        noisy = np.ascontiguousarray(traces[None] + self.draws)
        with np.errstate(invalid="ignore"):
            shift = cost_terms.evaluate(noisy, t).mean(axis=0) - cost_terms.evaluate(traces, t)
        return np.where(np.isfinite(shift), shift, 0.0)
