"""Recordings and options that `beats` and `plot-beats` refuse in one line:
code carried by a file, rows that do not fit, options that count noise or
grids that never advance."""
import pickle
import re
import subprocess
import sys

import pytest

from beat_recordings import recording
from helpers import NOT_REGULAR_FILES, child_env, run
from test_beats_cli import write_csv


def payload(marker):
    """Pickle bytes that create `marker` when loaded (a real code-running pickle)."""
    class Payload:
        def __reduce__(self):
            return (subprocess.call, (["touch", str(marker)],))
    return pickle.dumps(Payload())


@pytest.fixture
def cell(tmp_path):
    t, V = recording(3000, [(0, 250), (1000, 250), (2000, 250)])
    return write_csv(tmp_path / "cell.csv", t, V)


@pytest.mark.parametrize("command", ["beats", "plot-beats"])
@pytest.mark.parametrize("suffix", [".pkl", ".pickle"])
def test_a_pickle_is_refused_and_its_code_never_runs(capsys, tmp_path, cell, command, suffix):
    marker = tmp_path / "marker"
    evil = tmp_path / f"recording{suffix}"
    evil.write_bytes(payload(marker))
    # The payload is real: loading it leaves the marker.
    pickle.loads(evil.read_bytes())
    assert marker.exists()
    marker.unlink()
    extra = ["--beats", tmp_path / "b.csv"] if command == "plot-beats" else []
    (tmp_path / "b.csv").write_text("onset,status,eads,cycle_length\n")
    code, _, err = run(capsys, command, evil, *extra, "-o", tmp_path / "out.png"
                       if command == "plot-beats" else tmp_path / "out.csv")
    assert code == 2, err
    assert err.count("\n") == 1 and "--trust-pickle" in err and evil.name in err, err
    assert not marker.exists()
    assert not (tmp_path / "out.csv").exists() and not (tmp_path / "out.png").exists()


def test_trusted_pickle_that_is_no_neo_block_ends_in_one_line(capsys, tmp_path):
    path = tmp_path / "dict.pkl"
    path.write_bytes(pickle.dumps({"V": [1, 2, 3]}))
    code, _, err = run(capsys, "beats", path, "--trust-pickle", "-o", tmp_path / "b.csv")
    assert code == 2 and err.count("\n") == 1, err
    assert "holds a dict, not a neo Block" in err, err


def test_trusted_neo_pickle_is_read(capsys, tmp_path):
    neo = pytest.importorskip("neo")
    import quantities as pq
    t, V = recording(3000, [(0, 250), (1000, 250), (2000, 250)])
    block = neo.Block()
    segment = neo.Segment()
    segment.analogsignals.append(neo.AnalogSignal(V[:, None], units="mV",
                                                  sampling_period=(t[1] - t[0]) * pq.ms))
    block.segments.append(segment)
    path = tmp_path / "cell.pkl"
    neo.io.PickleIO(str(path)).write_block(block)
    code, out, err = run(capsys, "beats", path, "--trust-pickle", "--cycle-length", "1000",
                         "-o", tmp_path / "b.csv")
    assert code == 0, err
    assert "3 beats (3 complete" in out


def test_no_reader_in_the_package_allows_pickles():
    from conftest import PYTHON_DIR
    sources = (PYTHON_DIR / "cost_terms").rglob("*.py")
    hits = [str(p) for p in sources if re.search(r"allow_pickle\s*=\s*True|pickle\.loads?\(",
                                                 p.read_text())]
    assert hits == []


@pytest.mark.parametrize("text, fragment", [
    ("Time(ms),V(mV)\n0,1\n0.5,2\n1,3,1.5,4\n2,5\n", "Expected 2 fields in line 4, saw 4"),
    ("0,1\n0.5,2\n1,3,1.5,4\n2,5\n", "Expected 2 fields in line 3, saw 4"),
    ("0 1\n0.5 2\n1 3 1.5 4\n2 5\n", "Expected 2 fields in line 3, saw 4"),
], ids=["csv with header", "csv", "whitespace"])
def test_row_with_more_fields_than_the_header(capsys, tmp_path, text, fragment):
    path = tmp_path / ("glued.txt" if " " in text else "glued.csv")
    path.write_text(text)
    code, _, err = run(capsys, "beats", path, "-o", tmp_path / "b.csv")
    assert code == 2 and err.count("\n") == 1, err
    assert path.name in err and fragment in err, err
    assert not (tmp_path / "b.csv").exists()


