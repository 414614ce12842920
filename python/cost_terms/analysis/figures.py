"""Figures of a sensitivity study: the regression heat map and the Sobol bar chart."""
import numpy as np


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def heat_map(path, regression, title=None, format=None):
    """Coefficients (terms down, parameters across) on a diverging scale, R² at the right.

    A cell whose confidence interval contains 0 is hatched: its sign is not
    established by the population.
    """
    plt = _pyplot()
    coef = regression.coefficient
    k, p = coef.shape
    if k == 0:
        raise ValueError("no fitted term to draw")
    limit = float(np.nanmax(np.abs(coef))) or 1.0
    fig, ax = plt.subplots(figsize=(1.2 + 0.75 * p + 1.4, 1.4 + 0.24 * k))
    image = ax.imshow(coef, cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto")
    unsure = (regression.ci_low <= 0) & (regression.ci_high >= 0)
    for i, j in np.argwhere(unsure):
        ax.add_patch(plt.Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False, hatch="///",
                                   edgecolor="0.6", lw=0))
    for i in range(k):
        ax.text(p - 0.35, i, f"{regression.r2[i]:.2f}", va="center", ha="left", fontsize=7)
    ax.set_xticks(range(p), regression.parameters)
    ax.set_yticks(range(k), regression.terms, fontsize=7)
    ax.set_xlim(-0.5, p + 0.4)
    ax.text(p - 0.35, -0.9, "R²", fontsize=8, ha="left")
    fig.colorbar(image, ax=ax, label="d log term / d log parameter", shrink=0.8)
    ax.set_title(title or f"log-log regression ({regression.level:.0%} CI; hatched: "
                 "contains 0)", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format=format)
    plt.close(fig)


def sobol_bars(path, study, title=None, format=None):
    """S1 and ST of each input, one panel per output, with their bootstrap intervals."""
    plt = _pyplot()
    S1 = np.atleast_2d(study.S1)
    ST = np.atleast_2d(study.ST)
    S1i = study.S1_interval.reshape(S1.shape + (2,))
    STi = study.ST_interval.reshape(ST.shape + (2,))
    outputs = study.outputs or [""]
    d = S1.shape[1]
    fig, axes = plt.subplots(1, len(outputs), figsize=(0.6 + 2.6 * len(outputs), 3.2),
                             sharey=True, squeeze=False)
    x = np.arange(d)
    for k, ax in enumerate(axes[0]):
        for shift, values, interval, label in ((-0.2, S1[k], S1i[k], "S1 (alone)"),
                                               (0.2, ST[k], STi[k], "ST (total)")):
            ax.bar(x + shift, values, 0.4, label=label,
                   yerr=[values - interval[:, 0], interval[:, 1] - values], capsize=2,
                   error_kw={"lw": 0.8})
        ax.set_xticks(x, study.names, rotation=90, fontsize=8)
        ax.set_title(outputs[k], fontsize=9)
        ax.axhline(0, color="0.5", lw=0.6)
    axes[0][0].set_ylabel("Sobol index")
    axes[0][0].legend(fontsize=7, loc="upper left")
    fig.suptitle(title or f"Sobol indices ({study.estimator}, N = {study.n}, "
                 f"{study.evaluations} sets; {study.level:.0%} bootstrap intervals)",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format=format)
    plt.close(fig)
