import csv
import io
import os
import re
import subprocess
import sys
import tracemalloc
import types
from pathlib import Path

import numpy as np
import pytest

import cost_terms
from conftest import PYTHON_DIR, bits, make_batch
from cost_terms import batch, cli
from cost_terms._internal import chunk_pipeline, stores
from cost_terms.files import format_double
from cost_terms.plot import figure_format
from helpers import leftovers, run


def read_csv_rows(path, mask=None):
    """The terms of a result CSV, after checking its set and mask columns."""
    with open(path, newline="") as f:
        return parse_csv_rows(f.read(), mask)


def parse_csv_rows(text, mask=None):
    rows = list(csv.reader(io.StringIO(text)))
    leading = ["set"] if mask is None else ["set", "mask"]
    assert rows[0] == leading + cost_terms.TERM_NAMES
    body = rows[1:]
    assert [int(row[0]) for row in body] == list(range(len(body)))
    if mask is not None:
        assert [int(row[1]) for row in body] == np.asarray(mask, np.uint8).tolist()
    return np.array([[float(x) for x in row[len(leading):]] for row in body]).reshape(-1, cost_terms.TERMS_PER_SET)


def read_output(path, mask=None):
    return np.load(path) if str(path).endswith(".npy") else read_csv_rows(path, mask)


@pytest.fixture(scope="module")
def data():
    traces, t = make_batch(12, 60, seed=7)
    mask = np.zeros(12, bool)
    mask[[2, 9]] = True
    return traces, t, mask


def write_input(kind, folder, traces, t, mask):
    """The batch in one input format; returns (input path, extra CLI arguments)."""
    if kind == "npy":
        np.save(folder / "in.npy", traces)
        np.save(folder / "t.npy", t)
        np.save(folder / "mask.npy", mask)
        return folder / "in.npy", ["--t", folder / "t.npy", "--mask", folder / "mask.npy"]
    if kind == "npy+text":
        np.save(folder / "in.npy", traces)
        (folder / "t.txt").write_text("t\n" + "\n".join(map(repr, t.tolist())) + "\n")
        (folder / "mask.txt").write_text(" ".join(str(int(m)) for m in mask))
        return folder / "in.npy", ["--t", folder / "t.txt", "--mask", folder / "mask.txt"]
    if kind == "npz":
        np.savez(folder / "in.npz", traces=traces, t=t, mask=mask)
        return folder / "in.npz", []
    if kind == "npz-V-Ca":
        np.savez(folder / "in.npz", V=traces[:, 0], Ca=traces[:, 1], t=t, mask=mask.astype(np.uint8))
        return folder / "in.npz", []
    assert kind == "csv"
    columns = [t] + [trace for pair in traces for trace in pair]
    header = ["time"] + [f"{q}{n}" for n in range(len(traces)) for q in ("V", "Ca")]
    lines = [",".join(header)] + [",".join(map(format_double, row))
                                  for row in np.array(columns).T.tolist()]
    (folder / "in.csv").write_text("\n".join(lines) + "\n")
    np.save(folder / "mask.npy", mask)
    return folder / "in.csv", ["--mask", folder / "mask.npy"]


@pytest.mark.parametrize("out_suffix", [".csv", ".npy"])
@pytest.mark.parametrize("kind", ["npy", "npy+text", "npz", "npz-V-Ca", "csv"])
def test_round_trip(capsys, tmp_path, data, kind, out_suffix):
    traces, t, mask = data
    src, extra = write_input(kind, tmp_path, traces, t, mask)
    out = tmp_path / f"out{out_suffix}"
    code, stdout, err = run(capsys, "evaluate", src, "-o", out, "--chunk-size", 5,
                            "--workers", 2, *extra)
    assert (code, stdout, err) == (0, "", "")  # no bar: stderr is not a terminal
    expected = cost_terms.evaluate(traces, t, mask=mask)
    assert (bits(read_output(out, mask)) == bits(expected)).all()
    assert leftovers(tmp_path) == []
    assert oct(out.stat().st_mode & 0o777) != oct(0o600)  # not the private temp mode


