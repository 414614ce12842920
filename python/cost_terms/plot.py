"""Drawing one parameter set with the features behind its cost terms.

Every level, crossing and span is found by the library's own functions
(peak window, extrema, crossing searches), so the marks show exactly what
the terms measured; the legend quotes the terms from cost_terms_trace.
"""
import math
from pathlib import Path

import numpy as np

from . import measures
from ._internal import checks, measure_rules
from ._internal.lib import load_library
from .terms import AREA_FACTOR, TERM_NAMES, TERMS_PER_TRACE, TRANSITION, UP_PAIRS

APD_SHOWN = (30, 50, 90)
UPSTROKE_LEVELS = tuple(sorted({f for pair in UP_PAIRS for f in pair}))

# Slot of each per-trace term: "V_APD90" -> "APD90" -> 16.
_SLOT = {name.split("_", 1)[1]: slot for slot, name in enumerate(TERM_NAMES[:TERMS_PER_TRACE])}

_APD_COLOURS = {30: "#2ca02c", 50: "#ff7f0e", 90: "#9467bd"}

# Output suffix (any case) -> the format matplotlib is asked to write.
FIGURE_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg"}
# Beyond this magnitude an axis' margins and ticks overflow to inf.
DRAWABLE_LIMIT = 1e300


def figure_format(path):
    """The figure format that the suffix of `path` names.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    str
        'png', 'pdf' or 'svg'.

    Raises
    ------
    ValueError
        For any other suffix, or none.
    """
    suffix = Path(path).suffix
    try:
        return FIGURE_FORMATS[suffix.lower()]
    except KeyError:
        named = f"suffix {suffix!r}" if suffix else "no suffix"
        raise ValueError(f"{path}: {named}; a figure is written as "
                         f"{', '.join(FIGURE_FORMATS)} (any case)") from None


def _drawable(x, name):
    """Refuses values that matplotlib's axis limits and ticks would overflow on."""
    finite = np.abs(x[np.isfinite(x)])
    if finite.size and finite.max() > DRAWABLE_LIMIT:
        i = int(np.flatnonzero(np.abs(x) == finite.max())[0])
        raise ValueError(f"{name}: sample {i} is {x[i]!r}; values beyond "
                         f"±{DRAWABLE_LIMIT:g} cannot be drawn")


def level(factor, top, bottom):
    """The amplitude level of percentage `factor`, in the library's order of operations.

    Returns
    -------
    float
        (1 - factor/100) * (top - bottom) + bottom, rounded step by step
        (the library's rule, written from src/measure_rules.h).
    """
    return measure_rules.amplitude_level(factor, top, bottom)


def peak_window(lib, V, t, four_fifths):
    """(idx_T_half, V_max, max_idx, V_min) as the duration measures find them:
    the peak among the samples before idx_T_half, the one nearest to a
    fraction (one half, or four fifths) of max(t); the trough over the
    whole trace."""
    n = V.shape[0]
    t_max = lib.array_max_double(t, n)
    t_half = (measure_rules.four_fifths_window_end(t_max) if four_fifths
              else measure_rules.half_window_end(t_max))
    distance = np.empty(n)
    lib.sub_abs(distance, t, t_half, n)
    idx = lib.argmin(distance, n)
    return idx, lib.array_max_double(V, idx), lib.argmax(V, idx), lib.array_min_double(V, n)


class _Features:
    """The marks of one trace, all from the library."""

    def __init__(self, lib, V, t):
        n = V.shape[0]
        self.terms = measures.trace_terms(V, t, library=lib, check_time=False)
        self.peak_idx = lib.argmax(V, n)
        self.trough_idx = lib.argmin(V, n)

        _, top, max_idx, bottom = peak_window(lib, V, t, four_fifths=False)
        self.apd = {}
        for f in APD_SHOWN:
            th = level(f, top, bottom)
            self.apd[f] = (th, lib.get_t_start(max_idx, V, t, th, n, 0.0),
                           lib.get_t_end(max_idx, V, t, th, n, math.inf))
        # NaN where a level has no upward crossing: nothing to mark.
        self.upstroke = {}
        for f in UPSTROKE_LEVELS:
            th = level(f, top, bottom)
            self.upstroke[f] = (th, lib.get_t_start(max_idx, V, t, th, n, math.nan))

        # The area takes the extrema of the whole trace, no window.
        th = level(AREA_FACTOR, lib.array_max_double(V, n), lib.array_min_double(V, n))
        idx1 = lib.get_dt_start(self.peak_idx, V, t, th, n, math.inf)
        idx2 = lib.get_dt_end(self.peak_idx, V, t, th, n, math.inf)
        self.area = (th, idx1, idx2 - 2) if idx1 + 3 <= idx2 else None

        _, top, max_idx, bottom = peak_window(lib, V, t, four_fifths=True)
        low, high = TRANSITION
        th_low, th_high = level(low, top, bottom), level(high, top, bottom)
        t_start_up = lib.get_t_start(max_idx, V, t, th_high, n, 0.0)
        t_end_up = lib.get_t_start(max_idx, V, t, th_low, n, t[max_idx])
        self.rise = ((t_start_up, th_high), (t_end_up, th_low))
        self.decay = ((lib.get_t_end(max_idx, V, t, th_low, n, t_end_up), th_low),
                      (lib.get_t_end(max_idx, V, t, th_high, n, t_end_up), th_high))

    def term(self, name):
        return self.terms[_SLOT[name]]


