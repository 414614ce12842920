import os
import re
import subprocess
import tracemalloc

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import run
from cost_terms._internal import stores
from cost_terms import files

zarr = pytest.importorskip("zarr")
h5py = pytest.importorskip("h5py")


@pytest.fixture(scope="module")
def data():
    traces, t = make_batch(23, 80, seed=5)
    mask = np.zeros(23, np.uint8)
    mask[[3, 22]] = 1
    return traces, t, mask, cost_terms.evaluate(traces, t, mask=mask)


def write_store(path, rows=5, **arrays):
    """A zarr group or an HDF5 file holding `arrays`, chosen by the suffix;
    by default five rows a chunk, so that a read spans chunks."""
    def chunks(value):
        return (min(rows, len(value)),) + value.shape[1:] if value.ndim > 1 else None

    if path.suffix == ".zarr":
        group = zarr.open_group(str(path), mode="w")
        for name, value in arrays.items():
            group.array(name, value, chunks=chunks(value))
    else:
        with h5py.File(path, "w") as f:
            for name, value in arrays.items():
                f.create_dataset(name, data=value, chunks=chunks(value))
    return path


LAYOUTS = ["traces", "V and Ca"]
SUFFIXES = [".zarr", ".h5", ".hdf5"]


def layout_arrays(layout, traces, t, mask):
    if layout == "traces":
        return dict(traces=traces, t=t, mask=mask)
    return dict(V=traces[:, 0], Ca=traces[:, 1], t=t, mask=mask)


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_read_batch_reads_only_the_rows_asked_for(tmp_path, data, suffix, layout, monkeypatch):
    traces, t, mask, _ = data
    path = write_store(tmp_path / f"in{suffix}", **layout_arrays(layout, traces, t, mask))
    source, t_read, mask_read = cost_terms.read_batch(path)
    assert source.shape == traces.shape and (bits(t_read) == bits(t)).all()
    assert (mask_read == mask).all()
    asked = []
    real_rows = stores.StoreTraces._rows
    monkeypatch.setattr(stores.StoreTraces, "_rows",
                        lambda self, rows: asked.append(rows) or real_rows(self, rows))
    assert (bits(source[4:9]) == bits(traces[4:9])).all()
    assert (bits(source[-1, 1, :7]) == bits(traces[-1, 1, :7])).all()
    assert asked == [slice(4, 9, 1), slice(22, 23)]


@pytest.mark.parametrize("out_suffix", [".npy", ".csv", ".zarr"])
@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_cli_streams_a_store_into_every_output(capsys, tmp_path, data, suffix, layout,
                                               out_suffix):
    traces, t, mask, expected = data
    src = write_store(tmp_path / f"in{suffix}", **layout_arrays(layout, traces, t, mask))
    out = tmp_path / f"out{out_suffix}"
    assert run(capsys, "evaluate", src, "-o", out, "--chunk-size", 4) == (0, "", "")
    if out_suffix == ".zarr":
        group = zarr.open_group(str(out), mode="r")
        R = group["costs"][...]
        assert group.attrs["term_names"] == cost_terms.TERM_NAMES
        assert (group["mask"][...] == mask).all()
    elif out_suffix == ".npy":
        R = np.load(out)
    else:  # the terms follow the set and mask columns
        header = out.read_text().split("\n", 1)[0].split(",")
        R = np.loadtxt(out, delimiter=",", skiprows=1, ndmin=2)[:, header.index("V_peak"):]
    assert (bits(R) == bits(expected)).all()
    assert sorted(os.listdir(tmp_path)) == sorted([src.name, out.name])


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MB tmpfs, really full once 1 MB is written."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    folder = tmp_path / "small"
    folder.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)],
                           capture_output=True, text=True)
    if mount.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_zarr_output_replaces_an_old_store_whole_and_only_on_success(capsys, tmp_path,
                                                                      small_disk):
    traces, t = make_batch(6000, 12, seed=8)  # 2.9 MB of costs, little of it compressible
    src = write_store(tmp_path / "in.zarr", rows=1000, traces=traces, t=t)
    out = small_disk / "out.zarr"
    zarr.open_group(str(out), mode="w").array("costs", np.zeros((2, cost_terms.TERMS_PER_SET)))
    code, _, err = run(capsys, "evaluate", src, "-o", out, "--chunk-size", 1000)
    assert code == 1 and err == f"cost-terms: error: {out}: No space left on device\n"
    assert zarr.open_group(str(out), mode="r")["costs"].shape == (2, cost_terms.TERMS_PER_SET)  # the old one
    assert os.listdir(small_disk) == ["out.zarr"]

    few = write_store(tmp_path / "few.zarr", traces=traces[:50], t=t)
    assert run(capsys, "evaluate", few, "-o", out)[0] == 0
    group = zarr.open_group(str(out), mode="r")
    assert "mask" not in group
    assert (bits(group["costs"][...]) == bits(cost_terms.evaluate(traces[:50], t))).all()
    assert os.listdir(small_disk) == ["out.zarr"]