def test_csv_keeps_every_bit_including_nan_sign_and_negative_zero(capsys, tmp_path):
    values = [np.nan, -np.nan, -0.0, 0.0, np.inf, -np.inf, 5e-324, 1 / 3,
              0.1, 2.0 ** 60, -1e308, 1e16]
    special = np.resize(np.array(values), (1, cost_terms.TERMS_PER_SET))
    with open(tmp_path / "x.csv", "w") as f:
        f.write(",".join(["set"] + cost_terms.TERM_NAMES) + "\n")
        f.write(",".join(["0"] + list(map(format_double, special[0]))) + "\n")
    assert (bits(read_csv_rows(tmp_path / "x.csv")) == bits(special)).all()


def test_progress_bar_only_on_a_terminal(capsys, tmp_path, data, monkeypatch):
    traces, t, _ = data
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for flags, shown in (([], True), (["--no-progress"], False)):
        monkeypatch.setattr(sys, "stderr", Terminal())
        code = cli.main(["evaluate", str(tmp_path / "in.npy"), "--t", str(tmp_path / "t.npy"),
                         "-o", str(tmp_path / "out.npy"), "--chunk-size", "5", *flags])
        assert code == 0 and ("12/12" in sys.stderr.getvalue()) == shown


def test_large_npy_is_streamed_in_chunks(capsys, tmp_path, monkeypatch):
    """With 40 sets per chunk, no step holds more than one chunk of traces or rows:
    the input is read by rows (never mapped, so a file cut short while it is
    read cannot kill the run) and the output filled through a memmap."""
    count, length, chunk = 4000, 200, 40
    traces, t = make_batch(count, length, seed=11)
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    expected = cost_terms.evaluate(traces, t)
    input_bytes = traces.nbytes
    del traces

    seen = []
    real_evaluate_rows = chunk_pipeline.evaluate_rows

    def watched(lib, source, start, stop, t, skip, buffer):
        seen.append((type(source), stop - start, buffer.nbytes))
        return real_evaluate_rows(lib, source, start, stop, t, skip, buffer)

    monkeypatch.setattr(chunk_pipeline, "evaluate_rows", watched)
    tracemalloc.start()
    try:
        code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                           "-o", tmp_path / "out.npy", "--chunk-size", chunk)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert code == 0, err
    assert len(seen) == count // chunk
    assert all(kind is stores.StoreTraces and n <= chunk
               and nbytes <= chunk * 2 * length * 8 for kind, n, nbytes in seen)
    one_chunk = chunk * (2 * length + cost_terms.TERMS_PER_SET) * 8
    # Whole input: 12.8 MB; whole output: 1.9 MB; one chunk of both: 0.15 MB.
    assert peak < 4 * one_chunk < count * cost_terms.TERMS_PER_SET * 8 < input_bytes, (peak, one_chunk)
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()


def test_failure_leaves_no_partial_output(capsys, tmp_path, data, monkeypatch):
    traces, t, _ = data
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    # a .npy block is read by rows and evaluated chunk by chunk in the row pipeline
    real_evaluate_rows = chunk_pipeline.evaluate_rows
    calls = []

    def fail_second_chunk(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("simulated failure")
        return real_evaluate_rows(*args, **kwargs)

    monkeypatch.setattr(chunk_pipeline, "evaluate_rows", fail_second_chunk)
    for suffix in (".csv", ".npy"):
        calls.clear()
        out = tmp_path / f"out{suffix}"
        out.write_text("previous")
        code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                           "-o", out, "--chunk-size", 4)
        assert code == 2 and err == "cost-terms: error: simulated failure\n"
        assert out.read_text() == "previous" and leftovers(tmp_path) == []


