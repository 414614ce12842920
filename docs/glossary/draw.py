"""Figures that explain the measures, one per family, drawn on a real trace.

Every level, window, crossing and span comes from the library's own
functions, as in `plot`, so a figure shows what the terms measured on that
trace.  Regenerate the committed figures with scripts/glossary.

    python3 docs/glossary/draw.py TRACES.npy T.npy OUT_DIR [--set N] [--units V=mV,...]
"""
import argparse
import math
import sys
from pathlib import Path

import numpy as np

from cost_terms import load_library, measures
from cost_terms.cli.data_units import parse_units, units_beside
from cost_terms.plot import UPSTROKE_LEVELS, _SLOT, _fmt, _show_span, axis_label, level, peak_window
from cost_terms.terms import APD_FACTORS, AREA_FACTOR, TRANSITION, UP_PAIRS
from cost_terms.terms import _up as _share  # "80 %" for the level of 20

FAMILIES = ("peak_trough", "apd", "upstroke", "area", "rise_decay")
TRACE_COLOURS = {"V": "#1f77b4", "Ca": "#d62728"}
MARK = "crimson"

class _Trace:
    """One trace with its terms and the library handle that measures it."""

    def __init__(self, lib, name, V, t, units):
        self.lib, self.name, self.V, self.t, self.n = lib, name, V, t, V.shape[0]
        self.terms = measures.trace_terms(V, t, library=lib)
        self.unit = (units or {}).get(name, "")
        self.t_unit = (units or {}).get("t", "")
        self.colour = TRACE_COLOURS[name]

    def term(self, short):
        return self.terms[_SLOT[short]]

    def value(self, short, unit):
        return f"{_fmt(self.term(short))} {unit}".rstrip()

    def draw(self, ax, lw=1.3, **kwargs):
        ax.plot(self.t, self.V, color=self.colour, lw=lw, **kwargs)

    def t_start(self, max_idx, th, default):
        return self.lib.get_t_start(max_idx, self.V, self.t, th, self.n, default)

    def t_end(self, max_idx, th, default):
        return self.lib.get_t_end(max_idx, self.V, self.t, th, self.n, default)


def _zoom_on_upstroke(ax, tr, low_crossing, t_peak, pad=0.6):
    """x and y limits from a little before `low_crossing` to after the peak."""
    width = max(t_peak - low_crossing, abs(tr.t[1] - tr.t[0]))
    lo, hi = low_crossing - pad * width, t_peak + pad * width
    _limits(ax, tr, lo, hi)


def _limits(ax, tr, lo, hi):
    if lo < hi:  # else nothing to zoom on, e.g. a flat trace
        _show_span(ax, tr.t, tr.V, lo, hi)


def _shade_window(ax, tr, idx_T_half, fraction):
    ax.axvspan(tr.t[0], tr.t[max(idx_T_half - 1, 0)], color="0.92", zorder=0,
               label=f"peak window: samples before the one nearest {fraction} of max t")


def _label_axes(ax, tr, xlabel=True):
    ax.set_ylabel(axis_label(tr.name, {tr.name: tr.unit}))
    if xlabel:
        ax.set_xlabel(axis_label("t", {"t": tr.t_unit}))


def _draw_peak_trough(axes, tr):
    """Peak, trough and peak index of the whole trace; the steepest slope."""
    full, zoom = axes
    peak_idx, trough_idx = int(tr.term("peak_index")), tr.lib.argmin(tr.V, tr.n)
    for ax in (full, zoom):
        tr.draw(ax)
    full.plot(tr.t[peak_idx], tr.V[peak_idx], "^", color="black", ms=8,
              label=f"peak = {tr.value('peak', tr.unit)}, first at sample {peak_idx} "
                    f"(peak_index) = {_fmt(tr.t[peak_idx])} {tr.t_unit}")
    full.plot(tr.t[trough_idx], tr.V[trough_idx], "v", color="black", ms=8,
              label=f"trough = {tr.value('trough', tr.unit)}")
    for y in (tr.term("peak"), tr.term("trough")):
        full.axhline(y, color="0.5", lw=0.7, ls=":")
    with np.errstate(all="ignore"):
        slopes = np.diff(tr.V) / np.diff(tr.t)
    steepest = int(np.argmax(np.where(np.isnan(slopes), -np.inf, slopes)))
    pair = slice(steepest, steepest + 2)
    slope_unit = f"{tr.unit}/{tr.t_unit}" if tr.unit and tr.t_unit else ""
    zoom.plot(tr.t[pair], tr.V[pair], "o-", color=MARK, lw=2.5, ms=5,
              label=f"steepest pair of samples: dVdt_max = {tr.value('dVdt_max', slope_unit)}")
    zoom.plot(tr.t[peak_idx], tr.V[peak_idx], "^", color="black", ms=8)
    _zoom_on_upstroke(zoom, tr, tr.t[max(steepest - 3, 0)], tr.t[peak_idx], pad=1.5)
    full.set_title(f"{tr.name}: peak and trough of the whole trace", fontsize=9)
    zoom.set_title("zoom: the largest slope between adjacent samples", fontsize=9)