def test_zarr_output_through_a_link_and_beside_a_dead_run(capsys, tmp_path, data):
    traces, t, mask, expected = data
    src = write_store(tmp_path / "in.h5", traces=traces, t=t, mask=mask)
    real = tmp_path / "real.zarr"
    zarr.open_group(str(real), mode="w")
    (tmp_path / "link.zarr").symlink_to(real)
    dead = subprocess.Popen(["true"])  # a pid that no process holds any more
    dead.wait()
    host = files._host()
    stale = tmp_path / f".cost-terms.{host}.{dead.pid}.abc.tmp"
    live = tmp_path / f".cost-terms.{host}.{os.getpid()}.abc.tmp"
    for folder in (stale, live):
        (folder / "costs").mkdir(parents=True)
    assert run(capsys, "evaluate", src, "-o", tmp_path / "link.zarr")[0] == 0
    assert (tmp_path / "link.zarr").is_symlink()
    assert (bits(zarr.open_group(str(real), mode="r")["costs"][...]) == bits(expected)).all()
    assert not stale.exists() and live.exists()  # only a dead run's store is removed


def _bad_stores(folder):
    """name: (store path, expected fragment of the one-line message)."""
    good, t = make_batch(6, 10)
    cases = {
        "no traces": (dict(t=t), r"holds \['t'\]; expected 'traces' or 'V' and 'Ca'"),
        "flat traces": (dict(traces=good[:, 0], t=t), r"traces must have shape \(N, 2, L\), "
                                                       r"got \(6, 10\)"),
        "V alone, 1-D": (dict(V=good[0, 0], t=t), "expected 'traces' or 'V' and 'Ca'"),
        "V and Ca differ": (dict(V=good[:, 0], Ca=good[:4, 1], t=t),
                            r"got \(6, 10\) and \(4, 10\)"),
        "complex": (dict(traces=good.astype(complex), t=t), "traces has dtype complex128"),
        "no t": (dict(traces=good), "no time axis"),
        "t length": (dict(traces=good, t=t[:-1]), "10 samples but the time axis has 9"),
        "mask length": (dict(traces=good, t=t, mask=np.zeros(5, np.uint8)),
                        "has 5 entries for 6 parameter sets"),
        "mask dtype": (dict(traces=good, t=t, mask=np.zeros(6, np.float32)),
                       "dtype float32 is not bool or integer"),
    }
    paths = {}
    for suffix in (".zarr", ".h5"):
        for name, (arrays, fragment) in cases.items():
            path = folder / f"{name.replace(' ', '_')}{suffix}"
            paths[f"{name} {suffix}"] = (write_store(path, **arrays), fragment)
    holes = write_store(folder / "holes.zarr", traces=good, t=t)
    os.remove(holes / "traces" / "1.0.0")
    paths["missing chunk"] = (holes, "traces lacks 1 of its 2 chunks")
    (folder / "empty.zarr").mkdir()
    paths["not a group"] = (folder / "empty.zarr", "empty.zarr: not a zarr group")
    (folder / "text.h5").write_text("not hdf5")
    paths["not hdf5"] = (folder / "text.h5", "text.h5: not a readable HDF5 file")
    paths["missing"] = (folder / "none.zarr", "none.zarr: No such file or directory")
    return paths


