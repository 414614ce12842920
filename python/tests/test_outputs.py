"""Where results go: replaced whole or not at all, never over an input."""
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

from conftest import make_batch
from cost_terms import TERMS_PER_SET
from helpers import child_env, leftovers, run, tmpfs


@pytest.fixture
def batch_files(tmp_path):
    traces, t = make_batch(1000, 20, seed=2)
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    return tmp_path / "in.npy", tmp_path / "t.npy"


def evaluate_into(capsys, batch_files, out):
    traces, t = batch_files
    return run(capsys, "evaluate", traces, "--t", t, "-o", out)


@pytest.mark.parametrize("output", ["in.npy", "t.npy", "mask.csv", "link to in.csv",
                                    "hard link to t.npy"])
def test_output_that_is_an_input_is_refused_before_reading(capsys, tmp_path, output):
    (tmp_path / "in.npy").write_bytes(b"not read: the refusal comes first")
    np.save(tmp_path / "t.npy", np.arange(3.0))
    (tmp_path / "mask.csv").write_text("0\n")
    os.symlink(tmp_path / "in.npy", tmp_path / "link to in.csv")
    os.link(tmp_path / "t.npy", tmp_path / "hard link to t.npy")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "--mask", tmp_path / "mask.csv", "-o", tmp_path / output)
    assert code == 2 and "is the input" in err and err.count("\n") == 1, err
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.mark.parametrize("suffix", [".csv", ".npy"])
def test_full_disk_is_an_error_naming_the_output(capsys, tmp_path, batch_files, suffix):
    with tmpfs(tmp_path / "small", "size=256k") as small:
        out = small / f"out{suffix}"
        out.write_text("previous")
        code, _, err = evaluate_into(capsys, batch_files, out)
        assert (code, err) == (1, f"cost-terms: error: {out}: No space left on device\n")
        assert out.read_text() == "previous" and leftovers(small) == []


@pytest.mark.parametrize("suffix", [".csv", ".npy"])
def test_file_size_limit_is_an_error_naming_the_output(tmp_path, batch_files, lib_path, suffix):
    def limit():  # Python ignores SIGXFSZ, so writes past the limit fail with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    out = tmp_path / f"out{suffix}"
    out.write_text("previous")
    traces, t = batch_files
    done = subprocess.run([sys.executable, "-m", "cost_terms", "evaluate", str(traces), "--t",
                           str(t), "-o", str(out)], env=child_env(lib_path), preexec_fn=limit,
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, f"cost-terms: error: {out}: File too large\n")
    assert out.read_text() == "previous" and leftovers(tmp_path) == []


def test_read_only_folder_is_an_error_naming_the_output(capsys, tmp_path, batch_files):
    if os.geteuid() != 0:  # root writes into any folder whatever its mode
        folder = tmp_path / "ro"
        folder.mkdir(mode=0o555)
        code, _, err = evaluate_into(capsys, batch_files, folder / "out.csv")
        cause = "Permission denied"
    else:
        with tmpfs(tmp_path / "ro", "ro,size=64k") as folder:
            code, _, err = evaluate_into(capsys, batch_files, folder / "out.csv")
        cause = "Read-only file system"
    assert (code, err) == (1, f"cost-terms: error: {folder / 'out.csv'}: {cause}\n")


def test_folder_as_output(capsys, tmp_path, batch_files):
    (tmp_path / "results.csv").mkdir()
    code, _, err = evaluate_into(capsys, batch_files, tmp_path / "results.csv")
    assert (code, err) == (2, f"cost-terms: error: {tmp_path / 'results.csv'}: is a folder; "
                              "name a file to write\n")


def test_longest_legal_name_works(capsys, tmp_path, batch_files):
    out = tmp_path / ("r" * 251 + ".csv")
    code, _, err = evaluate_into(capsys, batch_files, out)
    assert code == 0 and out.stat().st_size > 0, err


def test_existing_output_keeps_its_mode(capsys, tmp_path, batch_files):
    out = tmp_path / "out.npy"
    out.write_text("previous")
    out.chmod(0o640)
    code, _, err = evaluate_into(capsys, batch_files, out)
    assert code == 0, err
    assert out.stat().st_mode & 0o7777 == 0o640 and np.load(out).shape == (1000, TERMS_PER_SET)


@pytest.mark.parametrize("dangling", [False, True])
def test_symlinked_output_is_written_through(capsys, tmp_path, batch_files, dangling):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "results.npy"
    if not dangling:
        target.write_text("previous")
    os.symlink(target, tmp_path / "out.npy")
    code, _, err = evaluate_into(capsys, batch_files, tmp_path / "out.npy")
    assert code == 0, err
    assert os.readlink(tmp_path / "out.npy") == str(target)
    assert np.load(target).shape == (1000, TERMS_PER_SET) and leftovers(tmp_path / "real") == []


@pytest.fixture
def one_set(tmp_path):
    traces, t = make_batch(2, 60)
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    return tmp_path


def plot_into(capsys, folder, out, source="in.npy"):
    return run(capsys, "plot", folder / source, "--t", folder / "t.npy", "--set", 1, "-o", out)


@pytest.mark.parametrize("name, start", [("set.png", b"\x89PNG\r\n"), ("set.PDF", b"%PDF-"),
                                         ("set.Svg", b"<?xml")])
def test_plot_writes_the_format_its_suffix_names(capsys, one_set, name, start):
    code, _, err = plot_into(capsys, one_set, one_set / name)
    assert code == 0, err
    content = (one_set / name).read_bytes()
    assert content.startswith(start) and (b"<svg" in content) == name.endswith("Svg")


@pytest.mark.parametrize("name, named", [("set.jpg", "suffix '.jpg'"), ("set", "no suffix"),
                                         ("set.png.bak", "suffix '.bak'")])
def test_plot_refuses_other_suffixes_before_reading(capsys, one_set, name, named):
    (one_set / "in.npy").write_bytes(b"unread")
    code, _, err = plot_into(capsys, one_set, one_set / name)
    assert (code, err) == (2, f"cost-terms: error: {one_set / name}: {named}; a figure is "
                              "written as .png, .pdf, .svg (any case)\n")
    assert not (one_set / name).exists() and leftovers(one_set) == []


def test_plot_refuses_values_it_cannot_draw(capsys, one_set):
    traces = np.load(one_set / "in.npy")
    traces[1, 0, 30] = -1e308
    np.save(one_set / "huge.npy", traces)
    code, _, err = plot_into(capsys, one_set, one_set / "set.png", "huge.npy")
    assert (code, err) == (2, "cost-terms: error: V: sample 30 is -1e+308; values beyond "
                              "±1e+300 cannot be drawn\n")