def _draw_apd(axes, tr):
    """APD10..APD90: upward crossing before the peak to downward crossing after it."""
    full, zoom = axes
    idx, top, max_idx, bottom = peak_window(tr.lib, tr.V, tr.t, four_fifths=False)
    _shade_window(full, tr, idx, "1/2")
    for ax in (full, zoom):
        tr.draw(ax)
    colours = _palette(len(APD_FACTORS))
    lowest_up, first_down = math.inf, -math.inf
    for f, colour in zip(APD_FACTORS, colours):
        th = level(f, top, bottom)
        up, down = tr.t_start(max_idx, th, math.nan), tr.t_end(max_idx, th, math.nan)
        found = [x for x in (up, down) if math.isfinite(x)]
        label = f"APD{f} = {tr.value(f'APD{f}', tr.t_unit)}" if f % 20 == 10 else None
        if len(found) == 2:
            full.hlines(th, up, down, colors=[colour], lw=1.0)
        full.plot(found, [th] * len(found), "o", color=colour, ms=3.5, label=label)
        if math.isfinite(up):
            zoom.plot(up, th, "o", color=colour, ms=4)
            lowest_up = min(lowest_up, up)
        if math.isfinite(down):
            zoom.plot(down, th, "o", color=colour, ms=4)
            if f == APD_FACTORS[0]:
                first_down = down
    full.plot(tr.t[max_idx], top, "^", color="black", ms=7, label="peak in the window")
    full.axhline(bottom, color="0.5", lw=0.7, ls=":", label="trough of the whole trace")
    if math.isfinite(lowest_up):
        _zoom_on_upstroke(zoom, tr, lowest_up, max(tr.t[max_idx], first_down), pad=0.25)
    full.set_title(f"{tr.name}: APD f = time between the crossings of the level at (100 - f) % "
                   "of the amplitude", fontsize=9)
    zoom.set_title("zoom: the upward crossings and the first downward ones\n"
                   "(f = 10 at the top ... 90 at the bottom)", fontsize=9)


def _draw_upstroke(axes, tr):
    """The six upstroke durations between the levels of 20, 40, 60 and 80."""
    levels_ax, bars = axes
    _, top, max_idx, bottom = peak_window(tr.lib, tr.V, tr.t, four_fifths=False)
    crossing = {}
    tr.draw(levels_ax)
    for f in UPSTROKE_LEVELS:
        th = level(f, top, bottom)
        crossing[f] = tr.t_start(max_idx, th, math.nan)
        levels_ax.axhline(th, color="0.6", lw=0.7, ls="--")
        levels_ax.plot(crossing[f], th, "s", color=MARK, ms=5, mfc="white")
        levels_ax.annotate(f"level of {f}: {_share(f)} of the amplitude", (crossing[f], th),
                           textcoords="offset points", xytext=(6, -4), fontsize=7)
    levels_ax.plot(tr.t[max_idx], top, "^", color="black", ms=7)
    found = [x for x in crossing.values() if math.isfinite(x)]
    if found:
        _zoom_on_upstroke(levels_ax, tr, min(found), tr.t[max_idx], pad=0.4)
    for row, (x, y) in enumerate(UP_PAIRS):
        a, b = crossing[y], crossing[x]
        if math.isfinite(a) and math.isfinite(b):
            bars.plot([a, b], [row, row], "-", color=MARK, lw=4, solid_capstyle="butt")
        bars.text(1.02, row, f"up_{x}_{y} = {tr.value(f'up_{x}_{y}', tr.t_unit)}",
                  transform=bars.get_yaxis_transform(), va="center", fontsize=7.5)
    bars.set_ylim(len(UP_PAIRS) - 0.5, -0.5)
    bars.set_yticks(range(len(UP_PAIRS)), [f"{_share(y)} -> {_share(x)}" for x, y in UP_PAIRS],
                    fontsize=7)
    bars.set_xlim(levels_ax.get_xlim())
    levels_ax.set_title(f"{tr.name}: upward crossings of the levels before the peak", fontsize=9)
    bars.set_title("up_x_y: from the crossing of level y to that of level x", fontsize=9)


