"""What a finished fit must say about itself."""
import numpy as np

# A residual whose chance under the targets' spread is below this is "far above" it.
RESIDUAL_P = 1e-3
AT_BOUND = 1e-3            # share of a bound interval that counts as on the bound


def fit_warnings(names, values, bounds, cost, terms, converged=True, reason=""):
    """The warnings a finished fit must print, as sentences.

    names : parameter names; values : their fitted values; bounds : one
    (low, high) pair per parameter, in the units of values; cost : the sum
    of squared distances at the fit (in units of the targets' spread);
    terms : how many distances it sums; converged, reason : the search's verdict.

    A parameter at a bound, a residual far above what the targets' spread
    allows (chi-squared with terms - parameters degrees of freedom, chance
    below RESIDUAL_P), and a search that did not converge each give one.
    """
    from scipy.stats import chi2

    said = []
    if not converged:
        said.append(f"the search did not converge ({reason}); the scalings below are where "
                    "it stopped, not a fit")
    for name, value, (low, high) in zip(names, values, bounds):
        margin = AT_BOUND * (high - low)
        for side, bound in (("lower", low), ("upper", high)):
            if abs(value - bound) <= margin:
                said.append(f"{name} ends at its {side} bound ({bound:g}): the data push it "
                            "further, so it is not determined (or the model does not fit)")
    dof = max(terms - len(names), 1)
    if not np.isfinite(cost) or chi2.sf(cost, dof) < RESIDUAL_P:
        said.append(f"the residual is far above the targets' spread: cost {cost:.4g} over "
                    f"{terms} terms, where a model that fits would give about {dof} "
                    f"± {np.sqrt(2 * dof):.2g}; the model does not reproduce the data, and "
                    "the scalings absorb the difference (their uncertainties do not cover it)")
    return said
