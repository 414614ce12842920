import csv
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import bits, make_batch
from helpers import child_env, run
from cost_terms import TERM_NAMES, TERMS_PER_SET, TERMS_PER_TRACE, cli

APD90 = TERM_NAMES.index("V_APD90")
PEAK = TERM_NAMES.index("V_peak")
PARAM_NAMES = ["GNa", "Gsi"]


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


@pytest.fixture(scope="module")
def costs(tmp_path_factory):
    """Real cost rows from `evaluate` (two sets masked), with APD90 and peak set
    so that the ranges below split them: rows 0-3 and 8 pass, 4 and 5 fail a
    range, 6 and 7 are masked, 9 holds a NaN term, 10 an infinite one."""
    folder = tmp_path_factory.mktemp("select")
    traces, t = make_batch(40, 80, seed=5)
    traces = traces[[0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12]]   # leave out the spoilt rows
    traces[9, 1] = np.nan
    np.save(folder / "traces.npy", traces)
    np.save(folder / "t.npy", t)
    mask = np.zeros(11, np.uint8)
    mask[[6, 7]] = 1
    np.save(folder / "mask.npy", mask)
    assert cli.main(["evaluate", str(folder / "traces.npy"), "--t", str(folder / "t.npy"),
                     "--mask", str(folder / "mask.npy"), "-o", str(folder / "R.npy")]) == 0
    R = np.load(folder / "R.npy")
    assert np.isfinite(R[mask == 0][:-2]).all() and np.isnan(R[9]).any()
    R[:, APD90] = [320.0, 400.0, 350.0, 360.0, 319.99999999999994, 401.0, 1, 1, 390.0, 360.0, 360.0]
    R[:, PEAK] = [40.0, 35.0, 50.0, 45.0, 40.0, 40.0, 1, 1, 41.0, 40.0, 40.0]
    R[10, -1] = np.inf
    params = np.random.default_rng(1).uniform(0.5, 2.0, (11, 2))
    return folder, R, mask, params


RANGES = ["--range", "V_APD90", "320", "400", "--range", "V_peak", "35", "50"]
KEPT = [0, 1, 2, 3, 8]


