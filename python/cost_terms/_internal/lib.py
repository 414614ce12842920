"""Finding and loading the shared object, with one prototype per C function.

Every array argument is a numpy.ctypeslib.ndpointer, so an array of the wrong
dtype or layout raises ctypes.ArgumentError instead of handing C a pointer to
bytes it would misread.  Output arrays must also be writeable.
"""
import ctypes
import ctypes.util
import functools
import glob
import itertools
import os
import threading
from pathlib import Path
from typing import NamedTuple, Optional, Union

import numpy as np
from numpy.ctypeslib import ndpointer

from . import checkout
from .layout import TERMS_PER_TRACE
from .version import package_version

LIBRARY_ENV = "COST_TERMS_LIBRARY"
LIBRARY_GLOB = "libcost_terms.so*"

# int (*progress_update_func_ptr)(int); PROGRESS_FUNC_TYPE() is the null pointer.
PROGRESS_FUNC_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)

# Aligned too: a double read from a misaligned address is undefined in C++.
_IN = ndpointer(dtype=np.float64, flags=("C_CONTIGUOUS", "ALIGNED"))
_OUT = ndpointer(dtype=np.float64, flags=("C_CONTIGUOUS", "ALIGNED", "WRITEABLE"))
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

_PACKAGE_DIR = checkout.PACKAGE_DIR
_REPO_DIR = checkout.REPO_DIR
LIBRARY_NAME = "libcost_terms.so"
VERSION_FILE = "cost_terms_version.txt"
_RTLD_DI_LINKMAP = 2

_loaded = {}
_loaded_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """No loadable libcost_terms.so in any of the places searched."""


def _package_candidates():
    """The copy a wheel installs inside the package."""
    extra = [Path(p) for p in sorted(glob.glob(str(_PACKAGE_DIR / LIBRARY_GLOB)))]
    first = _PACKAGE_DIR / LIBRARY_NAME
    return [first] + [p for p in extra if p != first]


def _build_tree_candidates():
    """Shared objects in the checkout's build folders, release build first.

    The other build folders are globbed only once the release build has been
    tried: every evaluate() without a library comes through here, and these
    globs took some 70 of the search's 170 microseconds.
    """
    if not checkout.in_checkout():
        return
    preferred = _REPO_DIR / "build" / "release" / "src" / LIBRARY_NAME
    yield preferred
    found = sorted(glob.glob(str(_REPO_DIR / "build*" / "src" / LIBRARY_NAME)))
    found += sorted(glob.glob(str(_REPO_DIR / "build*" / "*" / "src" / LIBRARY_NAME)))
    yield from (Path(p) for p in found if Path(p) != preferred)


@functools.lru_cache(maxsize=None)
def _system_names():
    """Names for the dynamic loader, which searches LD_LIBRARY_PATH, the
    ld.so cache and the default folders.

    Found once per process: find_library runs ldconfig and the compiler as
    subprocesses (some 18 ms), and the loader reads LD_LIBRARY_PATH only at
    start-up, so the answer would not change from one call to the next.
    """
    # An installed library answers to its SONAME, which carries the major
    # version, and to the development link.
    major = package_version().split(".")[0]
    sonames = [f"{LIBRARY_NAME}.{major}"] if major.isdigit() else []
    names = []
    found = ctypes.util.find_library("cost_terms")
    for name in ([found] if found else []) + sonames + [LIBRARY_NAME]:
        if name not in names:
            names.append(name)
    return names


class _LinkMap(ctypes.Structure):
    _fields_ = [("l_addr", ctypes.c_void_p), ("l_name", ctypes.c_char_p)]


def library_path(lib: ctypes.CDLL) -> Path:
    """Absolute path of the file behind a loaded library, as the loader sees it.

    Parameters
    ----------
    lib : ctypes.CDLL
        A library returned by `load_library`.

    Returns
    -------
    pathlib.Path
        Symbolic links resolved; for a library opened by name (found by the
        dynamic loader) this is the file the loader chose.
    """
    linkmap = ctypes.POINTER(_LinkMap)()
    dlinfo = getattr(ctypes.CDLL(None), "dlinfo", None)  # in libc since glibc 2.34
    if dlinfo is not None \
            and dlinfo(ctypes.c_void_p(lib._handle), _RTLD_DI_LINKMAP, ctypes.byref(linkmap)) == 0 \
            and linkmap and linkmap.contents.l_name:
        return Path(os.path.realpath(os.fsdecode(linkmap.contents.l_name)))
    return Path(os.path.realpath(lib._name))


def library_version(lib: ctypes.CDLL) -> str:
    """Version recorded by the build beside a loaded library.

    Returns
    -------
    str
        The contents of cost_terms_version.txt next to the shared object
        (the header's COST_TERMS_VERSION, written by the build, since the
        library exports no version function); "unknown" when it is absent.
    """
    try:
        return (library_path(lib).parent / VERSION_FILE).read_text().strip() or "unknown"
    except OSError:
        return "unknown"