def _fmt(x):
    return f"{x:.4g}" if math.isfinite(x) else str(x)


def axis_label(quantity, units):
    """ "V (mV)" when the unit is known, "V" otherwise."""
    unit = (units or {}).get(quantity)
    return f"{quantity} ({unit})" if unit else quantity


def _draw_trace(ax, zoom, V, t, feat, name, colour, ylabel):
    for a in (ax, zoom):
        a.plot(t, V, color=colour, lw=1.3, label=name if a is ax else None)
    ax.plot(t[feat.peak_idx], V[feat.peak_idx], "^", color="black", ms=7,
            label=f"peak {_fmt(feat.term('peak'))} at sample {feat.peak_idx}")
    ax.plot(t[feat.trough_idx], V[feat.trough_idx], "v", color="black", ms=7,
            label=f"trough {_fmt(feat.term('trough'))}")

    for f, (th, t_up, t_down) in feat.apd.items():
        value = feat.term(f"APD{f}")
        c = _APD_COLOURS[f]
        ends = [x for x in (t_up, t_down) if math.isfinite(x)]
        if len(ends) == 2:
            ax.hlines(th, t_up, t_down, colors=c, lw=1.0, linestyles="--")
        ax.plot(ends, [th] * len(ends), "o", color=c, ms=5, label=f"APD{f} = {_fmt(value)}")
        zoom.axhline(th, color=c, lw=0.8, ls="--")
        if math.isfinite(t_up):
            zoom.plot(t_up, th, "o", color=c, ms=5)

    if feat.area is not None:
        th, first, last = feat.area
        span = slice(first, last + 1)
        ax.fill_between(t[span], th, V[span], color=colour, alpha=0.18,
                        label=f"area_{AREA_FACTOR} = {_fmt(feat.term('area_30'))} "
                              f"(samples {first}..{last})")
        ax.axhline(th, color=colour, lw=0.6, ls=":")
    else:
        ax.plot([], [], " ", label=f"area_{AREA_FACTOR} = {_fmt(feat.term('area_30'))}")

    ups = [f"{x}-{y}: {_fmt(feat.term(f'up_{x}_{y}'))}" for x, y in UP_PAIRS]
    for f, (th, t_up) in feat.upstroke.items():
        zoom.plot(t_up, th, "s", color="0.25", ms=4, mfc="white")
        zoom.annotate(f"{f}%", (t_up, th), textcoords="offset points", xytext=(5, -3), fontsize=7)
    zoom.plot([], [], "s", color="0.25", mfc="white", ms=4, label="upstroke levels")
    zoom.text(0.98, 0.02, "upstroke durations\n" + "\n".join(ups), transform=zoom.transAxes,
              fontsize=6.5, ha="right", va="bottom", family="monospace")

    for points, label in ((feat.rise, "rise"), (feat.decay, "decay")):
        (ta, va), (tb, vb) = points
        if math.isfinite(ta) and math.isfinite(tb):
            for a in (ax, zoom) if label == "rise" else (ax,):
                a.annotate("", (tb, vb), (ta, va),
                           arrowprops=dict(arrowstyle="->", color="crimson", lw=1.2))
        ax.plot([ta, tb], [va, vb], "x", color="crimson", ms=6,
                label=f"{label} 20-80 = {_fmt(feat.term(f'{label}_20_80'))}")

    ax.set_ylabel(ylabel)
    span = t[-1] - t[0]
    if math.isfinite(span) and span > 0:  # a margin keeps marks at the ends visible
        ax.set_xlim(t[0] - 0.015 * span, t[-1] + 0.015 * span)
    if not np.isfinite(V).any():
        ax.text(0.5, 0.5, f"{name} has no finite sample", transform=ax.transAxes,
                ha="center", va="center")
    ax.legend(loc="upper right", fontsize=7, ncol=2)
    zoom.set_title(f"{name}: upstroke (steepest slope {_fmt(feat.term('dVdt_max'))})", fontsize=8)
    zoom.legend(loc="upper left", fontsize=7)
    _zoom_limits(zoom, t, V, feat)