def _draw_area(axes, tr):
    """The area above the level of 30 between the samples that bound it."""
    full, start, end = axes
    top, bottom = tr.lib.array_max_double(tr.V, tr.n), tr.lib.array_min_double(tr.V, tr.n)
    peak_idx = tr.lib.argmax(tr.V, tr.n)
    th = level(AREA_FACTOR, top, bottom)
    idx1 = tr.lib.get_dt_start(peak_idx, tr.V, tr.t, th, tr.n, math.inf)
    idx2 = tr.lib.get_dt_end(peak_idx, tr.V, tr.t, th, tr.n, math.inf)
    area_unit = f"{tr.unit}·{tr.t_unit}" if tr.unit and tr.t_unit else ""
    for ax in (full, start, end):
        tr.draw(ax)
        ax.axhline(th, color="0.4", lw=0.8, ls="--")
    label = f"area_{AREA_FACTOR} = {tr.value(f'area_{AREA_FACTOR}', area_unit)}"
    if idx1 + 3 <= idx2:
        span = slice(idx1, idx2 - 1)
        for ax in (full, start, end):
            ax.fill_between(tr.t[span], th, tr.V[span], color=tr.colour, alpha=0.25,
                            label=label if ax is full else None)
        inside = [idx1, idx2 - 2]
        outside = [idx1 - 1, idx2 - 1, idx2] if idx1 > 0 else [idx2 - 1, idx2]
        for ax in (start, end):
            ax.plot(tr.t[inside], tr.V[inside], "o", color=MARK, ms=5)
            ax.plot(tr.t[outside], tr.V[outside], "o", color="0.3", ms=4, mfc="white")
        # The zooms are narrow: their marks are explained in the main legend.
        full.plot([], [], "o", color=MARK, ms=5, label="first and last sample of the span")
        full.plot([], [], "o", color="0.3", ms=4, mfc="white", label="samples outside it")
        step = max(abs(tr.t[min(idx1 + 1, tr.n - 1)] - tr.t[idx1]), 1e-12)
        _limits(start, tr, tr.t[max(idx1 - 3, 0)] - step, tr.t[min(idx1 + 4, tr.n - 1)])
        step = abs(tr.t[idx2] - tr.t[idx2 - 1])
        _limits(end, tr, tr.t[idx2 - 5] - step, tr.t[min(idx2 + 2, tr.n - 1)] + step)
        full.set_xlim(tr.t[0], tr.t[idx2] + 0.6 * (tr.t[idx2] - tr.t[0]))
    else:
        full.plot([], [], " ", label=label)
    full.plot([], [], "--", color="0.4", label=f"level at {_share(AREA_FACTOR)} of the amplitude")
    full.set_title(f"{tr.name}: trapezoids of (trace - level) over the samples above the level",
                   fontsize=9)
    start.set_title("span starts at the first\nsample above the level", fontsize=8)
    end.set_title("and ends two samples before\nthe last one above it", fontsize=8)


def _draw_rise_decay(axes, tr):
    """Rise and decay times between the levels of 20 and 80 (window: four fifths)."""
    full, zoom = axes
    idx, top, max_idx, bottom = peak_window(tr.lib, tr.V, tr.t, four_fifths=True)
    low, high = TRANSITION
    th_low, th_high = level(low, top, bottom), level(high, top, bottom)
    t_peak = tr.t[max_idx]
    rise_start = tr.t_start(max_idx, th_high, 0.0)
    rise_end = tr.t_start(max_idx, th_low, t_peak)
    decay_start = tr.t_end(max_idx, th_low, rise_end)
    decay_end = tr.t_end(max_idx, th_high, rise_end)
    _shade_window(full, tr, idx, "4/5")
    for ax in (full, zoom):
        tr.draw(ax)
        for th in (th_low, th_high):
            ax.axhline(th, color="0.6", lw=0.7, ls="--")
    full.annotate("", (decay_end, th_high), (decay_start, th_low),
                  arrowprops=dict(arrowstyle="->", color=MARK, lw=1.4))
    full.plot([decay_start, decay_end], [th_low, th_high], "x", color=MARK, ms=8, mew=2,
              label=f"decay_{low}_{high} = {tr.value(f'decay_{low}_{high}', tr.t_unit)}: "
                    f"first downward crossing of {_share(low)}, then of {_share(high)}")
    full.plot([rise_start, rise_end], [th_high, th_low], "+", color="black", ms=9, mew=2,
              label=f"rise_{low}_{high} = {tr.value(f'rise_{low}_{high}', tr.t_unit)}: "
                    f"upward crossing of {_share(high)}, then of {_share(low)}")
    zoom.plot([rise_start, rise_end], [th_high, th_low], "+", color="black", ms=9, mew=2)
    zoom.plot(decay_start, th_low, "x", color=MARK, ms=9, mew=2)
    notch = _notch_before(tr, decay_start, decay_end, top - bottom)
    zoom.annotate(f"decay starts at the first downward\ncrossing of {_share(low)} after the peak"
                  + ("\n(here the fall into the notch,\nnot the final repolarisation)"
                     if notch else ""),
                  (decay_start, th_low), xytext=(0.97, 0.3), textcoords="axes fraction",
                  ha="right", fontsize=8, color=MARK,
                  arrowprops=dict(arrowstyle="->", color=MARK, lw=0.8))
    lo = min(x for x in (rise_start, t_peak) if math.isfinite(x))
    hi = max(x for x in (decay_start, rise_end, t_peak) if math.isfinite(x))
    _limits(zoom, tr, lo - 0.3 * (hi - lo), hi + (3.0 if notch else 1.0) * (hi - lo))
    full.set_title(f"{tr.name}: levels at {_share(high)} and {_share(low)} of the amplitude",
                   fontsize=9)
    zoom.set_title("zoom: the rise, and where the decay starts", fontsize=9)


