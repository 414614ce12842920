import ctypes
import re
from pathlib import Path

import numpy as np
import pytest

import cost_terms
from cost_terms import _lib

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
    assert lib.get_num_cost_terms() == 60


def test_explicit_path_then_environment(lib_path, monkeypatch, tmp_path):
    monkeypatch.setenv(_lib.LIBRARY_ENV, str(tmp_path / "absent.so"))
    with pytest.raises(OSError, match="absent.so: no such file"):
        cost_terms.load_library()
    # An explicit path wins over the environment.
    assert cost_terms.load_library(lib_path) is cost_terms.load_library(lib_path)
    monkeypatch.setenv(_lib.LIBRARY_ENV, lib_path)
    assert cost_terms.load_library() is cost_terms.load_library(lib_path)


def test_search_skips_unloadable_builds_and_falls_back_to_package_copy(
        lib_path, monkeypatch, tmp_path):
    broken = tmp_path / "build-x" / "src" / "libcost_terms.so"
    broken.parent.mkdir(parents=True)
    broken.write_bytes(b"not an ELF file")
    copy = tmp_path / "pkg" / "libcost_terms.so.0"
    copy.parent.mkdir()
    copy.write_bytes(Path(lib_path).read_bytes())
    monkeypatch.delenv(_lib.LIBRARY_ENV, raising=False)
    monkeypatch.setattr(_lib, "_build_tree_candidates", lambda: [broken])
    monkeypatch.setattr(_lib, "_package_candidates", lambda: [copy])
    lib = cost_terms.load_library()
    assert lib._name == str(copy.resolve())
    monkeypatch.setattr(_lib, "_package_candidates", lambda: [])
    with pytest.raises(OSError, match="cannot find libcost_terms.so.*build-x"):
        cost_terms.load_library()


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
        lib.all_cost_terms(np.empty((1, 60)), np.zeros((1, 2, 4)), good,
                           np.zeros(1, dtype=np.int8), 4, 1, cost_terms.PROGRESS_FUNC_TYPE())


def test_null_callback_is_the_empty_instance(lib):
    R = np.zeros((2, 60))
    lib.all_cost_terms(R, np.zeros((2, 2, 3)), np.arange(3.0), np.array([1, 0], np.uint8),
                       3, 2, cost_terms.PROGRESS_FUNC_TYPE())
    assert np.isposinf(R[0]).all() and np.isfinite(R[1, :2]).all()