def test_bad_store_ends_with_one_line_and_status_2(capsys, tmp_path):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    for name, (path, fragment) in _bad_stores(tmp_path).items():
        for out in ("o.npy", "o.zarr"):
            code, stdout, err = run(capsys, "evaluate", path, "-o", out_dir / out)
            assert code == 2 and stdout == "", name
            assert err.startswith("cost-terms: error: ") and err.count("\n") == 1, (name, err)
            assert str(path) in err and re.search(fragment, err), (name, err)
            assert os.listdir(out_dir) == [], name


def test_zarr_output_never_replaces_what_is_not_a_zarr_group(capsys, tmp_path, data):
    traces, t, _, _ = data
    src = write_store(tmp_path / "in.h5", traces=traces, t=t)
    (tmp_path / "notes.zarr").mkdir()
    (tmp_path / "notes.zarr" / "keep.txt").write_text("mine")
    (tmp_path / "file.zarr").write_text("mine")
    for target in ("notes.zarr", "file.zarr"):
        code, _, err = run(capsys, "evaluate", src, "-o", tmp_path / target)
        assert code == 2 and "exists and is not a zarr group" in err
    assert (tmp_path / "notes.zarr" / "keep.txt").read_text() == "mine"
    assert (tmp_path / "file.zarr").read_text() == "mine"


@pytest.mark.parametrize("suffix", [".zarr", ".h5"])
def test_a_large_store_is_streamed_in_bounded_memory(capsys, tmp_path, suffix):
    count, length, chunk = 16000, 200, 40
    traces, t = make_batch(count, length, seed=2)
    src = write_store(tmp_path / f"in{suffix}", rows=chunk, V=traces[:, 0], Ca=traces[:, 1], t=t)
    expected = cost_terms.evaluate(traces, t)
    del traces
    tracemalloc.start()
    try:
        code, _, err = run(capsys, "evaluate", src, "-o", tmp_path / "out.npy",
                           "--chunk-size", chunk)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert code == 0, err
    one_chunk = chunk * (2 * length + cost_terms.TERMS_PER_SET) * 8
    # Whole input: 51 MB; whole output: 7.7 MB; one chunk of traces and rows:
    # 0.15 MB.  The bound leaves room for a cluster's threads, which tracemalloc
    # counts too when one runs in this process.
    assert peak < 20 * one_chunk < count * cost_terms.TERMS_PER_SET * 8 / 2, (peak, one_chunk)
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()


