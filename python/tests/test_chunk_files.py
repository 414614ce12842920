"""Chunk files of a zarr store that change while they are read, or are not
files at all: a clear refusal naming the chunk, or the bits unchanged; never
a crash, never fill values."""
import hashlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import make_batch
from helpers import DANGLING_LINK, NOT_REGULAR_FILES, child_env, run

zarr = pytest.importorskip("zarr")

SETS, SAMPLES, ROWS = 40, 256, 4

# compressed chunks go through zarr's decoding, raw ones are read straight
# into the caller's buffer
STORES = {"Blosc": {}, "raw rows": {"compressor": None}}


def _store(path, traces, t, rows=ROWS, **options):
    group = zarr.open_group(str(path), mode="w")
    group.array("traces", traces, chunks=(rows, 2, traces.shape[2]), **options)
    group.array("t", t)
    return path


NOT_FILES = {**NOT_REGULAR_FILES, **DANGLING_LINK}


@pytest.mark.parametrize("rows", [ROWS, 1], ids=["chunks of 4 rows", "chunks of 4096 bytes"])
@pytest.mark.parametrize("kind", NOT_FILES)
@pytest.mark.parametrize("store", STORES)
def test_a_chunk_that_is_not_a_regular_file_is_refused_by_name(capsys, tmp_path, store, kind,
                                                                rows):
    """One row of 2 x 256 doubles is 4096 bytes, the size a folder reports:
    the raw reader's size check alone would take the folder for a chunk."""
    traces, t = make_batch(SETS, SAMPLES, seed=5)
    path = _store(tmp_path / "in.zarr", traces, t, rows=rows, **STORES[store])
    chunk = path / "traces" / "1.0.0"
    chunk.unlink()
    make, what = NOT_FILES[kind]
    make(chunk)
    out = tmp_path / "out.npy"
    code, _, err = run(capsys, "evaluate", path, "-o", out, "--no-progress")
    assert code == 2
    assert err == f"cost-terms: error: {chunk}: {what}, not a regular chunk file\n" \
        if kind != "a dangling link" else \
        err == f"cost-terms: error: {chunk}: a symbolic link to nothing, not a chunk file\n"
    assert not out.exists()


READER = r"""
import hashlib, sys, time
import numpy as np
from cost_terms import stored
from cost_terms._internal.stores import StoreError

path, expected, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
runs, refusals, wrong = 0, set(), 0
end = time.monotonic() + seconds
while time.monotonic() < end or runs < 3:
    runs += 1
    try:
        R = stored.evaluate_store(path, workers=2, chunk_size=8)
    except StoreError as exc:
        refusals.add(str(exc).split(" (")[0])
        continue
    wrong += hashlib.sha256(R.tobytes()).hexdigest() != expected
print(runs, wrong, *sorted(refusals), sep="\n")
"""


@pytest.mark.parametrize("store", STORES)
def test_chunks_rewritten_while_a_reader_reads_them_never_crash_it(tmp_path, lib_path, store):
    """Each chunk is cut to nothing and written back, as `cp` over it does,
    over and over while another process evaluates the store again and again.
    Read through a memory map, a chunk cut short under the map killed the
    reader with SIGBUS; a Blosc chunk caught half written was decoded past
    its end (SIGSEGV)."""
    # Chunks of 6 MB that do not compress away: a rewrite takes long enough
    # to be caught half done (read through a map: 6 of 8 runs died).
    traces, t = make_batch(32, 50_000, seed=6)
    traces += np.random.default_rng(1).normal(0.0, 1e-3, traces.shape)
    path = _store(tmp_path / "in.zarr", traces, t, rows=8, **STORES[store])
    import cost_terms
    expected = hashlib.sha256(cost_terms.evaluate(traces, t).tobytes()).hexdigest()
    chunks = sorted((path / "traces").glob("*.0.0"))
    contents = {c: c.read_bytes() for c in chunks}
    stop = threading.Event()
    rewrites = [0]

    def rewrite():
        while not stop.is_set():
            for chunk, data in contents.items():
                with open(chunk, "r+b") as f:
                    f.truncate(0)
                    f.write(data[:len(data) // 2])
                    f.flush()
                    f.write(data[len(data) // 2:])
                rewrites[0] += 1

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
    assert wrong == 0, "a run that succeeded gave other bits than the unchanged store"
    for refusal in refusals:  # each names the store and the chunk
        assert refusal.startswith((f"{path}: traces: chunk ", f"{path / 'traces'}/",
                                   f"{path}: chunk file {path / 'traces'}/")), refusal
    # Once the writer has stopped, the store reads as it always did.
    from cost_terms import stored
    assert hashlib.sha256(stored.evaluate_store(path, workers=2).tobytes()).hexdigest() \
        == expected
