"""population.png: the V and Ca traces of the evaluated sets with the
accepted ones highlighted, and histograms of a few terms with the
calibration ranges."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

import cost_terms  # noqa: E402

HISTOGRAM_TERMS = (("V_APD90", "ms"), ("V_peak", "mV"), ("V_dVdt_max", "mV/ms"), ("Ca_peak", "uM"))
REJECTED = "#b8b8b8"
ACCEPTED = {"V": "#1f77b4", "Ca": "#d62728"}


MAX_DRAWN = 400  # traces per group; more only blur into a band and cost time


def _drawn(rows):
    """Indices of at most MAX_DRAWN sets of `rows`, spread evenly over them."""
    idx = np.flatnonzero(rows)
    if idx.size > MAX_DRAWN:
        idx = idx[np.linspace(0, idx.size - 1, MAX_DRAWN).round().astype(int)]
    return idx


def _count(rows):
    n = int(np.count_nonzero(rows))
    return f"{n}, {MAX_DRAWN} drawn" if n > MAX_DRAWN else f"{n}"


def _traces(ax, t, traces, rejected, accepted, control, trace, label, unit):
    for rows, colour, width, alpha in ((rejected, REJECTED, 0.4, 0.35),
                                       (accepted, ACCEPTED[trace], 0.6, 0.5)):
        idx = _drawn(rows)
        if idx.size:
            lines = np.stack([np.broadcast_to(t, (idx.size, t.size)),
                              traces[idx, 0 if trace == "V" else 1]], axis=-1)
            ax.add_collection(LineCollection(lines, colors=colour, linewidths=width, alpha=alpha))
    if control is not None:
        ax.plot(t, control, color="black", lw=1.2, ls="--", label="control")
    ax.autoscale_view()
    ax.set_xlim(t[0], t[-1])
    ax.set_xlabel("t (ms)")
    ax.set_ylabel(f"{label} ({unit})")
    ax.plot([], [], color=REJECTED, label=f"rejected ({_count(rejected)})")
    ax.plot([], [], color=ACCEPTED[trace], label=f"accepted ({_count(accepted)})")
    ax.legend(loc="upper right", fontsize=8)


def draw(path, pop, R, accepted, ranges):
    evaluated = pop.mask != 1
    rejected = evaluated & ~accepted
    fig = plt.figure(figsize=(15, 9), dpi=100)
    grid = fig.add_gridspec(2, len(HISTOGRAM_TERMS), height_ratios=(1.4, 1.0))
    half = len(HISTOGRAM_TERMS) // 2
    for col, (trace, label, unit) in enumerate((("V", "V", "mV"), ("Ca", "[Ca]i", "uM"))):
        ax = fig.add_subplot(grid[0, col * half:(col + 1) * half])
        control = pop.traces[0, col] if evaluated[0] else None
        _traces(ax, pop.t, pop.traces, rejected, accepted, control, trace, label, unit)
        ax.set_title(f"{label}: last paced beat")
    by_term = {r.term: r for r in ranges}
    for col, (name, unit) in enumerate(HISTOGRAM_TERMS):
        ax = fig.add_subplot(grid[1, col])
        values = R[:, cost_terms.TERM_NAMES.index(name)]
        finite = evaluated & np.isfinite(values)
        bins = np.histogram_bin_edges(values[finite], bins=40) if finite.any() else 10
        if name in by_term:
            ax.axvspan(by_term[name].low, by_term[name].high, color="gold", alpha=0.3,
                       zorder=0, label="range")
        ax.hist(values[finite], bins=bins, color=REJECTED, label="evaluated")
        ax.hist(values[finite & accepted], bins=bins, color=ACCEPTED[name.split("_")[0]],
                label="accepted")
        ax.set_xlabel(f"{name} ({unit})")
        ax.legend(fontsize=7)
    fig.suptitle(f"{pop.info.get('model', '')} population: {R.shape[0]} sets, "
                 f"{np.count_nonzero(evaluated)} evaluated, {np.count_nonzero(accepted)} accepted")
    fig.tight_layout()
    fig.savefig(path, format="png")
    plt.close(fig)