def _bad_inputs(folder):
    """name: (argv after 'evaluate', expected fragment of the message)."""
    good, t = make_batch(3, 10)
    np.save(folder / "t.npy", t)
    np.save(folder / "flat.npy", good[:, 0])
    np.save(folder / "complex.npy", good.astype(complex))
    np.save(folder / "strings.npy", np.full((3, 2, 10), "abc"))
    np.save(folder / "objects.npy", np.zeros((3, 2, 10), object), allow_pickle=True)
    np.save(folder / "good.npy", good)
    np.save(folder / "short_t.npy", t[:-1])
    np.save(folder / "mask_float.npy", np.zeros(3))
    np.save(folder / "mask_short.npy", np.zeros(2, bool))
    np.savez(folder / "nokeys.npz", x=good)
    (folder / "broken.npz").write_bytes(b"PK not really")
    (folder / "word.csv").write_text("time,V0,Ca0\n0,1,2\n1,abc,3\n")
    (folder / "ragged.csv").write_text("0,1,2\n1,2\n")
    (folder / "one.csv").write_text("0\n1\n")
    (folder / "blank.csv").write_text("\n")
    (folder / "mask.txt").write_text("0 1 300\n")
    t_out = ["--t", folder / "t.npy", "-o", folder / "out.csv"]
    return {
        "missing": ([folder / "missing.npy", *t_out], "missing.npy: No such file or directory"),
        "missing_t": ([folder / "good.npy", "--t", folder / "nt.npy", "-o", folder / "o.csv"],
                      "nt.npy: No such file"),
        "no_t": ([folder / "good.npy", "-o", folder / "out.csv"], "needs its time axis"),
        "shape": ([folder / "flat.npy", *t_out], r"must have shape \(N, 2, L\), got \(3, 10\)"),
        "complex": ([folder / "complex.npy", *t_out], "complex128 is not a real number type"),
        "strings": ([folder / "strings.npy", *t_out], "<U3 is not a real number type"),
        "objects": ([folder / "objects.npy", *t_out], "not a readable .npy file"),
        "t_length": ([folder / "good.npy", "--t", folder / "short_t.npy", "-o", folder / "o.csv"],
                     "10 samples but the time axis has 9"),
        "mask_dtype": ([folder / "good.npy", *t_out, "--mask", folder / "mask_float.npy"],
                       "mask: dtype float64 is not bool or integer"),
        "mask_length": ([folder / "good.npy", *t_out, "--mask", folder / "mask_short.npy"],
                        "has 2 entries for 3 parameter sets"),
        "mask_value": ([folder / "good.npy", *t_out, "--mask", folder / "mask.txt"],
                       "mask.txt line 1: mask value 300"),
        "npz_keys": ([folder / "nokeys.npz", "-o", folder / "o.csv"], "expected 'traces'"),
        "npz_broken": ([folder / "broken.npz", "-o", folder / "o.csv"], "not a .npz file"),
        "csv_word": ([folder / "word.csv", "-o", folder / "o.csv"], "word.csv line 3: cannot read 'abc'"),
        "csv_ragged": ([folder / "ragged.csv", "-o", folder / "o.csv"], "line 2: 2 columns, expected 3"),
        "csv_one": ([folder / "one.csv", "-o", folder / "o.csv"], "1 column; expected time"),
        "csv_blank": ([folder / "blank.csv", "-o", folder / "o.csv"], "blank.csv: no data"),
        "csv_with_t": ([folder / "word.csv", *t_out], "--t is not used"),
        "in_format": ([folder / "t.txt", *t_out], "unknown input format"),
        "out_folder": ([folder / "good.npy", "--t", folder / "t.npy", "-o", folder / "no" / "o.csv"],
                       "/no: no such folder"),
        "out_format": ([folder / "good.npy", "--t", folder / "t.npy", "-o", folder / "o.json"],
                       "unknown output format"),
    }


def test_bad_input_ends_with_one_line_and_status_2(capsys, tmp_path):
    for name, (argv, fragment) in _bad_inputs(tmp_path).items():
        before = set(os.listdir(tmp_path))
        code, out, err = run(capsys, "evaluate", *argv)
        assert code == 2, name
        assert err.startswith("cost-terms: error: ") and err.count("\n") == 1, (name, err)
        assert re.search(fragment, err), (name, err)
        assert set(os.listdir(tmp_path)) == before, name  # no output, no temporary file


