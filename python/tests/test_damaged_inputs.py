"""Damaged inputs: each ends with one line naming the file and what is wrong
with it (status 2), and writes nothing, on one machine and on a cluster."""
import json
import os

import numpy as np
import pytest

from conftest import make_batch
from helpers import run

zarr = pytest.importorskip("zarr")
h5py = pytest.importorskip("h5py")

TRACES, T = make_batch(12, 80, seed=1)


def _zarr(path):
    group = zarr.open_group(str(path), mode="w")
    group.array("traces", TRACES, chunks=(4, 2, 80))
    group.array("t", T)
    return path


def _chunk_spoiled(spoil):
    def make(path):
        chunk = _zarr(path) / "traces" / "1.0.0"
        chunk.write_bytes(spoil(chunk.read_bytes()))
        return path
    return make


def _metadata(change):
    def make(path):
        meta_file = _zarr(path) / "traces" / ".zarray"
        meta = json.loads(meta_file.read_text())
        change(meta)
        meta_file.write_text(json.dumps(meta))
        return path
    return make


def _hdf5(path, rows_written=None, **options):
    with h5py.File(path, "w") as f:
        traces = f.create_dataset("traces", shape=TRACES.shape, dtype="f8", **options)
        if rows_written is None:
            traces[...] = TRACES
        elif rows_written:
            traces[:rows_written] = TRACES[:rows_written]
        f["t"] = T
    return path


def _hdf5_inflate_fails(path):
    _hdf5(path, chunks=(4, 2, 80), compression="gzip")
    with h5py.File(path, "r") as f:
        info = f["traces"].id.get_chunk_info(1)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset)
        f.write(b"\xff" * info.size)
    return path


def _hdf5_claiming_a_trillion_sets(path):
    """26 KB that claim 10^12 sets of 2980 samples: 47.7 PB never written."""
    with h5py.File(path, "w") as f:
        f.create_dataset("traces", shape=(10**12, 2, 2980), chunks=(64, 2, 2980), dtype="f8")
        f["t"] = np.arange(2980.0)
    return path


def _hdf5_scalar_t(path):
    with h5py.File(path, "w") as f:
        f["traces"], f["t"] = TRACES, 5.0
    return path


def _set(meta, key, value):
    meta[key] = value


DAMAGED = {
    "random chunk": (".zarr", _chunk_spoiled(lambda b: os.urandom(len(b))), "chunk 1.0.0"),
    "truncated chunk": (".zarr", _chunk_spoiled(lambda b: b[:len(b) // 2]), "chunk 1.0.0"),
    "empty chunk": (".zarr", _chunk_spoiled(lambda b: b""), "chunk 1.0.0"),
    "zero chunk rows": (".zarr", _metadata(lambda m: _set(m, "chunks", [0, 2, 80])),
                        "traces: chunk shape [0, 2, 80]"),
    "negative shape": (".zarr", _metadata(lambda m: _set(m, "shape", [-8, 2, 80])),
                       "traces: shape [-8, 2, 80]"),
    "lying dtype": (".zarr", _metadata(lambda m: _set(m, "dtype", "<f4")),
                    "chunk 0.0.0 holds 5120 bytes where dtype float32"),
    "unknown codec": (".zarr", _metadata(lambda m: _set(m, "compressor", {"id": "nosuch"})),
                      "traces: metadata cannot be read (codec not available: 'nosuch')"),
    "not JSON": (".zarr", lambda p: (_zarr(p) / "traces" / ".zarray").write_text("{no") and p,
                 "traces: metadata cannot be read"),
    "HDF5 never written": (".h5", lambda p: _hdf5(p, 0, chunks=(4, 2, 80)),
                           "traces lacks 3 of its 3 chunks"),
    "HDF5 partly written": (".h5", lambda p: _hdf5(p, 4, chunks=(4, 2, 80)),
                            "traces lacks 2 of its 3 chunks"),
    "HDF5 contiguous, never written": (".h5", lambda p: _hdf5(p, 0), "traces was never written"),
    "HDF5 external file gone": (".h5", lambda p: _hdf5(p, 0, external=[("gone.bin", 0, TRACES.nbytes)]),
                                "traces cannot be read"),
    "HDF5 inflate fails": (".h5", _hdf5_inflate_fails, "chunk at rows 4 to 7"),
    "HDF5 scalar t": (".h5", _hdf5_scalar_t,
                      "t: expected a 1-D time axis, got an array of shape ()"),
    "HDF5 claiming 10^12 sets": (".h5", _hdf5_claiming_a_trillion_sets,
                                 "traces lacks 15625000000 of its 15625000000 chunks"),
}


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    folder = tmp_path_factory.mktemp("damaged")
    return {name: make(folder / (name.replace(" ", "_").replace(",", "").replace("^", "")
                                 + suffix))
            for name, (suffix, make, _) in DAMAGED.items()}


def _refused(capsys, tmp_path, path, fragment, *options):
    out = tmp_path / "out"
    out.mkdir()
    code, stdout, err = run(capsys, "evaluate", path, "-o", out / "costs.npy", *options)
    assert (code, stdout) == (2, ""), err
    assert err.startswith(f"cost-terms: error: {path}") and err.count("\n") == 1, err
    assert fragment in err
    assert os.listdir(out) == []


@pytest.mark.parametrize("name", DAMAGED)
def test_a_damaged_store_is_one_line_naming_store_and_fault(capsys, tmp_path, damaged, name):
    _refused(capsys, tmp_path, damaged[name], DAMAGED[name][2])


@pytest.mark.parametrize("name", ["random chunk", "HDF5 inflate fails",
                                  "HDF5 claiming 10^12 sets"])
def test_a_damaged_chunk_read_on_a_worker_is_named_the_same(capsys, tmp_path, damaged, name,
                                                            two_workers):
    _refused(capsys, tmp_path, damaged[name], DAMAGED[name][2],
             "--scheduler", two_workers.scheduler_address)


def _npy_with_header(path, header, data):
    header = header.ljust(117) + "\n"
    path.write_bytes(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode()
                     + data)
    return path


def test_damaged_arrays_beside_the_traces_are_named(capsys, tmp_path):
    np.save(tmp_path / "t.npy", T)
    bool_shape = _npy_with_header(
        tmp_path / "bool_shape.npy",
        "{'descr': '<f8', 'fortran_order': False, 'shape': (True, 2, 80), }",
        TRACES[:1].tobytes())
    np.savez(tmp_path / "t_2d.npz", traces=TRACES, t=np.stack((T, T)))
    cases = [
        ([bool_shape, "-t", tmp_path / "t.npy"], bool_shape,
         "header shape (True, 2, 80) is not a tuple of whole numbers"),
        ([tmp_path / "t_2d.npz"], tmp_path / "t_2d.npz",
         "t: expected a 1-D time axis, got an array of shape (2, 80)"),
    ]
    for argv, named, fragment in cases:
        code, _, err = run(capsys, "evaluate", *argv, "-o", tmp_path / "costs.npy")
        assert code == 2 and err.count("\n") == 1, err
        assert err.startswith(f"cost-terms: error: {named}: ") and fragment in err, err
    assert not (tmp_path / "costs.npy").exists()
