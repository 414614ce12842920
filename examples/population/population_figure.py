"""population.png: the V and Ca traces with the accepted sets highlighted
(when the traces are at hand), histograms of a few terms with the
calibration ranges, the sets by outcome, and the accepted conductance
scalings, the control cell marked."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.ticker import MaxNLocator, NullFormatter  # noqa: E402

import cost_terms  # noqa: E402

from examples.population import simulation  # noqa: E402

HISTOGRAM_TERMS = (("V_APD90", "ms"), ("V_peak", "mV"), ("V_dVdt_max", "mV/ms"),
                   ("Ca_peak", "µM"))
REJECTED = "#b8b8b8"
ACCEPTED = {"V": "#1f77b4", "Ca": "#d62728"}
ACCEPTED_SCALINGS = "#2ca02c"
OUTCOME_COLOURS = ("#2ca02c", "#ff7f0e", "#9467bd", "#d62728")
COLUMNS = 6
WIDTH, ROW_HEIGHT = 15, 4  # inches at 100 dpi

# Traces per group, evenly spread over the group's sets in set order: more
# only blur into the same band, and each costs drawing time.
MAX_DRAWN = 200
# Fixed margins (fractions of the figure) instead of tight_layout, which
# measured every tick label again and took 2.2 s of a 5 s figure.
MARGINS = dict(left=0.045, right=0.99, bottom=0.06, top=0.94, wspace=0.45, hspace=0.42)


def _drawn(rows):
    """Indices of at most MAX_DRAWN sets of `rows`, spread evenly over them."""
    idx = np.flatnonzero(rows)
    if idx.size > MAX_DRAWN:
        idx = idx[np.linspace(0, idx.size - 1, MAX_DRAWN).round().astype(int)]
    return idx


def _count(rows):
    n = int(np.count_nonzero(rows))
    return f"{n}, {MAX_DRAWN} drawn" if n > MAX_DRAWN else f"{n}"


def _rows(traces, idx, k):
    """traces[idx, k] from an array in memory, a memory map or a zarr array."""
    if hasattr(traces, "oindex"):
        return np.asarray(traces.oindex[idx, k])
    return np.asarray(traces[idx, k])


def _traces(ax, t, traces, rejected, accepted, control, trace, label, unit):
    k = 0 if trace == "V" else 1
    for rows, colour, width, alpha in ((rejected, REJECTED, 0.4, 0.35),
                                       (accepted, ACCEPTED[trace], 0.6, 0.5)):
        idx = _drawn(rows)
        if idx.size:
            lines = np.stack([np.broadcast_to(t, (idx.size, t.size)), _rows(traces, idx, k)],
                             axis=-1)
            # Unsmoothed: at these widths antialiasing only costs time.
            ax.add_collection(LineCollection(lines, colors=colour, linewidths=width, alpha=alpha,
                                             antialiaseds=False))
    if control:
        ax.plot(t, _rows(traces, np.array([0]), k)[0], color="black", lw=1.2, ls="--",
                label="control")
    ax.autoscale_view()
    ax.set_xlim(t[0], t[-1])
    ax.set_xlabel("t (ms)")
    ax.set_ylabel(f"{label} ({unit})")
    ax.plot([], [], color=REJECTED, label=f"rejected ({_count(rejected)})")
    ax.plot([], [], color=ACCEPTED[trace], label=f"accepted ({_count(accepted)})")
    ax.legend(loc="upper right", fontsize=8)
    ax.set_title(f"{label}: last paced beat")


def _stairs(ax, values, bins, colour, label):
    """A filled histogram as one patch (ax.hist makes one per bin); its counts."""
    counts, edges = np.histogram(values, bins=bins)
    ax.stairs(counts, edges, fill=True, color=colour, label=label)
    return counts


def _term_histogram(ax, R, evaluated, accepted, name, unit, by_term):
    values = R[:, cost_terms.TERM_NAMES.index(name)]
    finite = evaluated & np.isfinite(values)
    bins = np.histogram_bin_edges(values[finite], bins=40) if finite.any() else 10
    if name in by_term:
        ax.axvspan(by_term[name].low, by_term[name].high, color="gold", alpha=0.3,
                   zorder=0, label="range")
    _stairs(ax, values[finite], bins, REJECTED, "evaluated")
    _stairs(ax, values[finite & accepted], bins, ACCEPTED[name.split("_")[0]], "accepted")
    if evaluated[0] and np.isfinite(values[0]):
        ax.axvline(values[0], color="black", ls="--", lw=1, label="control")
    ax.set_xlabel(f"{name} ({unit})")
    ax.set_ylabel("sets")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.legend(fontsize=7)


def _outcomes(ax, outcome):
    counts = simulation.outcome_counts(outcome)
    names = list(counts)
    bars = ax.bar(range(len(names)), [counts[n] for n in names], color=OUTCOME_COLOURS)
    ax.bar_label(bars, fontsize=8)
    ax.set_xticks(range(len(names)),
                  [simulation.outcome_label(n).replace(" ", "\n") for n in names], fontsize=8)
    ax.set_ylabel("sets")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_title("simulation outcome (judged beats)", fontsize=10)


def _scaling_histogram(ax, values, accepted, name, drawn_range):
    """The accepted sets' scalings, binned over the range they were drawn from
    in log space like the draw, so that a flat histogram means no preference."""
    low, high = drawn_range or (values.min(), values.max())
    low, high = min(low, 1.0), max(high, 1.0)
    if low == high:
        low, high = low / 1.1, high * 1.1
    bins = np.geomspace(low, high, 25)
    counts = _stairs(ax, values[accepted], bins, ACCEPTED_SCALINGS,
                     f"accepted ({np.count_nonzero(accepted)})")
    ax.set_ylim(0, 1.3 * max(counts.max(), 1))  # room for the legend
    ax.axvline(1.0, color="black", ls="--", lw=1, label="control")
    ax.set_xscale("log")
    ax.set_xlim(low, high)
    ticks = sorted({low, 1.0, high})
    ax.set_xticks(ticks, [f"{x:.3g}" for x in ticks])
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel(f"{name} scaling")
    ax.set_ylabel("accepted sets")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.legend(fontsize=7, loc="upper right")


def figure_size(with_traces):
    return WIDTH * 100, (3 if with_traces else 2) * ROW_HEIGHT * 100


def draw(path, pop, R, accepted, ranges):
    evaluated = pop.mask != 1
    rejected = evaluated & ~accepted
    with_traces = pop.traces is not None
    rows = 3 if with_traces else 2
    fig = plt.figure(figsize=(WIDTH, rows * ROW_HEIGHT), dpi=100)
    # A model with more scalings than columns (ORd's nine) widens the last row's grid.
    grid = fig.add_gridspec(rows, max(COLUMNS, len(pop.param_names)))
    row = 0
    if with_traces:
        for col, (trace, label, unit) in enumerate((("V", "V", "mV"), ("Ca", "[Ca]i", "µM"))):
            ax = fig.add_subplot(grid[0, col * 3:(col + 1) * 3])
            _traces(ax, pop.t, pop.traces, rejected, accepted, bool(evaluated[0]), trace,
                    label, unit)
        row = 1
    by_term = {r.term: r for r in ranges}
    for col, (name, unit) in enumerate(HISTOGRAM_TERMS):
        _term_histogram(fig.add_subplot(grid[row, col]), R, evaluated, accepted, name, unit,
                        by_term)
    _outcomes(fig.add_subplot(grid[row, len(HISTOGRAM_TERMS):]), pop.outcome)
    drawn_ranges = pop.info.get("param_ranges", {})
    for col, name in enumerate(pop.param_names):
        _scaling_histogram(fig.add_subplot(grid[row + 1, col]), pop.params[:, col], accepted,
                           name, drawn_ranges.get(name))
    fig.suptitle(f"{pop.info.get('model', '')} population: {R.shape[0]} sets, "
                 f"{np.count_nonzero(evaluated)} evaluated, {np.count_nonzero(accepted)} accepted")
    fig.subplots_adjust(**MARGINS)
    fig.savefig(path, format="png")
    plt.close(fig)