BAD_OPTIONS = [
    (["--ead-rise", "0"], "--ead-rise: must be a positive number"),
    (["--ead-rise", "-1"], "--ead-rise: must be a positive number"),
    (["--ead-rise", "nan"], "--ead-rise: must be a positive number"),
    (["--ead-rise", "inf"], "--ead-rise: must be a positive number"),
    (["--cycle-length", "1e-4"], r"cycle length 0\.0001 is shorter than the sampling step"),
    (["--cycle-length", "1e-300"], r"cycle length 1e-300 is shorter than the sampling step"),
    (["--cycle-length", "1000", "--first-stimulus=-1e300"], "cannot be placed to the sampling"),
    (["--cycle-length", "1000", "--first-stimulus=-1e20"], "cannot be placed to the sampling"),
    (["--cycle-length", "1000", "--first-stimulus=1e20"], "cannot be placed to the sampling"),
    (["--filter", "1e-300"], "filter: cut-off 1e-300 Hz is too low"),
    (["--filter", "1e-3"], "filter: cut-off 0.001 Hz is too low"),
]


@pytest.mark.parametrize("options, fragment", BAD_OPTIONS, ids=[" ".join(o) for o, _ in BAD_OPTIONS])
def test_bad_options_end_in_one_line_and_never_hang(lib_path, tmp_path, cell, options, fragment):
    """Run as a real process with a time limit: before, some of these never ended."""
    done = subprocess.run([sys.executable, "-m", "cost_terms", "beats", str(cell), *options,
                           "-o", str(tmp_path / "b.csv")], env=child_env(lib_path),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert re.search(fragment, done.stderr), done.stderr
    assert not (tmp_path / "b.csv").exists()


def test_stimulus_times_closer_than_a_sample(capsys, tmp_path, cell):
    times = tmp_path / "s.csv"
    times.write_text("0\n1000\n1000.01\n2000\n")
    code, _, err = run(capsys, "beats", cell, "--stimulus", times, "-o", tmp_path / "b.csv")
    assert code == 2 and err.count("\n") == 1, err
    assert "1000.0 and 1000.01 are closer than the sampling step (0.125)" in err, err


@pytest.mark.parametrize("rise", [0.0, -1.0, float("nan"), float("inf")])
def test_count_eads_refuses_a_rise_that_counts_noise(rise):
    from cost_terms import beats
    t, V = recording(1000, [(0, 250)])
    with pytest.raises(ValueError, match="EAD rise must be a positive number"):
        beats.count_eads(V, t, rise)


def test_a_grid_at_the_scale_of_an_absolute_clock_is_kept(capsys, tmp_path):
    """A legitimate large clock (2**20 ms on a 1/8 ms grid) is not refused."""
    S = 1 << 20
    t, V = recording(3000, [(S + k * 1000, 250) for k in range(3)], start=S)
    path = write_csv(tmp_path / "far.csv", t, V)
    code, out, err = run(capsys, "beats", path, "--cycle-length", "1000",
                         "--first-stimulus", str(S), "-o", tmp_path / "b.csv")
    assert code == 0 and "3 beats (3 complete" in out, err


NOT_FILES = NOT_REGULAR_FILES


@pytest.mark.parametrize("where", ["recording.csv", "recording.abf", "--stimulus"])
@pytest.mark.parametrize("kind", NOT_FILES)
def test_a_recording_or_stimulus_file_that_is_no_regular_file_is_refused(
        lib_path, tmp_path, cell, kind, where):
    """Run as a real process with a time limit: a FIFO held the read forever
    and /dev/zero was read without end."""
    make, said = NOT_FILES[kind]
    target = tmp_path / ("stimuli.csv" if where == "--stimulus" else where)
    make(target)
    argv = [str(cell), "--stimulus", str(target)] if where == "--stimulus" else [str(target)]
    done = subprocess.run([sys.executable, "-m", "cost_terms", "beats", *argv,
                           "-o", str(tmp_path / "b.csv")], env=child_env(lib_path),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert done.stderr == f"cost-terms: error: {target}: {said}, not a regular file\n"
    assert not (tmp_path / "b.csv").exists()
