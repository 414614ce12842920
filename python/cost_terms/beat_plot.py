"""Drawing a recording's beats: the whole trace with onsets, status and EADs
marked, every beat overlaid, aligned at its onset, with its APD50 and APD90
drawn at their levels, and the calcium transients when there is calcium."""
import math

import numpy as np

from ._internal.measure_rules import amplitude_level

STATUS_COLOURS = {"complete": "#2ca02c", "incomplete": "#ff7f0e", "no_ap": "#d62728",
                  "small_response": "#8c564b"}
# The whole-trace panel draws at most this many points: the minimum and the
# maximum of each bin, so that no spike or upstroke disappears.
ENVELOPE_POINTS = 20000
PRE_ONSET = 0.05    # share of the median cycle shown before each onset
APD_MARKS = {"V_APD50": ("#1f77b4", "--"), "V_APD90": ("#000000", "-")}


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


def upward_crossing(x, v, level):
    """The last upward crossing of `level` before the largest sample of v,
    interpolated linearly (where the library's APD starts); None if none."""
    if v.shape[0] < 2:
        return None
    peak = int(np.argmax(v))
    below = np.flatnonzero(v[:peak + 1] <= level)
    if below.size == 0 or below[-1] == peak:
        return None
    j = int(below[-1])
    return x[j] + (level - v[j]) * (x[j + 1] - x[j]) / (v[j + 1] - v[j])


def _windows(t, frame):
    """(row, segment of t, status) of each beat with an onset, and the shift."""
    onsets = frame["onset"].to_numpy(dtype=np.float64)
    cycles = frame["cycle_length"].to_numpy(dtype=np.float64)
    finite = cycles[np.isfinite(cycles)]
    median = float(np.median(finite)) if finite.size else float(t[-1] - t[0])
    pre = PRE_ONSET * median
    out = []
    for i in np.flatnonzero(~np.isnan(onsets)):
        stop = onsets[i] + (cycles[i] if math.isfinite(cycles[i]) else median) - pre
        out.append((int(i), (t >= onsets[i] - pre) & (t < stop)))
    return out


def _overlay(ax, t, trace, frame, windows, cmap, marks):
    onsets = frame["onset"].to_numpy(dtype=np.float64)
    status = frame["status"].astype(str).to_numpy()
    for k, (i, inside) in enumerate(windows):
        colour = cmap(k / max(1, len(windows) - 1))
        style = "-" if status[i] == "complete" else ":"
        x = t[inside] - onsets[i]
        ax.plot(x, trace[inside], style, color=colour, lw=0.8)
        if not marks or status[i] != "complete":
            continue
        for name, (mark_colour, mark_style) in APD_MARKS.items():
            if name not in frame or not math.isfinite(frame[name].iloc[i]):
                continue
            factor = int(name[len("V_APD"):])
            level = amplitude_level(factor, float(frame["V_peak"].iloc[i]),
                                    float(frame["V_trough"].iloc[i]))
            start = upward_crossing(x, trace[inside], level)
            if start is not None:
                ax.plot([start, start + float(frame[name].iloc[i])], [level, level],
                        mark_style, color=mark_colour, lw=1.0, alpha=0.7)


def plot_beats(t, V, frame, out_path, *, Ca=None, title=None, format=None, size=None, dpi=100):
    """Writes the figure of a recording (t in ms, V in mV, Ca optional) and its beats table."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import MaxNLocator

    rows = 3 if Ca is not None else 2
    fig, axes = plt.subplots(rows, 1, figsize=size or (12, 4 * rows), dpi=dpi,
                             constrained_layout=True)
    whole, overlay = axes[0], axes[1]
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
    whole.legend(loc="lower right", fontsize=8, title="onsets by status")
    whole.set_title(title or "recording")

    cmap = plt.get_cmap("viridis")
    windows = _windows(t, frame)
    _overlay(overlay, t, V, frame, windows, cmap, marks=True)
    overlay.set_xlabel("time from onset (ms)")
    overlay.set_ylabel("V (mV)")
    overlay.set_title(f"{len(windows)} beats aligned at their onsets")
    key = [Line2D([], [], color="0.4", ls="-", label="complete beat"),
           Line2D([], [], color="0.4", ls=":", label="not complete")]
    key += [Line2D([], [], color=c, ls=s, label=f"{name[2:]} at its level")
            for name, (c, s) in APD_MARKS.items()]
    overlay.legend(handles=key, loc="upper right", fontsize=8)
    targets = [overlay]
    if Ca is not None:
        calcium = axes[2]
        _overlay(calcium, t, Ca, frame, windows, cmap, marks=False)
        calcium.set_xlabel("time from onset (ms)")
        calcium.set_ylabel("Ca")
        calcium.set_title("calcium, aligned at the V onsets")
        targets.append(calcium)
    if windows:
        order = plt.cm.ScalarMappable(cmap=cmap, norm=plt.Normalize(0, max(1, len(windows) - 1)))
        bar = fig.colorbar(order, ax=targets, label="beat (in order)", fraction=0.03, pad=0.01)
        bar.ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    fig.savefig(out_path, format=format)
    plt.close(fig)
