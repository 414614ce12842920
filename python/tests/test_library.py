import ctypes
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import cost_terms
from conftest import bits
from cost_terms._internal import lib as _lib

HEADER = Path(__file__).resolve().parents[2] / "src" / "cost_terms.h"


def _header_declarations():
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    decls = {}
    for ret, name, params in re.findall(
            r"COST_TERMS_API\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", text):
        params = [" ".join(p.split()) for p in params.split(",")]
        if params == ["void"]:
            params = []
        decls[name] = (" ".join(ret.split()), [re.sub(r"\s*\w+$", "", p) for p in params])
    return decls


def _c_type(argtype):
    """The C spelling that a ctypes argtype stands for."""
    if argtype is ctypes.c_int:
        return "int"
    if argtype is ctypes.c_long:
        return "long"
    if argtype is ctypes.c_double:
        return "double"
    if argtype is _lib.PROGRESS_FUNC_TYPE:
        return "progress_update_func_ptr"
    if argtype is None:
        return "void"
    element = {np.dtype(np.float64): "double", np.dtype(np.uint8): "uint8_t"}[argtype._dtype_]
    flags = np.ctypeslib._flags_fromnum(argtype._flags_)
    assert "C_CONTIGUOUS" in flags
    return f"{element} *" if "WRITEABLE" in flags else f"const {element} *"


@pytest.mark.skipif(not HEADER.is_file(), reason="header not beside the package")
def test_prototypes_match_the_header():
    decls = _header_declarations()
    assert len(decls) == 23
    assert sorted(decls) == sorted(_lib.PROTOTYPES)
    for name, (restype, argtypes) in _lib.PROTOTYPES.items():
        ret, params = decls[name]
        assert _c_type(restype) == ret, name
        assert [_c_type(a) for a in argtypes] == params, name


def test_loaded_library_has_every_prototype(lib):
    for name, (restype, argtypes) in _lib.PROTOTYPES.items():
        func = getattr(lib, name)
        assert func.restype is restype and func.argtypes == argtypes, name
    assert lib.get_num_cost_terms() == cost_terms.TERMS_PER_SET


def test_explicit_path_then_environment(lib_path, monkeypatch, tmp_path):
    monkeypatch.setenv(_lib.LIBRARY_ENV, str(tmp_path / "absent.so"))
    with pytest.raises(cost_terms.LibraryNotFoundError, match="absent.so: no such file"):
        cost_terms.load_library()
    (tmp_path / "text.so").write_text("not a library")
    monkeypatch.setenv(_lib.LIBRARY_ENV, str(tmp_path / "text.so"))
    with pytest.raises(cost_terms.LibraryNotFoundError, match="text.so: cannot be loaded"):
        cost_terms.load_library()
    # An explicit path wins over the environment.
    assert cost_terms.load_library(lib_path) is cost_terms.load_library(lib_path)
    monkeypatch.setenv(_lib.LIBRARY_ENV, lib_path)
    assert cost_terms.load_library() is cost_terms.load_library(lib_path)


def test_search_order_package_copy_then_build_tree_skipping_unloadable(
        lib_path, monkeypatch, tmp_path):
    copy = tmp_path / "pkg" / "libcost_terms.so"
    copy.parent.mkdir()
    broken = tmp_path / "build-x" / "src" / "libcost_terms.so"
    broken.parent.mkdir(parents=True)
    broken.write_bytes(b"not an ELF file")
    build = tmp_path / "build" / "src" / "libcost_terms.so"
    build.parent.mkdir(parents=True)
    build.write_bytes(Path(lib_path).read_bytes())
    monkeypatch.delenv(_lib.LIBRARY_ENV, raising=False)
    monkeypatch.setattr(_lib, "_package_candidates", lambda: [copy])
    monkeypatch.setattr(_lib, "_build_tree_candidates", lambda: [broken, build])
    monkeypatch.setattr(_lib, "_system_names", lambda: ["libcost_terms_absent.so.0"])
    assert _lib.library_path(cost_terms.load_library()) == build.resolve()
    copy.write_bytes(Path(lib_path).read_bytes())
    assert _lib.library_path(cost_terms.load_library()) == copy.resolve()
    copy.unlink()
    build.unlink()
    with pytest.raises(cost_terms.LibraryNotFoundError) as failure:
        cost_terms.load_library()
    message = str(failure.value)
    for place in ("$COST_TERMS_LIBRARY: not set", f"{copy}: missing", f"{broken}: ",
                  f"{build}: missing", "libcost_terms_absent.so.0: not found by the dynamic loader",
                  "pip install --no-build-isolation ./python", "COST_TERMS_LIBRARY=/path/to/"):
        assert place in message
    assert "\n" not in message and cost_terms.find_library() is None