# Store layouts as writers make them: the read path takes chunk files of
# raw rows straight into its buffers and leaves every other layout to zarr.
READ_LAYOUTS = {
    # name: (array options, rows read from the chunk files themselves)
    "Blosc-compressed": (dict(), False),
    "raw rows": (dict(compressor=None), True),
    "raw rows, nested chunk keys": (dict(compressor=None, dimension_separator="/"), True),
    "raw, chunks splitting V from Ca": (dict(compressor=None, chunks=(5, 1, 80)), False),
    "raw float32": (dict(compressor=None, dtype="f4"), False),
    "raw big-endian": (dict(compressor=None, dtype=">f8"), False),
    "raw Fortran order": (dict(compressor=None, order="F"), False),
}


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("layout", READ_LAYOUTS)
def test_evaluate_reads_each_store_layout_in_its_threads(capsys, tmp_path, data, layout,
                                                         workers):
    traces, t, mask, expected = data
    options, raw = READ_LAYOUTS[layout]
    options = dict(dict(chunks=(5, 2, 80)), **options)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    values = traces.astype(options.get("dtype", "f8"))
    group.array("traces", values, **options)
    group.array("t", t)
    group.array("mask", mask)
    source, _, _ = cost_terms.read_batch(tmp_path / "in.zarr")
    # Within a chunk, across chunk edges, the short last chunk.
    for a, b in [(0, 23), (3, 4), (4, 12), (12, 23), (22, 23)]:
        buffer = np.full((b - a + 2, 2, 80), np.nan)
        assert (bits(source.read_into(a, b, buffer)) == bits(values[a:b].astype("f8"))).all()
    assert source._raw == raw
    if values.dtype != traces.dtype:
        expected = cost_terms.evaluate(values, t, mask=mask)
    # 7 rows a chunk: rounded up to 10, two store chunks; the last one short.
    code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "out.npy",
                       "--chunk-size", 7, "--workers", workers)
    assert code == 0, err
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()


@pytest.mark.parametrize("layout", ["traces", "V and Ca"])
@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<f4", "<i4"])
def test_hdf5_rows_read_into_a_buffer_keep_their_bits(tmp_path, data, dtype, layout):
    # float64 goes straight from HDF5 into the buffer; bits a conversion
    # could touch: a NaN payload, -0.0, a subnormal, an infinity.
    traces, t, _, _ = data
    values = traces.copy()
    values[2, 0, :4] = [np.uint64(0x7FF0_0000_0000_0BAD).view(np.float64), -0.0, 5e-324, -np.inf]
    if dtype.endswith("i4"):
        values = np.round(traces * 1000)
    values = values.astype(dtype)
    arrays = dict(traces=values) if layout == "traces" else dict(V=values[:, 0], Ca=values[:, 1])
    write_store(tmp_path / "in.h5", t=t, **arrays)
    source, _, _ = cost_terms.read_batch(tmp_path / "in.h5")
    expected = values.astype("f8")
    for a, b in [(0, 23), (3, 4), (4, 12), (12, 23), (22, 23)]:
        buffer = np.full((b - a + 2, 2, 80), np.nan)
        assert (bits(source.read_into(a, b, buffer)) == bits(expected[a:b])).all(), (a, b)
    buffer = np.full((3, 2, 80), np.nan)  # pieces of 3 rows, the last one of 2
    for first, n in source.pieces(0, 23, buffer):
        assert (bits(buffer[:n]) == bits(expected[first:first + n])).all(), first


@pytest.mark.parametrize("workers", [1, 3])
def test_a_chunk_file_cut_short_fails_the_run_from_any_thread(capsys, tmp_path, data, workers):
    traces, t, _, _ = data
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(5, 2, 80), compressor=None)
    group.array("t", t)
    with open(tmp_path / "in.zarr" / "traces" / "3.0.0", "r+b") as f:
        f.truncate(100)
    code, out, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "out.npy",
                         "--chunk-size", 5, "--workers", workers)
    assert code == 2 and out == "" and len(err.splitlines()) == 1, err
    assert not (tmp_path / "out.npy").exists()


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("layout", ["V, raw rows", "V, Blosc", "traces (N, 1, L), raw rows"])
def test_evaluate_reads_v_only_stores_in_its_threads(capsys, tmp_path, data, layout, workers):
    traces, t, mask, _ = data
    V = traces[:, 0]
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    if layout.startswith("traces"):
        group.array("traces", V[:, np.newaxis], chunks=(5, 1, 80), compressor=None)
    else:
        group.array("V", V, chunks=(5, 80), **({} if "Blosc" in layout else {"compressor": None}))
    group.array("t", t)
    group.array("mask", mask)
    code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "out.npy",
                       "--chunk-size", 7, "--workers", workers)
    assert code == 0, err
    expected = cost_terms.evaluate(V[:, np.newaxis], t, mask=mask)
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()