def _declare(lib):
    for name, (restype, argtypes) in PROTOTYPES.items():
        try:
            func = getattr(lib, name)
        except AttributeError:
            raise OSError(f"{lib._name}: does not export {name}") from None
        func.restype = restype
        func.argtypes = argtypes
    # Every result buffer is sized from the package's layout: a library of
    # another layout would write past it.
    count = lib.get_num_cost_terms()
    if count != 2 * TERMS_PER_TRACE:
        raise OSError(f"{lib._name}: get_num_cost_terms() returned {count}, but this package's "
                      f"term layout has {2 * TERMS_PER_TRACE}: library and package differ")
    return lib


def _open(path_or_name):
    # Files are keyed by their real path, so every alias shares one handle.
    key = os.path.realpath(path_or_name) if os.sep in str(path_or_name) else path_or_name
    with _loaded_lock:
        lib = _loaded.get(key)
        if lib is None:
            lib = _declare(ctypes.CDLL(key))
            _loaded[key] = lib
        return lib


def _search():
    """The first library that loads, and what was found at every place tried."""
    tried = []
    env = os.environ.get(LIBRARY_ENV)
    if env:
        if not os.path.isfile(env):
            raise LibraryNotFoundError(f"{LIBRARY_ENV}={env}: no such file")
        try:
            return _open(env), tried
        except OSError as exc:
            raise LibraryNotFoundError(f"{LIBRARY_ENV}={env}: cannot be loaded ({exc})") from None
    tried.append(f"${LIBRARY_ENV}: not set")
    for place in itertools.chain(_package_candidates(), _build_tree_candidates()):
        if not place.is_file():
            tried.append(f"{place}: missing")
            continue
        try:
            return _open(str(place)), tried
        except OSError as exc:  # e.g. a sanitizer build, which cannot be opened here
            tried.append(f"{place}: {exc}")
    for name in _system_names():
        try:
            return _open(name), tried
        except OSError:
            tried.append(f"{name}: not found by the dynamic loader")
    return None, tried


def _how_to_fix():
    steps = ["install the package from a source checkout with "
             "pip install --no-build-isolation ./python (it builds the library)"]
    if checkout.in_checkout():
        steps.append(f"build it: cmake -S {_REPO_DIR} -B {_REPO_DIR}/build/release "
                     f"&& cmake --build {_REPO_DIR}/build/release")
    steps.append(f"or set {LIBRARY_ENV}=/path/to/{LIBRARY_NAME}")
    return "; ".join(steps)


def load_library(path: Union[None, str, os.PathLike] = None) -> ctypes.CDLL:
    """The shared object as a ctypes.CDLL with every prototype declared.

    Parameters
    ----------
    path : str or os.PathLike, optional
        A file to open. It must load; no other place is tried.

    Returns
    -------
    ctypes.CDLL
        One handle per file, shared by every caller.

    Raises
    ------
    LibraryNotFoundError
        When no place holds a loadable library. The message lists every
        place tried and how to fix it.

    Notes
    -----
    Without `path` the places are tried in this order: the file named by
    $COST_TERMS_LIBRARY (which then must exist), the copy installed inside
    the package, the build folders of a source checkout (build/release
    first), then the system's library, found by `ctypes.util.find_library`
    and the dynamic loader's own search (LD_LIBRARY_PATH, ld.so cache,
    /usr/local/lib after ``cmake --install``). Files that exist but do not
    load (sanitizer builds) are skipped.
    """
    if path is not None:
        return _open(os.fspath(path))
    lib, tried = _search()
    if lib is None:
        raise LibraryNotFoundError(f"cannot load {LIBRARY_NAME}; looked at: "
                                   + "; ".join(tried) + ". To fix: " + _how_to_fix())
    return lib


def find_library() -> Optional[Path]:
    """Path of the library that `load_library` opens, or None if none loads.

    Returns
    -------
    pathlib.Path or None
    """
    try:
        return library_path(load_library())
    except LibraryNotFoundError:
        return None


def resolve(library):
    """A loaded library from None, a path, or an already loaded library."""
    if library is None:
        return load_library()
    if isinstance(library, (str, bytes, os.PathLike)):
        return load_library(library)
    return library


class VersionInfo(NamedTuple):
    """Versions of the package and of the loaded library, and its file."""
    package: str
    library: str
    library_path: Optional[str]


def version_info(library=None) -> VersionInfo:
    """The package's version, the loaded library's version and its path.

    Parameters
    ----------
    library : str, os.PathLike or ctypes.CDLL, optional
        As for `evaluate`; by default the library `load_library` finds.

    Returns
    -------
    VersionInfo
        ``library`` is the version recorded beside the shared object by its
        build, "unknown" when no record is there.

    Raises
    ------
    LibraryNotFoundError
        When no library can be loaded.
    """
    lib = resolve(library)
    return VersionInfo(package_version(), library_version(lib), str(library_path(lib)))