def _copy_of_package(tmp_path):
    """The package installed outside any checkout without a library of its
    own, as a distribution that ships the library separately would."""
    import shutil
    site = tmp_path / "site"
    shutil.copytree(Path(cost_terms.__file__).parent, site / "cost_terms",
                    ignore=shutil.ignore_patterns("libcost_terms.so*", "__pycache__"))
    info = site / f"cost_terms-{cost_terms.__version__}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: cost_terms\n"
                                   f"Version: {cost_terms.__version__}\n")
    return site


def test_system_library_found_by_the_dynamic_loader(lib_path, tmp_path):
    """As after cmake --install into a prefix on the loader's path."""
    site = _copy_of_package(tmp_path)
    libdir = tmp_path / "prefix" / "lib"
    libdir.mkdir(parents=True)
    soname = f"libcost_terms.so.{cost_terms.__version__.split('.')[0]}"
    (libdir / soname).write_bytes(Path(lib_path).read_bytes())
    (libdir / "cost_terms_version.txt").write_text("9.8.7\n")
    env = {k: v for k, v in os.environ.items() if k != _lib.LIBRARY_ENV}
    code = ("import cost_terms; info = cost_terms.version_info(); "
            "print(info.library, info.library_path)")
    found = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                           text=True, env=dict(env, PYTHONPATH=str(site), LD_LIBRARY_PATH=str(libdir)))
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == ["9.8.7", str(libdir / soname)]
    (tmp_path / "in.csv").write_text("0,1,2\n1,3,4\n")
    missing = subprocess.run([sys.executable, "-m", "cost_terms", "evaluate", "in.csv",
                              "-o", "out.csv"], cwd=tmp_path,
                             capture_output=True, text=True, env=dict(env, PYTHONPATH=str(site)))
    assert missing.returncode == 1 and missing.stdout == ""
    assert missing.stderr.startswith("cost-terms: error: cannot load libcost_terms.so; looked at:")
    assert missing.stderr.count("\n") == 1 and str(site / "cost_terms") in missing.stderr
    assert not (tmp_path / "out.csv").exists()
    version = subprocess.run([sys.executable, "-m", "cost_terms", "--version"], cwd=tmp_path,
                             capture_output=True, text=True, env=dict(env, PYTHONPATH=str(site)))
    package_line, library_line = version.stdout.splitlines()
    assert version.returncode == 1 and package_line == f"cost-terms {cost_terms.__version__}"
    assert library_line.startswith("library: not loaded (cannot load libcost_terms.so;")


def test_ndpointer_refuses_wrong_dtype_layout_and_readonly_output(lib):
    good = np.arange(4.0)
    with pytest.raises(ctypes.ArgumentError, match="float64"):
        lib.array_max_double(np.arange(4, dtype=np.float32), 4)
    with pytest.raises(ctypes.ArgumentError, match="C_CONTIGUOUS"):
        lib.array_max_double(np.arange(8.0)[::2], 4)
    frozen = np.empty(4)
    frozen.flags.writeable = False
    with pytest.raises(ctypes.ArgumentError, match="WRITEABLE"):
        lib.sub_abs(frozen, good, 1.0, 4)
    with pytest.raises(ctypes.ArgumentError, match="uint8"):
        lib.all_cost_terms(np.empty((1, cost_terms.TERMS_PER_SET)), np.zeros((1, 2, 4)), good,
                           np.zeros(1, dtype=np.int8), 4, 1, cost_terms.PROGRESS_FUNC_TYPE())


def misaligned(x):
    """A copy of x whose doubles start one byte past an aligned address."""
    raw = np.zeros(x.size * 8 + 1, np.uint8)
    out = np.frombuffer(raw.data, np.float64, count=x.size, offset=1).reshape(x.shape)
    out[...] = x
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


# Unpickled and offset buffers (a Dask worker's block) are contiguous but can
# be misaligned; the library must never read doubles from such an address.
def test_misaligned_arrays_are_refused_raw_and_copied_by_the_wrappers(lib, sample):
    traces, t = sample
    with pytest.raises(ctypes.ArgumentError, match="ALIGNED"):
        lib.array_max_double(misaligned(t), t.size)
    assert (bits(cost_terms.evaluate(misaligned(traces[:3]), misaligned(t)))
            == bits(cost_terms.evaluate(traces[:3], t))).all()
    V = traces[0, 0]
    assert bits(cost_terms.apd(misaligned(V), misaligned(t), 50)) == bits(cost_terms.apd(V, t, 50))


def test_null_callback_is_the_empty_instance(lib):
    R = np.zeros((2, cost_terms.TERMS_PER_SET))
    lib.all_cost_terms(R, np.zeros((2, 2, 3)), np.arange(3.0), np.array([1, 0], np.uint8),
                       3, 2, cost_terms.PROGRESS_FUNC_TYPE())
    assert np.isposinf(R[0]).all() and np.isfinite(R[1, :2]).all()
