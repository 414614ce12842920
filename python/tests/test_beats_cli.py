"""cost-terms beats, targets, select --ranges and plot-beats, end to end."""
import json
import re
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import cost_terms
from beat_recordings import DT, action_potential, recording
from conftest import bits
from cost_terms import beats, calibration
from helpers import run


def write_csv(path, t, V, header="Time(ms),V(mV)"):
    with open(path, "w") as f:
        f.write(header + "\n")
        for a, b in zip(t.tolist(), V.tolist()):
            f.write(f"{a!r},{b!r}\n")
    return path


@pytest.fixture
def experiment(tmp_path):
    """Five paced beats whose APD varies from beat to beat, V only."""
    apds = [240, 250, 260, 255, 245]
    t, V = recording(5000, [(1000 * k, a) for k, a in enumerate(apds)])
    return write_csv(tmp_path / "cell.csv", t, V), t, V


def test_beats_targets_select(capsys, tmp_path, experiment, lib):
    path, t, V = experiment
    code, out, err = run(capsys, "beats", path, "--cycle-length", "1000",
                         "-o", tmp_path / "beats.csv")
    assert code == 0, err
    assert "5 beats (5 complete, 0 incomplete, 0 no_ap)" in out
    table = pd.read_csv(tmp_path / "beats.csv", float_precision="round_trip")
    assert list(table.columns) == list(beats.COLUMNS) + beats.V_TERMS + [beats.NOISE_COLUMN]
    expected = beats.terms(V, t, cycle_length=1000, library=lib)
    assert (bits(table[beats.V_TERMS].to_numpy()) == bits(expected[beats.V_TERMS].to_numpy())).all()
    assert np.isnan(table["cycle_length"].iloc[-1])
    meta = json.loads((tmp_path / "beats.json").read_text())
    assert meta["filter"] is None and meta["units"] == {"t": "ms", "V": "mV"}
    assert meta["summary"]["V_APD90"]["n"] == 5

    code, out, err = run(capsys, "targets", tmp_path / "beats.csv", "--min-max",
                         "-o", tmp_path / "ranges.csv")
    assert code == 0, err
    ranges = pd.read_csv(tmp_path / "ranges.csv", float_precision="round_trip")
    # the recording's sampling step, from beats.json, goes with the ranges
    assert list(ranges.columns) == ["term", "low", "high", "mean", "sd", "n", "sampling_step"]
    assert set(ranges["sampling_step"]) == {meta["sampling_step"]}
    apd90 = ranges.set_index("term").loc["V_APD90"]
    assert apd90["low"] == table["V_APD90"].min() and apd90["high"] == table["V_APD90"].max()
    assert "V_peak_index" not in set(ranges["term"])

    # A population of three sets: the experiment's second beat, and two others.
    inside = expected.loc[1, beats.V_TERMS].to_numpy(dtype=float)
    R = np.tile(np.concatenate((inside, np.zeros(cost_terms.TERMS_PER_TRACE))), (3, 1))
    R[1, cost_terms.TERM_NAMES.index("V_APD90")] += 100.0
    R[2, cost_terms.TERM_NAMES.index("V_APD50")] = np.inf
    np.save(tmp_path / "costs.npy", R)
    # the population's terms are on the recording's grid: every range applies
    step = str(meta["sampling_step"])
    code, out, err = run(capsys, "select", tmp_path / "costs.npy", "--ranges",
                         tmp_path / "ranges.csv", "--sampling-step", step,
                         "-o", tmp_path / "kept.csv")
    assert code == 0, err
    assert "left out" not in out and "pass V_dVdt_max in" in out
    assert pd.read_csv(tmp_path / "kept.csv")["set"].tolist() == [0]
    kept = calibration.accepted(R, calibration.read_ranges(tmp_path / "ranges.csv",
                                                           sampling_step=float(step)))
    assert kept.tolist() == [True, False, False]
    objective = calibration.objective_from_ranges(tmp_path / "ranges.csv",
                                                  sampling_step=float(step))
    assert objective(R)[0] < objective(R)[1] and objective(R)[2] == np.inf


@pytest.mark.parametrize("method, expected", [
    (["--percentiles", "0", "100"], lambda x: (x.min(), x.max())),
    (["--mean-sd", "2"], lambda x: (x.mean() - 2 * x.std(ddof=1), x.mean() + 2 * x.std(ddof=1))),
])
def test_target_methods(capsys, tmp_path, method, expected):
    values = np.array([280.0, 290.0, 300.5, 310.0])
    pd.DataFrame({"cell": range(4), "V_APD90": values,
                  "status": ["complete"] * 4}).to_csv(tmp_path / "cells.csv", index=False)
    code, _, err = run(capsys, "targets", tmp_path / "cells.csv", *method,
                       "-o", tmp_path / "r.csv")
    assert code == 0, err
    row = pd.read_csv(tmp_path / "r.csv", float_precision="round_trip").iloc[0]
    assert (row["low"], row["high"]) == pytest.approx(expected(values), rel=1e-15)


