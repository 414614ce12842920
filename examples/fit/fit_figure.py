"""The fit at a glance: recovered against true scalings, and the convergence."""
import numpy as np


def plot_fit(path, names, true, recovered, uncertainty, tolerance, best_costs, title):
    """uncertainty: (p,) log2 half-widths drawn as error bars (inf: not drawn),
    for a relative term error of `tolerance`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    x = np.arange(len(names))
    finite = np.isfinite(uncertainty)
    left.scatter(x, true, marker="o", s=70, facecolors="none", edgecolors="k", label="true")
    left.errorbar(x[finite], recovered[finite],
                  yerr=[recovered[finite] * (1 - 2.0 ** -uncertainty[finite]),
                        recovered[finite] * (2.0 ** uncertainty[finite] - 1)],
                  fmt="x", color="C3", capsize=4, label=f"recovered (± {100 * tolerance:g} % term error)")
    left.scatter(x[~finite], recovered[~finite], marker="x", color="C3")
    left.set_yscale("log", base=2)
    ticks = [0.5, 0.71, 1.0, 1.41, 2.0]
    left.set_yticks(ticks, [f"{v:g}" for v in ticks])
    left.set_ylim(0.45, 2.2)
    left.set_xticks(x, names)
    left.set_ylabel("conductance scaling (log scale)")
    left.axhline(1.0, color="0.8", lw=0.8, zorder=0)
    left.legend(loc="best", fontsize=8)
    left.set_title("scalings")

    generations = np.arange(len(best_costs))
    shown = best_costs > 0          # an exact hit costs 0, below any log axis
    right.plot(generations[shown], best_costs[shown], color="C0")
    right.set_yscale("log")
    right.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    right.set_xlabel("generation (0: initial population)")
    right.set_ylabel("best cost so far")
    right.set_title("convergence")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format="png")
    plt.close(fig)


def plot_residuals(path, terms, residuals, title):
    """Each term's residual at the fit in units of its target's spread, with
    the bands of one and two spreads."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    k = len(terms)
    fig, ax = plt.subplots(figsize=(4.8, 1.0 + 0.16 * k))
    y = np.arange(k)
    ax.axvspan(-2, 2, color="0.93", zorder=0)
    ax.axvspan(-1, 1, color="0.85", zorder=0)
    far = np.abs(residuals) > 2
    ax.barh(y, residuals, color=np.where(far, "C3", "C0"), height=0.7)
    ax.set_yticks(y, terms, fontsize=6)
    ax.invert_yaxis()
    limit = max(3.0, float(np.nanmax(np.abs(residuals[np.isfinite(residuals)]), initial=0)))
    ax.set_xlim(-1.05 * limit, 1.05 * limit)
    ax.set_xlabel("(fit - target) / target's spread  (bands: 1 and 2 spreads)")
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format="png")
    plt.close(fig)


def plot_directions(path, names, directions, title):
    """The eigenvectors of the Fisher information as rows, loosest at the
    top, each labelled with the sd of a move along it; a cell's colour is
    the scaling's share in the direction."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    vectors = np.array([v for _, v, _ in directions])
    labels = [f"{100.0 * (2.0 ** sd - 1.0):.3g} %" if np.isfinite(sd) else "unseen"
              for sd, _, _ in directions]
    fig, ax = plt.subplots(figsize=(6.4, 0.9 + 0.45 * len(directions)))
    image = ax.imshow(vectors, cmap="RdBu_r", vmin=-1, vmax=1, aspect="auto")
    for (i, j), value in np.ndenumerate(vectors):
        ax.text(j, i, f"{value:+.2f}", ha="center", va="center", fontsize=8,
                color="white" if abs(value) > 0.6 else "black")
    ax.set_xticks(np.arange(len(names)), names)
    ax.set_yticks(np.arange(len(labels)), labels)
    ax.set_ylabel("sd along the direction")
    fig.colorbar(image, ax=ax, label="component (log2 scalings)")
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110, format="png")
    plt.close(fig)