def write_table(kind, folder, R, mask, params):
    """The cost rows in one of the layouts select reads."""
    path = folder / f"{kind}.{'npy' if kind == 'npy' else 'csv'}"
    if kind == "npy":
        np.save(path, R)
        return path
    text = lambda x: repr(float(x))  # noqa: E731
    if kind == "terms":                 # as `evaluate` writes it
        header, rows = TERM_NAMES, [list(map(text, r)) for r in R]
    elif kind == "set-terms-mask":
        header = ["set"] + TERM_NAMES + ["mask"]
        rows = [[str(n)] + list(map(text, r)) + [str(m)] for n, (r, m) in enumerate(zip(R, mask))]
    else:                               # the demo's: set, scalings, mask, terms
        header = ["set", "GNa_scale", "Gsi_scale", "mask"] + TERM_NAMES
        rows = [[str(n)] + list(map(text, p)) + [str(m)] + list(map(text, r))
                for n, (r, m, p) in enumerate(zip(R, mask, params))]
    with open(path, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows([header] + rows)
    return path


@pytest.mark.parametrize("kind", ["npy", "terms", "set-terms-mask", "demo"])
def test_keeps_the_rows_inside_every_range_with_their_bits(capsys, tmp_path, costs, kind):
    folder, R, mask, params = costs
    path = write_table(kind, tmp_path, R, mask, params)
    code, out, err = run(capsys, "select", path, *RANGES, "-o", tmp_path / "ok.csv")
    assert (code, err) == (0, "")
    header, rows = read(tmp_path / "ok.csv")
    assert header[0] == "set" and [int(r[0]) for r in rows] == KEPT
    slots = [header.index(name) for name in TERM_NAMES]
    got = np.array([[float(r[s]) for s in slots] for r in rows])
    assert (bits(got) == bits(R[KEPT])).all()
    if kind == "demo":
        assert header[1:4] == ["GNa_scale", "Gsi_scale", "mask"]
        assert (bits([[float(x) for x in r[1:3]] for r in rows]) == bits(params[KEPT])).all()
    counts = {line.rsplit(None, 1)[0]: int(line.rsplit(None, 1)[1]) for line in out.splitlines()[:-1]}
    assert counts[f"{path.name}: parameter sets"] == 11
    assert counts["with a non-finite term"] == 4          # two masked, NaN, inf
    assert counts["pass V_APD90 in [320, 400]"] == 7      # 0-3, 8, and 9, 10
    assert counts["pass V_peak in [35, 50]"] == 9
    assert counts["pass all (accepted)"] == len(KEPT)
    assert ("masked (mask = 1)" in counts) == (kind in ("set-terms-mask", "demo"))


@pytest.mark.parametrize("suffix", ["csv", "npy"])
def test_given_parameters_follow_the_set_index(capsys, tmp_path, costs, suffix):
    folder, R, mask, params = costs
    costs_path = write_table("set-terms-mask", tmp_path, R, mask, params)
    if suffix == "npy":
        np.save(tmp_path / "p.npy", params)
        names = ["param_0", "param_1"]
    else:
        with open(tmp_path / "p.csv", "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(
                [PARAM_NAMES] + [[f"{x:.17g}" for x in row] for row in params])
        names = PARAM_NAMES
    code, _, err = run(capsys, "select", costs_path, *RANGES, "--params", tmp_path / f"p.{suffix}",
                       "-o", tmp_path / "ok.csv")
    assert (code, err) == (0, "")
    header, rows = read(tmp_path / "ok.csv")
    assert header[:3] == ["set"] + names
    assert (bits([[float(x) for x in r[1:3]] for r in rows]) == bits(params[KEPT])).all()


def test_open_ranges_still_reject_non_finite_rows(capsys, tmp_path, costs):
    folder, R, mask, params = costs
    path = write_table("npy", tmp_path, R, mask, params)
    code, _, err = run(capsys, "select", path, "--range", "V_APD90", "-inf", "inf",
                       "--range", "V_peak", "-1e300", "+inf", "-o", tmp_path / "ok.csv")
    assert (code, err) == (0, "")
    assert [int(r[0]) for r in read(tmp_path / "ok.csv")[1]] == [0, 1, 2, 3, 4, 5, 8]


@pytest.mark.parametrize("args, message", [
    (["--range", "V_APD90", "400", "320"], "--range V_APD90 400 320: V_APD90: low 400 is above high 320"),
    (["--range", "V_APD", "1", "2"], "unknown cost term 'V_APD'"),
    (["--range", "V_APD90", "abc", "2"], "--range V_APD90 abc 2: 'abc' is not a number"),
    (["--range", "V_APD90", "nan", "2"], "low is not a number"),
    (["--range", "V_APD90", "1", "2", "--params", "{short}"], "3 parameter rows for 11 rows"),
    (["--range", "V_APD90", "1", "2", "--params", "{clash}"], "column 'mask' is also in"),
    (["--range", "Ca_APD90", "1", "2"], "has no Ca_APD90 column"),
])
def test_bad_requests_fail_with_one_line_and_leave_the_output_alone(capsys, tmp_path, costs,
                                                                     args, message):
    folder, R, mask, params = costs
    path = write_table("set-terms-mask", tmp_path, R, mask, params)
    if "{clash}" not in args[-1]:
        # a table without the Ca terms, for the missing-column case
        with open(path) as f:
            lines = [",".join(line.rstrip("\n").split(",")[:1 + TERMS_PER_TRACE] + ["0"])
                     for line in f]
        lines[0] = ",".join(["set"] + TERM_NAMES[:TERMS_PER_TRACE] + ["mask"])
        path.write_text("\n".join(lines) + "\n")
    np.save(tmp_path / "short.npy", params[:3])
    (tmp_path / "clash.csv").write_text("mask\n" + "0\n" * 11)
    args = [a.format(short=tmp_path / "short.npy", clash=tmp_path / "clash.csv") for a in args]
    out = tmp_path / "ok.csv"
    out.write_text("previous\n")
    code, stdout, err = run(capsys, "select", path, *args, "-o", out)
    assert code == 2 and stdout == ""
    assert len(err.splitlines()) == 1 and message in err
    assert out.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [path.name, "short.npy", "clash.csv", "ok.csv"])


@pytest.mark.parametrize("content, message", [
    (b"1,2,3\n", "no header"),
    (b"set,V_peak\n0,1\n0,1,2\n", "line 3: 3 columns, expected 2"),
    (b"set,V_peak\nx,1\n", "line 2: set index 'x' is not a whole number"),
    (b"V_peak,V_peak\n1,2\n", "column 'V_peak' appears twice"),
    (b"set,V_peak\n0,fast\n", "line 2: cannot read 'fast' as a number"),
    (b"a,b\n1,2\n", "no cost-term column"),
    (b"set,V_peak\n0,4\xff0\n", "not UTF-8 text"),
])
def test_unreadable_tables_name_the_file_and_the_fault(capsys, tmp_path, content, message):
    path = tmp_path / "costs.csv"
    path.write_bytes(content)
    code, _, err = run(capsys, "select", path, "--range", "V_peak", "0", "1", "-o", tmp_path / "o.csv")
    assert code == 2 and str(path) in err and message in err
    assert not (tmp_path / "o.csv").exists()


def test_a_truncated_npy_table_is_refused_as_evaluate_refuses_it(capsys, tmp_path):
    path = tmp_path / "costs.npy"
    np.save(path, np.zeros((1000, TERMS_PER_SET)))
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size - 8)
    code, _, err = run(capsys, "select", path, "--range", "V_peak", "0", "1", "-o", tmp_path / "o.csv")
    assert code == 2 and len(err.splitlines()) == 1
    assert f"{path}: not a readable .npy file: " in err
    assert not (tmp_path / "o.csv").exists()