def test_filter_is_recorded(capsys, tmp_path, experiment):
    path, _, _ = experiment
    code, _, err = run(capsys, "beats", path, "--filter", "1000", "-o", tmp_path / "b.csv")
    assert code == 0, err
    meta = json.loads((tmp_path / "b.json").read_text())
    assert meta["filter"]["cutoff_hz"] == 1000.0 and meta["filter"]["order"] == 4
    assert meta["mode"] == "upstroke"


def _bad(tmp_path):
    t, V = recording(3000, [(0, 250), (1000, 250)])
    cases = {}

    def case(name, data, *options, fragment):
        cases[name] = (data, options, fragment)

    flat = np.full(t.shape, -85.0)
    case("no beat", write_csv(tmp_path / "flat.csv", t, flat), fragment="no beat found")
    one = recording(200, [(10, 250)])
    case("one incomplete beat", write_csv(tmp_path / "one.csv", *one),
         fragment=r"no complete beat \(1 incomplete")
    gap = V.copy()
    gap[4000] = np.nan
    case("NaN gap", write_csv(tmp_path / "gap.csv", t, gap), fragment="V at sample 4000 is nan")
    back = t.copy()
    back[100] = back[99] - 1
    case("time going back", write_csv(tmp_path / "back.csv", back, V),
         fragment="time at sample 100 .* does not increase")
    wide = tmp_path / "wide.csv"
    wide.write_text("0,1,2,3\n1,2,3,4\n")
    case("another channel count", wide, fragment="4 columns without a header")
    current = write_csv(tmp_path / "pa.csv", t, V, header="Time(ms),I(pA)")
    case("not a voltage", current, "--v-column", "I", fragment="the voltage unit 'pA'")
    case("missing file", tmp_path / "none.csv", fragment="none.csv: No such file")
    return cases


def test_bad_recordings_end_with_one_line_and_no_output(capsys, tmp_path):
    for name, (data, options, fragment) in _bad(tmp_path).items():
        out = tmp_path / f"{name.replace(' ', '_')}.beats.csv"
        code, _, err = run(capsys, "beats", data, *options, "-o", out)
        assert code == 2, (name, err)
        assert err.startswith("cost-terms: error: ") and err.count("\n") == 1, (name, err)
        assert re.search(fragment, err), (name, err)
        assert str(data.name) in err, (name, err)
        assert not out.exists() and not out.with_suffix(".json").exists(), name
        assert not [p for p in tmp_path.iterdir() if ".tmp" in p.name], name