def test_empty_traces_with_evaluated_sets(capsys, tmp_path):
    np.save(tmp_path / "in.npy", np.zeros((2, 2, 0)))
    np.save(tmp_path / "t.npy", np.zeros(0))
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "-o", tmp_path / "o.npy")
    assert code == 2 and "no samples but 2 parameter set" in err
    assert not (tmp_path / "o.npy").exists()


@pytest.mark.parametrize("argv, data_units", [
    ([], {}),
    (["--units", "V=mV, Ca=uM,t=ms"], dict(V="mV", Ca="uM", t="ms")),
    (["--units", "t=s"], dict(t="s")),
])
def test_terms_lists_slot_name_unit_meaning(capsys, argv, data_units):
    code, out, _ = run(capsys, "terms", *argv)
    lines = [line.split("\t") for line in out.splitlines()]
    assert code == 0
    concrete = cost_terms.units(**data_units)
    assert lines == [[str(term.slot), term.name, concrete[term.name], term.meaning]
                     for term in cost_terms.TERMS]


@pytest.mark.parametrize("text", ["V", "x=mV", "V=", "V=mV,=ms"])
def test_bad_units_are_a_usage_error(capsys, text):
    with pytest.raises(SystemExit) as stop:
        cli.main(["terms", "--units", text])
    assert stop.value.code == 2 and "expected entries like V=mV,Ca=uM,t=ms" in capsys.readouterr().err


def test_plot_delegates_one_set(capsys, tmp_path, data, monkeypatch):
    traces, t, _ = data
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    received = {}

    def plot_parameter_set(V, Ca, t, out_path, title=None, **options):
        received.update(V=V, Ca=Ca, t=t, title=title, **options)
        with open(out_path, "wb") as f:
            f.write(b"\x89PNG")

    fake = types.ModuleType("cost_terms.plot")
    fake.plot_parameter_set = plot_parameter_set
    fake.figure_format = figure_format
    monkeypatch.setitem(sys.modules, "cost_terms.plot", fake)
    monkeypatch.setattr(cost_terms, "plot", fake, raising=False)
    out = tmp_path / "set4.png"
    code, _, err = run(capsys, "plot", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "--set", 4, "-o", out)
    assert code == 0, err
    assert (bits(received["V"]) == bits(traces[4, 0])).all()
    assert (bits(received["Ca"]) == bits(traces[4, 1])).all()
    assert (bits(received["t"]) == bits(t)).all() and "4" in received["title"]
    assert received["format"] == "png"
    assert out.read_bytes() == b"\x89PNG" and leftovers(tmp_path) == []
    assert received["units"] is None
    (tmp_path / "simulation.json").write_text('{"units": {"t": "ms", "V": "mV", "Ca": "uM"}}')
    assert run(capsys, "plot", tmp_path / "in.npy", "-t", tmp_path / "t.npy", "--set", 4,
               "-o", out)[0] == 0
    assert received["units"] == {"t": "ms", "V": "mV", "Ca": "uM"}
    assert run(capsys, "plot", tmp_path / "in.npy", "-t", tmp_path / "t.npy", "--set", 4,
               "-o", out, "--units", "t=s")[0] == 0
    assert received["units"] == {"t": "s"}
    code, _, err = run(capsys, "plot", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "--set", 12, "-o", out)
    assert code == 2 and "holds parameter sets 0 to 11" in err
    monkeypatch.setitem(sys.modules, "cost_terms.plot", None)  # as without matplotlib
    code, _, err = run(capsys, "plot", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "--set", 1, "-o", out)
    assert code == 2 and err.startswith("cost-terms: error: plotting is not available")


