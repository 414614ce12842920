"""plot-beats: calcium drawn when there is some, APD marks at their levels,
a key for the colours, and a beats table of another recording refused."""
import json

import numpy as np
import pytest

from beat_recordings import calcium, recording
from helpers import run
from test_beats_cli import write_csv

pytest.importorskip("matplotlib")


@pytest.fixture
def cell(tmp_path):
    stimuli = [0, 1000, 2000]
    t, V = recording(3000, [(s, 250) for s in stimuli])
    Ca = calcium(t, stimuli)
    path = tmp_path / "cell.csv"
    with open(path, "w") as f:
        f.write("Time(ms),V(mV),Cai\n")
        for row in zip(t.tolist(), V.tolist(), Ca.tolist()):
            f.write(",".join(map(repr, row)) + "\n")
    return path, t, V, Ca


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_calcium_gets_its_own_panel(capsys, tmp_path, cell):
    """The calcium column is found by its name (Cai) or named; without one, no panel."""
    path, t, V, _ = cell
    v_path = write_csv(tmp_path / "v.csv", t, V)
    for rec, name, extra in ((v_path, "v.png", []), (path, "ca.png", ["--ca-column", "Cai"]),
                             (path, "found.png", [])):
        assert run(capsys, "beats", rec, "--cycle-length", "1000",
                   "-o", tmp_path / f"{rec.stem}.beats.csv")[0] == 0
        code, _, err = run(capsys, "plot-beats", rec, *extra, "--beats",
                           tmp_path / f"{rec.stem}.beats.csv", "-o", tmp_path / name)
        assert code == 0, err
    assert png_size(tmp_path / "found.png") == png_size(tmp_path / "ca.png")
    v_only, with_ca = png_size(tmp_path / "v.png"), png_size(tmp_path / "ca.png")
    assert v_only[0] == with_ca[0] and with_ca[1] == v_only[1] * 3 // 2


def test_apd_marks_lie_at_the_levels_and_span_the_apd(cell):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from cost_terms import beat_plot, beats
    from cost_terms._internal.measure_rules import amplitude_level
    _, t, V, _ = cell
    frame = beats.terms(V, t, cycle_length=1000)
    fig, ax = plt.subplots()
    windows = beat_plot._windows(t, frame)
    beat_plot._overlay(ax, t, V, frame, windows, plt.get_cmap("viridis"), marks=True)
    flat = [line for line in ax.lines if len(line.get_ydata()) == 2]
    assert len(flat) == 2 * len(frame)  # APD50 and APD90 of each complete beat
    for k in range(len(frame)):
        for name, line in zip(beat_plot.APD_MARKS, flat[2 * k:2 * k + 2]):
            level = amplitude_level(int(name[5:]), frame["V_peak"][k], frame["V_trough"][k])
            x, y = line.get_xdata(), line.get_ydata()
            assert y[0] == y[1] == level
            assert x[1] - x[0] == pytest.approx(frame[name][k], rel=1e-12)
            # It starts on the upstroke, where the recording crosses the level.
            onset = frame["onset"][k]
            assert -2.0 < x[0] < 1.0
            assert np.interp(onset + x[0], t, V) == pytest.approx(level, abs=1e-9)
    plt.close(fig)


@pytest.mark.parametrize("change, fragment", [
    (lambda t, V: (t[:-800], V[:-800]), r"samples 24000\), not of .*other.csv \(samples 23200\)"),
    (lambda t, V: (t + 0.5, V), r"first_time 0.0\), not of .*other.csv \(first_time 0.5\)"),
])
def test_a_table_of_another_recording_is_refused(capsys, tmp_path, cell, change, fragment):
    path, t, V, _ = cell
    assert run(capsys, "beats", path, "-o", tmp_path / "b.csv")[0] == 0
    other = write_csv(tmp_path / "other.csv", *change(t, V))
    code, _, err = run(capsys, "plot-beats", other, "--beats", tmp_path / "b.csv",
                       "-o", tmp_path / "p.png")
    assert code == 2 and err.count("\n") == 1, err
    assert "b.csv: the beats of" in err and "cell.csv" in err, err
    import re
    assert re.search(fragment, err), err
    assert not (tmp_path / "p.png").exists()


def test_a_copy_of_the_recording_and_a_table_without_metadata(capsys, tmp_path, cell):
    path, _, _, _ = cell
    assert run(capsys, "beats", path, "-o", tmp_path / "b.csv")[0] == 0
    copy = tmp_path / "copy.csv"
    copy.write_bytes(path.read_bytes())
    code, _, err = run(capsys, "plot-beats", copy, "--beats", tmp_path / "b.csv",
                       "-o", tmp_path / "p.png")
    assert code == 0 and err == "", err
    (tmp_path / "b.json").unlink()
    code, _, err = run(capsys, "plot-beats", copy, "--beats", tmp_path / "b.csv",
                       "-o", tmp_path / "q.png")
    assert code == 0 and "warning: no b.json beside b.csv" in err, err


def test_metadata_that_is_not_json_is_refused(capsys, tmp_path, cell):
    path = cell[0]
    assert run(capsys, "beats", path, "-o", tmp_path / "b.csv")[0] == 0
    (tmp_path / "b.json").write_text("[1, 2")
    code, _, err = run(capsys, "plot-beats", path, "--beats", tmp_path / "b.csv",
                       "-o", tmp_path / "p.png")
    assert code == 2 and "b.json: not the JSON" in err and err.count("\n") == 1, err
    json.loads("[1]")