def test_a_byte_order_mark_does_not_hide_the_first_column(capsys, tmp_path):
    path = tmp_path / "costs.csv"
    path.write_bytes(b"\xef\xbb\xbfset,V_peak\n7,40\n8,60\n")
    code, _, _ = run(capsys, "select", path, "--range", "V_peak", "35", "50", "-o", tmp_path / "o.csv")
    assert code == 0 and read(tmp_path / "o.csv") == (["set", "V_peak"], [["7", "40"]])


@pytest.mark.parametrize("content, message", [
    (b"V_APD90,V_APD90,V_peak\n300,310,40\n305,315,41\n", "column 'V_APD90' appears twice"),
    (b"V_APD90;V_peak\n300;40\n305;41\n",
     "its fields are separated by semicolons, but a table here is comma-separated"),
    (b"\xef\xbb\xbfV_APD90;V_peak\n300;40\n305;41\n", "separated by semicolons"),
])
@pytest.mark.parametrize("command", ["select", "sensitivity", "targets"])
def test_every_table_reader_refuses_a_doubled_column_and_semicolons(capsys, tmp_path, content,
                                                                     message, command):
    path = tmp_path / "costs.csv"
    path.write_bytes(content)
    (tmp_path / "p.csv").write_text("GNa,Gsi\n1,2\n2,1\n")
    extra = {"select": ["--range", "V_peak", "0", "100"], "sensitivity": ["--params",
                                                                        tmp_path / "p.csv"],
             "targets": []}[command]
    code, out, err = run(capsys, command, path, *extra, "-o", tmp_path / "o.csv")
    assert (code, out) == (2, "") and len(err.splitlines()) == 1
    assert f"{path}: " in err and message in err
    assert not (tmp_path / "o.csv").exists()


@pytest.mark.parametrize("command", ["select", "targets"])
def test_a_dash_writes_the_table_to_a_real_pipe_and_the_counts_to_stderr(capsys, lib_path,
                                                                        tmp_path, costs,
                                                                        command):
    import subprocess
    import sys

    from helpers import child_env

    folder, R, mask, params = costs
    path = write_table("demo", tmp_path, R, mask, params)
    args = {"select": RANGES, "targets": ["--terms", "V_APD90,V_peak"]}[command]
    assert run(capsys, command, path, *args, "-o", tmp_path / "file.csv")[0] == 0
    # a real pipe into a second process, as a shell's `|` makes it
    producer = subprocess.Popen([sys.executable, "-m", "cost_terms", command, str(path), *args,
                                 "-o", "-"], env=child_env(lib_path), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    reader = subprocess.run([sys.executable, "-c", "import sys; sys.stdout.buffer.write("
                             "sys.stdin.buffer.read())"], stdin=producer.stdout,
                            capture_output=True, timeout=60)
    producer.stdout.close()
    err = producer.stderr.read().decode()
    assert producer.wait(timeout=60) == 0, err
    assert reader.stdout == (tmp_path / "file.csv").read_bytes()
    assert err.rstrip().splitlines()[-1].startswith("wrote standard output (")
    assert not list(tmp_path.glob("-*")) and not list(tmp_path.glob("*.tmp"))



@pytest.mark.parametrize("command", ["select", "targets"])
def test_a_closed_standard_output_is_refused_before_any_work(lib_path, tmp_path, costs, command):
    import subprocess
    import sys

    from helpers import child_env

    folder, R, mask, params = costs
    path = write_table("demo", tmp_path, R, mask, params)
    args = {"select": RANGES, "targets": []}[command]
    done = subprocess.run(f"exec {sys.executable} -m cost_terms {command} {path} "
                          f"{' '.join(args)} -o - >&-", shell=True, env=child_env(lib_path),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == "cost-terms: error: -: standard output is closed\n"


@pytest.mark.parametrize("where", ["COSTS", "--ranges", "--params"])
@pytest.mark.parametrize("kind", ["a FIFO", "a link to /dev/zero"])
def test_select_refuses_an_input_that_is_no_regular_file(lib_path, tmp_path, where, kind):
    """Run as a real process with a time limit: a FIFO held the read forever
    and /dev/zero was read without end."""
    np.save(tmp_path / "R.npy", np.zeros((3, TERMS_PER_SET)))
    target = tmp_path / "x.csv"
    if kind == "a FIFO":
        os.mkfifo(target)
    else:
        os.symlink("/dev/zero", target)
    argv = {"COSTS": [target, "--range", "V_peak", "0", "1"],
            "--ranges": [tmp_path / "R.npy", "--ranges", target],
            "--params": [tmp_path / "R.npy", "--range", "V_peak", "0", "1", "--params", target]}
    done = subprocess.run([sys.executable, "-m", "cost_terms", "select",
                           *map(str, argv[where]), "-o", str(tmp_path / "a.csv")],
                          env=child_env(lib_path), capture_output=True, text=True, timeout=60)
    said = "is a FIFO" if kind == "a FIFO" else "is a character device"
    assert done.returncode == 2
    assert done.stderr == f"cost-terms: error: {target}: {said}, not a regular file\n"
    assert not (tmp_path / "a.csv").exists()
