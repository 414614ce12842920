"""Drawing a recording's beats: the whole trace with onsets, status and EADs
marked, and every beat overlaid, aligned at its onset."""
import math

import numpy as np


STATUS_COLOURS = {"complete": "#2ca02c", "incomplete": "#ff7f0e", "no_ap": "#d62728"}
# The whole-trace panel draws at most this many points: the minimum and the
# maximum of each bin, so that no spike or upstroke disappears.
ENVELOPE_POINTS = 20000
PRE_ONSET = 0.05    # share of the median cycle shown before each onset


def envelope(t, V, points=ENVELOPE_POINTS):
    """(t, V) reduced to the minimum and maximum of each of points/2 bins."""
    n = t.shape[0]
    if n <= points:
        return t, V
    bins = points // 2
    edges = np.linspace(0, n, bins + 1).astype(np.intp)
    lo = np.minimum.reduceat(V, edges[:-1])
    hi = np.maximum.reduceat(V, edges[:-1])
    tt = np.repeat(t[edges[:-1]], 2)
    vv = np.empty(2 * bins)
    vv[0::2], vv[1::2] = lo, hi
    return tt, vv


def plot_beats(t, V, frame, out_path, *, title=None, format=None, size=(12, 8), dpi=100):
    """Writes the figure of a recording (t in ms, V in mV) and its beats table."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (whole, overlay) = plt.subplots(2, 1, figsize=size, dpi=dpi)
    et, ev = envelope(t, V)
    whole.plot(et, ev, color="0.3", lw=0.6)
    onsets = frame["onset"].to_numpy(dtype=np.float64)
    status = frame["status"].astype(str).to_numpy()
    eads = frame["eads"].to_numpy(dtype=np.float64)
    top = float(np.max(V))
    for kind, colour in STATUS_COLOURS.items():
        chosen = status == kind
        if kind == "no_ap":
            continue  # no onset to mark on the trace; the legend counts them
        if chosen.any():
            whole.plot(onsets[chosen], np.interp(onsets[chosen], t, V), "v", color=colour,
                       label=f"{kind} ({int(chosen.sum())})", ms=6)
    with_ead = np.nan_to_num(eads) > 0
    for x, n in zip(onsets[with_ead], eads[with_ead]):
        whole.annotate(f"{int(n)} EAD", (x, top), textcoords="offset points", xytext=(0, 4),
                       ha="left", fontsize=8, color="#9467bd")
    no_ap = int((status == "no_ap").sum())
    if no_ap:
        whole.plot([], [], "v", color=STATUS_COLOURS["no_ap"], label=f"no_ap ({no_ap})")
    whole.set_xlabel("time (ms)")
    whole.set_ylabel("V (mV)")
    whole.legend(loc="lower right", fontsize=8)
    whole.set_title(title or "recording")

    cycles = frame["cycle_length"].to_numpy(dtype=np.float64)
    finite = cycles[np.isfinite(cycles)]
    median = float(np.median(finite)) if finite.size else float(t[-1] - t[0])
    pre = PRE_ONSET * median
    cmap = plt.get_cmap("viridis")
    shown = np.flatnonzero(~np.isnan(onsets))
    for k, i in enumerate(shown):
        stop = onsets[i] + (cycles[i] if math.isfinite(cycles[i]) else median) - pre
        inside = (t >= onsets[i] - pre) & (t < stop)
        colour = cmap(k / max(1, len(shown) - 1))
        style = "-" if status[i] == "complete" else ":"
        overlay.plot(t[inside] - onsets[i], V[inside], style, color=colour, lw=0.8)
    overlay.set_xlabel("time from onset (ms)")
    overlay.set_ylabel("V (mV)")
    overlay.set_title(f"{len(shown)} beats aligned at their onsets (dotted: not complete; "
                      "colour: beat order)")
    fig.tight_layout()
    fig.savefig(out_path, format=format)
    plt.close(fig)