def _zoom_limits(zoom, t, V, feat):
    """From a little before the lowest upstroke crossing to a little after the peak."""
    crossings = [x for _, x in feat.upstroke.values() if math.isfinite(x)]
    t_peak = t[feat.peak_idx]
    if not crossings or not math.isfinite(t_peak):
        return
    start = min(crossings)
    width = max(t_peak - start, abs(t[1] - t[0]))
    _show_span(zoom, t, V, start - 0.5 * width, t_peak + 0.5 * width)


def _show_span(ax, t, V, lo, hi):
    """x from lo to hi, y around the finite samples in between."""
    ax.set_xlim(lo, hi)
    inside = (t >= lo) & (t <= hi) & np.isfinite(V)
    if inside.any():
        v_lo, v_hi = V[inside].min(), V[inside].max()
        pad = 0.08 * (v_hi - v_lo if v_hi > v_lo else 1.0)
        ax.set_ylim(v_lo - pad, v_hi + pad)


def plot_parameter_set(V, Ca, t, out_path, title=None, size=(12, 8), dpi=100, *,
                       format=None, check_time=True, t0=None, units=None):
    """Draw one parameter set with what each of its cost terms measured.

    Parameters
    ----------
    V, Ca, t : array_like, shape (L,)
        The two traces and their time axis, L >= 2.
    out_path : str or path
        The figure to write, of size[0]*dpi x size[1]*dpi pixels.
    title : str, optional
    size : (float, float)
        Figure size in inches.
    dpi : int
    format : {'png', 'pdf', 'svg'}, optional
        By default the one out_path's suffix names (another suffix is
        refused).
    check_time, t0 :
        As for `evaluate`.
    units : dict, optional
        Units of "V", "Ca" and "t" for the axis labels, e.g.
        ``{"V": "mV", "Ca": "uM", "t": "ms"}``; unlabelled when absent.

    Notes
    -----
    V and Ca are drawn against t, each beside a zoom on its upstroke, with
    the peak and trough, the APD30/50/90 levels and their crossings, the
    upstroke levels, the area span and the rise and decay times marked.
    A crossing that does not exist is not drawn; the legend still quotes
    the term's value (inf, 0 or the default the measure fell back on).
    """
    # An Agg canvas of its own: the caller's pyplot backend stays as it is.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    V = np.ascontiguousarray(V, dtype=np.float64)
    Ca = np.ascontiguousarray(Ca, dtype=np.float64)
    if format is None:
        format = figure_format(out_path)
    elif format not in FIGURE_FORMATS.values():
        raise ValueError(f"format: expected one of {sorted(FIGURE_FORMATS.values())}, "
                         f"got {format!r}")
    t = checks.time_axis(t, None, "t", t0=t0, check=check_time, stacklevel=2)
    if not (V.ndim == Ca.ndim == t.ndim == 1) or not (V.shape == Ca.shape == t.shape) or t.size < 2:
        raise ValueError(f"V, Ca and t must be 1-D of one length of at least 2; got "
                         f"{V.shape}, {Ca.shape}, {t.shape}")

    for x, name in ((V, "V"), (Ca, "Ca"), (t, "t")):
        _drawable(x, name)
    lib = load_library()
    fig = Figure(figsize=size, dpi=dpi)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(2, 2, width_ratios=(3, 1))
    top = fig.add_subplot(grid[0, 0])
    bottom = fig.add_subplot(grid[1, 0], sharex=top)
    for row, (ax, trace, name, colour) in enumerate(((top, V, "V", "#1f77b4"),
                                                     (bottom, Ca, "Ca", "#d62728"))):
        zoom = fig.add_subplot(grid[row, 1])
        _draw_trace(ax, zoom, trace, t, _Features(lib, trace, t), name, colour,
                    axis_label(name, units))
        zoom.set_xlabel(axis_label("t", units))
    bottom.set_xlabel(axis_label("t", units))
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(out_path, format=format, dpi=dpi)
