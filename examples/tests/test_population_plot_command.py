"""`python3 -m cost_terms plot` and the marks it draws."""
import os
import subprocess
import sys

import numpy as np

# First: it puts the package and the driver on sys.path.
from population_example import (REPO, bits, control_beat, pipeline,  # noqa: F401 (fixtures)
                                png_size, simulator)

import cost_terms  # noqa: E402
from cost_terms import plot  # noqa: E402


def test_plot_command_writes_a_png_of_the_default_size(pipeline, tmp_path):
    out, _ = pipeline
    png = tmp_path / "set0.png"
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    subprocess.run([sys.executable, "-m", "cost_terms", "plot", str(out / "traces.npy"),
                    "--t", str(out / "t.npy"), "--set", "0", "-o", str(png)],
                   check=True, env=env)
    assert png_size(png) == (1200, 800)
    assert png.stat().st_size > 20_000


def test_failed_sets_plot_at_the_requested_size(pipeline, tmp_path):
    out, _ = pipeline
    traces, t, mask = np.load(out / "traces.npy"), np.load(out / "t.npy"), np.load(out / "mask.npy")
    for n in np.flatnonzero(mask == 1):  # all NaN, or a beat that never repolarises
        png = tmp_path / f"set{n}.png"
        plot.plot_parameter_set(traces[n, 0], traces[n, 1], t, png, title="failed",
                                size=(6, 4), dpi=50)
        assert png_size(png) == (300, 200)


def test_marks_reproduce_the_terms_bit_for_bit(control_beat):
    V, Ca, t = control_beat
    lib = cost_terms.load_library()
    for trace in (V, Ca):
        f = plot._Features(lib, trace, t)
        for factor, (_, t_up, t_down) in f.apd.items():
            assert bits(t_down - t_up) == bits(f.term(f"APD{factor}"))
        (t_start_up, _), (t_end_up, _) = f.rise
        assert bits(t_end_up - t_start_up) == bits(f.term("rise_20_80"))
        (t_start_down, _), (t_end_down, _) = f.decay
        assert bits(t_end_down - t_start_down) == bits(f.term("decay_20_80"))
        up = {x: t_x for x, (_, t_x) in f.upstroke.items()}
        for x, y in plot.UP_PAIRS:
            assert bits(up[x] - up[y]) == bits(f.term(f"up_{x}_{y}"))
        th, first, last = f.area
        area = cost_terms.trapz(trace[first:last + 1], t[first:last + 1], -th)
        assert bits(area) == bits(f.term("area_30"))
        assert f.peak_idx == f.term("peak_index")
