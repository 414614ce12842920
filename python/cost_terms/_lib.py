"""Finding and loading the shared object, with one prototype per C function.

Every array argument is a numpy.ctypeslib.ndpointer, so an array of the wrong
dtype or layout raises ctypes.ArgumentError instead of handing C a pointer to
bytes it would misread.  Output arrays must also be writeable.
"""
import ctypes
import glob
import os
import threading
from pathlib import Path

import numpy as np
from numpy.ctypeslib import ndpointer

LIBRARY_ENV = "COST_TERMS_LIBRARY"
LIBRARY_GLOB = "libcost_terms.so*"

# int (*progress_update_func_ptr)(int); PROGRESS_FUNC_TYPE() is the null pointer.
PROGRESS_FUNC_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)

_IN = ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")
_OUT = ndpointer(dtype=np.float64, flags=("C_CONTIGUOUS", "WRITEABLE"))
_MASK = ndpointer(dtype=np.uint8, flags="C_CONTIGUOUS")
_int = ctypes.c_int
_long = ctypes.c_long
_double = ctypes.c_double

# name: (restype, argtypes), in the order of the C declarations.
PROTOTYPES = {
    "array_max_double": (_double, [_IN, _int]),
    "array_min_double": (_double, [_IN, _int]),
    "argmax": (_int, [_IN, _int]),
    "argmin": (_int, [_IN, _int]),
    "max_int": (_int, [_int, _int]),
    "min_int": (_int, [_int, _int]),
    "sub_abs": (None, [_OUT, _IN, _double, _int]),
    "get_dt_start": (_int, [_int, _IN, _IN, _double, _int, _double]),
    "get_t_start": (_double, [_int, _IN, _IN, _double, _int, _double]),
    "get_dt_end": (_int, [_int, _IN, _IN, _double, _int, _double]),
    "get_t_end": (_double, [_int, _IN, _IN, _double, _int, _double]),
    "apd": (_double, [_IN, _IN, _int, _int, _OUT]),
    "apd_up_xy": (_double, [_IN, _IN, _int, _int, _int, _OUT]),
    "time_up": (_double, [_IN, _IN, _int, _int, _int, _OUT]),
    "time_down": (_double, [_IN, _IN, _int, _int, _int, _OUT]),
    "dv_dt_max": (_double, [_IN, _IN, _int]),
    "trapz": (_double, [_IN, _IN, _int, _double]),
    "compute_integral": (_double, [_IN, _IN, _int, _int]),
    "get_num_cost_terms": (_int, []),
    "cost_terms_trace": (None, [_OUT, _IN, _IN, _int]),
    "full_cost_terms": (None, [_OUT, _IN, _IN, _IN, _int]),
    "fill_cost_array_with_inf": (None, [_OUT]),
    "all_cost_terms": (None, [_OUT, _IN, _IN, _MASK, _long, _long, PROGRESS_FUNC_TYPE]),
}

_PACKAGE_DIR = Path(__file__).resolve().parent
_REPO_DIR = _PACKAGE_DIR.parent.parent

_loaded = {}
_loaded_lock = threading.Lock()


def _build_tree_candidates():
    """Shared objects in the repository's build folders, release build first."""
    preferred = [_REPO_DIR / "build" / "release" / "src" / "libcost_terms.so"]
    found = sorted(glob.glob(str(_REPO_DIR / "build*" / "src" / "libcost_terms.so")))
    found += sorted(glob.glob(str(_REPO_DIR / "build*" / "*" / "src" / "libcost_terms.so")))
    return preferred + [Path(p) for p in found if Path(p) not in preferred]


def _package_candidates():
    return [Path(p) for p in sorted(glob.glob(str(_PACKAGE_DIR / LIBRARY_GLOB)))]


def _declare(lib):
    for name, (restype, argtypes) in PROTOTYPES.items():
        try:
            func = getattr(lib, name)
        except AttributeError:
            raise OSError(f"{lib._name}: does not export {name}") from None
        func.restype = restype
        func.argtypes = argtypes
    count = lib.get_num_cost_terms()
    if count != 60:
        raise OSError(f"{lib._name}: get_num_cost_terms() returned {count}, expected 60")
    return lib


def _open(path):
    key = os.path.realpath(path)
    with _loaded_lock:
        lib = _loaded.get(key)
        if lib is None:
            lib = _declare(ctypes.CDLL(key))
            _loaded[key] = lib
        return lib


def find_library():
    """Path of the shared object that load_library() would open, or None.

    Order: $COST_TERMS_LIBRARY, the repository's build folders, then a copy
    inside the package folder.  Only the first existing file is reported.
    """
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return Path(env)
    for path in _build_tree_candidates() + _package_candidates():
        if path.is_file():
            return path
    return None


def load_library(path=None):
    """The shared object as a ctypes.CDLL with every prototype declared.

    An explicit path or $COST_TERMS_LIBRARY must name a loadable library;
    otherwise the build folders and the package folder are tried in turn,
    skipping files that do not load (e.g. sanitizer builds).
    """
    if path is not None:
        return _open(os.fspath(path))
    env = os.environ.get(LIBRARY_ENV)
    if env:
        if not os.path.isfile(env):
            raise OSError(f"{LIBRARY_ENV}={env}: no such file")
        return _open(env)
    failures = []
    for candidate in _build_tree_candidates() + _package_candidates():
        if not candidate.is_file():
            continue
        try:
            return _open(str(candidate))
        except OSError as exc:
            failures.append(f"{candidate}: {exc}")
    detail = "; ".join(failures) if failures else "none found"
    raise OSError(
        "cannot find libcost_terms.so: pass its path, set "
        f"{LIBRARY_ENV}, build it under {_REPO_DIR}/build/release, or copy it "
        f"into {_PACKAGE_DIR} ({detail})")


def resolve(library):
    """A loaded library from None, a path, or an already loaded library."""
    if library is None:
        return load_library()
    if isinstance(library, (str, bytes, os.PathLike)):
        return load_library(library)
    return library