def test_module_entry_point_in_a_fresh_interpreter(tmp_path, lib_path):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), COST_TERMS_LIBRARY=lib_path)
    (tmp_path / "in.csv").write_text("0,1,2\n1,3,4\n2,0,0\n")
    ok = subprocess.run([sys.executable, "-m", "cost_terms", "evaluate", str(tmp_path / "in.csv"),
                         "-o", str(tmp_path / "out.csv")], env=env, capture_output=True, text=True)
    assert ok.returncode == 0, ok.stderr
    assert read_csv_rows(tmp_path / "out.csv").shape == (1, cost_terms.TERMS_PER_SET)
    bad = subprocess.run([sys.executable, "-m", "cost_terms", "evaluate", str(tmp_path / "no.npz"),
                          "-o", str(tmp_path / "x.csv")], env=env, capture_output=True, text=True)
    assert bad.returncode == 2 and "Traceback" not in bad.stderr
    assert bad.stderr.splitlines() == [f"cost-terms: error: {tmp_path / 'no.npz'}: "
                                       "No such file or directory"]


def test_short_t_stdout_and_suffixes_in_any_case(capsys, tmp_path, data):
    traces, t, mask = data
    with open(tmp_path / "IN.NPY", "wb") as f:  # np.save would append .npy
        np.save(f, traces)
    np.save(tmp_path / "t.npy", t)
    np.save(tmp_path / "mask.npy", mask)
    expected = cost_terms.evaluate(traces, t, mask=mask)
    code, out, err = run(capsys, "evaluate", tmp_path / "IN.NPY", "-t", tmp_path / "t.npy",
                         "--mask", tmp_path / "mask.npy", "-o", "-", "--chunk-size", 5)
    assert (code, err) == (0, "")
    assert (bits(parse_csv_rows(out, mask)) == bits(expected)).all()
    for name in ("OUT.CSV", "out.Npy"):
        code, out, err = run(capsys, "evaluate", tmp_path / "IN.NPY", "-t", tmp_path / "t.npy",
                             "-o", tmp_path / name)
        assert (code, out, err) == (0, "", "")
        path = tmp_path / name
        rows = np.load(path) if path.suffix == ".Npy" else read_csv_rows(path)
        assert (bits(rows) == bits(cost_terms.evaluate(traces, t))).all()


def test_help_states_exit_codes(capsys):
    for argv in ([], ["evaluate"], ["plot"]):
        with pytest.raises(SystemExit) as stop:
            cli.main(argv + ["--help"])
        assert stop.value.code == 0
        text = capsys.readouterr().out
        assert "exit status:" in text and "130" in text and "bad input" in text, argv


def test_version_names_package_library_and_its_file(capsys, lib_path):
    with pytest.raises(SystemExit) as stop:
        cli.main(["--version"])
    out = capsys.readouterr().out.splitlines()
    info = cost_terms.version_info()
    assert stop.value.code == 0 and out == [f"cost-terms {info.package}",
                                            f"library {info.library} at {info.library_path}"]
    assert info.package == cost_terms.__version__ == _header_version()
    assert info.library_path == str(Path(lib_path).resolve())


def _header_version():
    header = (PYTHON_DIR.parent / "src" / "cost_terms.h").read_text()
    return re.search(r'#define COST_TERMS_VERSION "([^"]+)"', header)[1]


def test_citation_carries_the_header_version():
    citation = (PYTHON_DIR.parent / "CITATION.cff").read_text()
    assert re.search(r"^version: (\S+)$", citation, re.M)[1] == _header_version()


def _python_without_numpy():
    """An interpreter on PATH that cannot import numpy, if there is one."""
    import shutil
    for name in ("python3", "python"):
        exe = shutil.which(name)
        if exe and subprocess.run([exe, "-c", "import numpy"], capture_output=True).returncode:
            return exe
    return None


def test_interpreter_without_numpy_gets_one_line(tmp_path):
    exe = _python_without_numpy()
    if exe is None:
        pytest.skip("every python3 on PATH has numpy, so the message cannot be seen")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    done = subprocess.run([exe, "-m", "cost_terms", "terms"], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("cost-terms: error: cost_terms needs numpy")
    assert "apt-get install python3-numpy" in done.stderr and "/usr/bin/python3" in done.stderr
    imported = subprocess.run([exe, "-c", "import cost_terms"], cwd=tmp_path, env=env,
                              capture_output=True, text=True)
    assert "ImportError: cost_terms needs numpy" in imported.stderr