def test_plot_beats(capsys, tmp_path, experiment):
    path, _, _ = experiment
    assert run(capsys, "beats", path, "-o", tmp_path / "b.csv")[0] == 0
    code, _, err = run(capsys, "plot-beats", path, "--beats", tmp_path / "b.csv",
                       "-o", tmp_path / "b.png")
    assert code == 0, err
    assert (tmp_path / "b.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_text_reader_streams_in_blocks(tmp_path):
    from cost_terms import recordings
    n = 2 * recordings.BLOCK + 5
    t = np.arange(n) * 0.125
    path = tmp_path / "long.txt"
    np.savetxt(path, np.column_stack((t, np.sin(t))), fmt="%r")
    sizes = [b[0].shape[0] for b in recordings.open_recording(path).blocks()]
    assert sizes == [recordings.BLOCK, recordings.BLOCK, 5]


def _streamed_peak(total, lib):
    """Peak traced memory of splitting and measuring `total` samples of beats
    paced every 1000 ms, given in blocks of 2**16."""
    block, cycle = 1 << 16, 1000.0
    shape = action_potential(np.arange(int(cycle / DT)) * DT) - 85.0

    def blocks():
        for start in range(0, total, block):
            k = np.arange(start, min(start + block, total))
            yield k * DT, shape[k % shape.shape[0]], None

    tracemalloc.start()
    try:
        frame = beats.terms_of_blocks(blocks(), has_ca=False, cycle_length=cycle, library=lib)
        return frame, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_ten_million_samples_stream_in_bounded_memory(lib):
    """1250 beats, 10**7 samples (160 MB as t and V): the split holds only a
    few windows at a time, so ten times the recording costs no more memory."""
    frame, peak = _streamed_peak(10 ** 7, lib)
    assert len(frame) == 1250 and (frame["status"] == "complete").all()
    _, tenth = _streamed_peak(10 ** 6, lib)
    assert peak < 40e6 and peak < 1.3 * tenth, (peak, tenth)


def test_targets_per_cell(capsys, tmp_path):
    """Each table is a cell: its complete beats' mean is one value of the range."""
    for name, apds in (("a", [280.0, 290.0, 999.0]), ("b", [300.0, 310.0, 320.0])):
        pd.DataFrame({"V_APD90": apds, "status": ["complete", "complete",
                                                  "incomplete" if name == "a" else "complete"]}
                     ).to_csv(tmp_path / f"{name}.csv", index=False)
    code, _, err = run(capsys, "targets", tmp_path / "a.csv", tmp_path / "b.csv", "--per-cell",
                       "--min-max", "-o", tmp_path / "r.csv")
    assert code == 0, err
    row = pd.read_csv(tmp_path / "r.csv").iloc[0]
    assert (row["low"], row["high"], row["n"]) == (285.0, 310.0, 2)


def test_sample_recording_example(capsys, tmp_path):
    """The shipped recording goes through the front page's example as it is."""
    sample = beats.SAMPLE_RECORDING
    code, out, err = run(capsys, "beats", sample, "--cycle-length", "1000",
                         "--first-stimulus", "5000", "-o", tmp_path / "beats.csv")
    assert code == 0, err
    assert "4 beats (4 complete, 0 incomplete, 0 no_ap)" in out
    code, out, err = run(capsys, "beats", sample, "--ca-column", "Cai", "-o", tmp_path / "b.csv")
    assert code == 0, err
    assert (list(pd.read_csv(tmp_path / "b.csv").columns[len(beats.COLUMNS):])
            == cost_terms.TERM_NAMES + [beats.NOISE_COLUMN])
    assert run(capsys, "targets", tmp_path / "beats.csv", "-o", tmp_path / "r.csv")[0] == 0


@pytest.mark.parametrize("text, message", [
    ("term,low,high\nCa_APD90,1,2\n", r"r.csv: a range of Ca_APD90, but .*v.npy has no Ca_APD90"),
    ("term,low,high\nV_APD99,1,2\n", r"r.csv line 2: unknown cost term 'V_APD99'"),
    ("term,low,high\nV_APD90,2,1\n", r"r.csv line 2: V_APD90: low 2 is above high 1"),
    ("term,low\nV_APD90,2\n", r"r.csv: no column 'high'"),
    ("term,low,high\nV_APD90,x,1\n", r"r.csv line 2: low 'x' is not a number"),
])
def test_bad_ranges_files(capsys, tmp_path, text, message):
    (tmp_path / "r.csv").write_text(text)
    np.save(tmp_path / "v.npy", np.zeros((2, cost_terms.TERMS_PER_TRACE)))
    code, _, err = run(capsys, "select", tmp_path / "v.npy", "--ranges", tmp_path / "r.csv",
                       "-o", tmp_path / "kept.csv")
    assert code == 2 and re.search(message, err), err
    assert not (tmp_path / "kept.csv").exists()


def test_beats_to_standard_output_is_the_file_table(capsys, tmp_path, experiment, lib_path):
    """-o - writes the same bytes the file gets, through a real pipe; the
    report goes to standard error and the metadata only where --metadata says."""
    import subprocess
    import sys
    from helpers import child_env
    path, _, _ = experiment
    assert run(capsys, "beats", path, "--cycle-length", "1000", "-o", tmp_path / "f.csv")[0] == 0
    done = subprocess.run([sys.executable, "-m", "cost_terms", "beats", str(path),
                           "--cycle-length", "1000", "--metadata", str(tmp_path / "m.json"),
                           "-o", "-"], env=child_env(lib_path), capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (tmp_path / "f.csv").read_bytes()
    assert done.stderr.decode().startswith("cell.csv: 5 beats (5 complete")
    assert (json.loads((tmp_path / "m.json").read_text())
            == json.loads((tmp_path / "f.json").read_text()))
    # Into a reader that leaves at once: the status of SIGPIPE, no traceback.
    piped = subprocess.run(f"{sys.executable} -m cost_terms beats {path} -o - | head -c 10",
                           shell=True, env=child_env(lib_path), capture_output=True,
                           timeout=120, executable="/bin/bash")
    assert piped.stdout == (tmp_path / "f.csv").read_bytes()[:10]
    assert b"Traceback" not in piped.stderr
    # Standard output closed: refused before any work, as evaluate does.
    closed = subprocess.run([sys.executable, "-m", "cost_terms", "beats", str(path), "-o", "-"],
                            env=child_env(lib_path), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=120, pass_fds=(),
                            preexec_fn=lambda: __import__("os").close(1))
    assert closed.returncode != 0 and b"standard output is closed" in closed.stderr


def test_metadata_records_the_sampling_grid(capsys, tmp_path, experiment):
    path, t, _ = experiment
    assert run(capsys, "beats", path, "--cycle-length", "1000", "-o", tmp_path / "b.csv")[0] == 0
    meta = json.loads((tmp_path / "b.json").read_text())
    assert meta["sampling_step"] == DT and meta["sampling_step_range"] == [DT, DT]
    assert meta["samples"] == t.size
    assert (meta["first_time"], meta["last_time"]) == (t[0], t[-1])
