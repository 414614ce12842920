"""A .npy trace block that changes while it is read, or is not a file at
all: the bits unchanged or a clear refusal naming the file; never a crash."""
import hashlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import NOT_REGULAR_FILES, child_env, run
from cost_terms import stored

READER = r"""
import hashlib, sys, time
import numpy as np
from cost_terms import stored
from cost_terms.io import InputError
from cost_terms._internal.stores import StoreError

path, expected, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
t = np.load(path.replace("in.npy", "t.npy"))
runs, refusals, wrong = 0, set(), 0
end = time.monotonic() + seconds
while time.monotonic() < end or runs < 3:
    runs += 1
    try:
        R = stored.evaluate_store(path, t=t, workers=2, chunk_size=8)
    except (StoreError, InputError) as exc:
        refusals.add(str(exc).split(" (")[0])
        continue
    wrong += hashlib.sha256(R.tobytes()).hexdigest() != expected
print(runs, wrong, *sorted(refusals), sep="\n")
"""

ORDERS = {"C order": np.ascontiguousarray, "Fortran order": np.asfortranarray}


@pytest.mark.parametrize("order", ORDERS)
def test_a_npy_rewritten_while_a_reader_reads_it_never_crashes_it(tmp_path, lib_path, order):
    """The file is cut to its header and written back, as `cp` over it does,
    over and over while another process evaluates it again and again.
    Through a memory map, a touch of a page past the cut killed the reader
    with SIGBUS (3 runs of 3)."""
    traces, t = make_batch(32, 50_000, seed=6)
    traces += np.random.default_rng(1).normal(0.0, 1e-3, traces.shape)
    path = tmp_path / "in.npy"
    np.save(path, ORDERS[order](traces))
    np.save(tmp_path / "t.npy", t)
    expected = hashlib.sha256(cost_terms.evaluate(traces, t).tobytes()).hexdigest()
    data = path.read_bytes()
    header = len(data) - traces.nbytes
    stop = threading.Event()
    rewrites = [0]

    def rewrite():
        while not stop.is_set():
            with open(path, "r+b") as f:
                f.truncate(header)
                f.seek(header)
                f.write(data[header:header + traces.nbytes // 2])
                f.flush()
                time.sleep(0.01)
                f.write(data[header + traces.nbytes // 2:])
            rewrites[0] += 1
            time.sleep(0.03)  # whole for a while: a reader gets going, then is cut

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        r = subprocess.run([sys.executable, "-c", READER, str(path), expected, "3"],
                           env=child_env(lib_path), capture_output=True, text=True,
                           timeout=120)
    finally:
        stop.set()
        writer.join()
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    runs, wrong, refusals = int(lines[0]), int(lines[1]), lines[2:]
    assert runs >= 3 and rewrites[0] > 0
    assert wrong == 0, "a run that succeeded gave other bits than the unchanged file"
    for refusal in refusals:
        assert refusal.startswith(str(path)), refusal
    assert hashlib.sha256(stored.evaluate_store(path, t=t, workers=2).tobytes()).hexdigest() \
        == expected


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<f4"])
def test_npy_rows_read_by_pread_keep_their_bits(capsys, tmp_path, order, dtype):
    traces, t = make_batch(37, 300, seed=3)
    traces = ORDERS[order](traces.astype(dtype))
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    expected = cost_terms.evaluate(traces.astype(np.float64), t)
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "-o", tmp_path / "R.npy", "--chunk-size", 5, "--workers", 2)
    assert code == 0, err
    assert (bits(np.load(tmp_path / "R.npy")) == bits(expected)).all()
    read, _, _ = cost_terms.read_batch(tmp_path / "in.npy", tmp_path / "t.npy")
    for rows in (slice(3, 11), slice(0, 37), slice(36, 37), slice(5, 5)):
        assert (bits(read[rows]) == bits(traces[rows])).all()
    assert (bits(read[-1]) == bits(traces[-1])).all()


NOT_FILES = NOT_REGULAR_FILES


@pytest.mark.parametrize("argument", ["input", "t"])
@pytest.mark.parametrize("kind", NOT_FILES)
def test_a_npy_that_is_not_a_regular_file_is_refused_by_name(capsys, tmp_path, kind,
                                                             argument):
    """A FIFO held the open forever; /dev/zero read as a file of zeros."""
    traces, t = make_batch(4, 50, seed=1)
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    target = tmp_path / ("in.npy" if argument == "input" else "t.npy")
    target.unlink()
    make, said = NOT_FILES[kind]
    make(target)
    code, out, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                         "-o", tmp_path / "R.npy")
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and str(target) in err and said in err, err
    assert not (tmp_path / "R.npy").exists()
