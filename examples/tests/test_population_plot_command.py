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
