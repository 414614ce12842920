"""A sample of the scalings' posterior (emcee), and its corner plot.

The likelihood is exp(-cost / 2): the objective's distances are errors in
units of the targets' spread, so the cost is a chi-squared.  The prior is
uniform in log2 scalings within the search's bounds.  Each step of the
ensemble is one simulator batch of all walkers.
"""
from dataclasses import dataclass

import numpy as np


@dataclass
class Posterior:
    chain: np.ndarray          # (kept steps * walkers, p) log2 scalings after burn-in
    acceptance: float          # mean acceptance fraction of the walkers
    walkers: int
    steps: int

    @property
    def sd(self):
        return self.chain.std(axis=0, ddof=1)

    def interval(self, level=0.95):
        tail = 100 * (1 - level) / 2
        return np.percentile(self.chain, [tail, 100 - tail], axis=0).T


def sample(batch, objective, x0, bounds, steps, seed, walkers=None, spread=1e-3,
           start_covariance=None):
    """Walkers start in a small ball around x0 (the fit), or drawn from the
    normal of `start_covariance` about it, which is nearer the posterior's
    width; the first half of the steps is discarded as burn-in."""
    import emcee

    p = x0.shape[0]
    walkers = walkers or 4 * p
    low, high = np.array(bounds, dtype=np.float64).T

    def log_prob(points):
        inside = ((points >= low) & (points <= high)).all(axis=1)
        out = np.full(points.shape[0], -np.inf)
        if inside.any():
            R, mask = batch.cost_terms(2.0 ** points[inside])
            out[inside] = -0.5 * objective(R, mask)
        return out

    rng = np.random.default_rng(seed)
    if start_covariance is None:
        start = x0 + spread * rng.standard_normal((walkers, p))
    else:
        start = rng.multivariate_normal(x0, start_covariance, walkers, method="eigh")
    start = np.clip(start, low, high)
    sampler = emcee.EnsembleSampler(walkers, p, log_prob, vectorize=True)
    # emcee draws from its own RandomState; seed it for a repeatable chain.
    sampler.random_state = np.random.RandomState(int(rng.integers(2 ** 31))).get_state()
    sampler.run_mcmc(start, steps, progress=False)
    chain = sampler.get_chain(discard=steps // 2, flat=True)
    return Posterior(chain=chain, acceptance=float(np.mean(sampler.acceptance_fraction)),
                     walkers=walkers, steps=steps)


def corner_plot(path, names, chain, fit, true=None):
    """Histograms on the diagonal, pairwise scatter below it, in log2 scalings.

    Drawn with matplotlib alone: Debian has no corner-plot package.
    """
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = len(names)
    fig, axes = plt.subplots(p, p, figsize=(1.6 * p + 0.6, 1.6 * p + 0.6), squeeze=False)
    for i in range(p):
        for j in range(p):
            ax = axes[i][j]
            if j > i:
                ax.set_visible(False)
                continue
            if i == j:
                ax.hist(chain[:, i], bins=30, color="C0", histtype="step")
                ax.axvline(fit[i], color="C3", lw=0.8)
                if true is not None:
                    ax.axvline(true[i], color="k", lw=0.8, ls="--")
                ax.set_yticks([])
            else:
                ax.plot(chain[:, j], chain[:, i], ",", color="C0", alpha=0.3)
                ax.plot(fit[j], fit[i], "x", color="C3")
                if true is not None:
                    ax.plot(true[j], true[i], "o", mfc="none", color="k")
            if i == p - 1:
                ax.set_xlabel(f"log2 {names[j]}", fontsize=7)
            else:
                ax.set_xticklabels([])
            if j == 0 and i > 0:
                ax.set_ylabel(f"log2 {names[i]}", fontsize=7)
            elif j > 0:
                ax.set_yticklabels([])
            ax.tick_params(labelsize=6)
    fig.suptitle("posterior of the scalings (x: fit" +
                 (", o and dashed: true)" if true is not None else ")"), fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100, format="png")
    plt.close(fig)