def _notch_before(tr, decay_start, decay_end, amplitude):
    """Whether the trace dips and climbs again (a notch before a dome)
    between the two crossings of the decay time."""
    inside = tr.V[(tr.t > decay_start) & (tr.t < decay_end)]
    if inside.size == 0:
        return False
    return bool((inside - np.minimum.accumulate(inside) > 0.01 * amplitude).any())


_DRAW = {"peak_trough": (_draw_peak_trough, (3, 2)), "apd": (_draw_apd, (3, 2)),
         "upstroke": (_draw_upstroke, (3, 2)), "area": (_draw_area, (3, 1, 1)),
         "rise_decay": (_draw_rise_decay, (3, 2))}


def _palette(count):
    from matplotlib import colormaps
    cmap = colormaps["viridis"]
    return [cmap(k / max(count - 1, 1)) for k in range(count)]


def draw_family(family, V, Ca, t, out_path, units=None, dpi=90):
    """Write the PNG of one measure family for one parameter set.

    Parameters
    ----------
    family : {"peak_trough", "apd", "upstroke", "area", "rise_decay"}
    V, Ca, t : array_like, shape (L,)
        One parameter set's traces and their time axis.
    out_path : str or path
    units : dict, optional
        Units of "V", "Ca" and "t" for labels and values.
    dpi : int
        The figure is 11 x 7 inches.

    Returns
    -------
    None
        The PNG is written to `out_path`.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    draw, widths = _DRAW[family]
    lib = load_library()
    t = np.ascontiguousarray(t, dtype=np.float64)
    fig = Figure(figsize=(11, 7), dpi=dpi)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(2, len(widths), width_ratios=widths)
    for row, (name, trace) in enumerate((("V", V), ("Ca", Ca))):
        tr = _Trace(lib, name, np.ascontiguousarray(trace, dtype=np.float64), t, units)
        axes = [fig.add_subplot(grid[row, col]) for col in range(len(widths))]
        draw(axes, tr)
        for k, ax in enumerate(axes):
            _label_axes(ax, tr) if k == 0 else ax.set_xlabel(axis_label("t", units))
        for ax, where in zip(axes, ("upper right", "upper left")):
            if ax.get_legend_handles_labels()[0]:
                ax.legend(loc=where, fontsize=7)
    fig.tight_layout()
    fig.savefig(out_path, format="png", dpi=dpi)


def main(argv=None):
    """Draw the five figures of one parameter set; the command line above."""
    parser = argparse.ArgumentParser(prog="docs/glossary/draw.py",
                                     description="Draw one figure per measure family.")
    parser.add_argument("traces", help="(N, 2, L) .npy trace block")
    parser.add_argument("t", help="(L,) .npy time axis")
    parser.add_argument("out_dir", help="folder for the PNGs (created)")
    parser.add_argument("--set", dest="index", type=int, default=0, help="parameter set (0)")
    parser.add_argument("--units", type=parse_units, default=None,
                        help="V=mV,Ca=uM,t=ms (default: a simulation.json beside TRACES)")
    args = parser.parse_args(argv)
    traces, t = np.load(args.traces), np.load(args.t)
    units = args.units if args.units is not None else units_beside(args.traces)
    out = Path(args.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for family in FAMILIES:
        draw_family(family, traces[args.index, 0], traces[args.index, 1], t,
                    out / f"{family}.png", units=units)
        print(out / f"{family}.png", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
