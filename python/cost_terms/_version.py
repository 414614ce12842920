"""The package's version and that of the library it loads."""
import re
from importlib import metadata
from typing import NamedTuple, Optional

from . import _lib

_HEADER = _lib._REPO_DIR / "src" / "cost_terms.h"


def package_version() -> str:
    """The package's version: COST_TERMS_VERSION of src/cost_terms.h.

    Returns
    -------
    str
        Read from the header in a source checkout, from the installed
        distribution's metadata (which the build took from the header)
        otherwise; "unknown" when neither is there.
    """
    if _lib._in_checkout():
        match = re.search(r'^#define\s+COST_TERMS_VERSION\s+"([^"]+)"',
                          _HEADER.read_text(), re.M)
        if match:
            return match[1]
    try:
        return metadata.version("cost_terms")
    except metadata.PackageNotFoundError:
        return "unknown"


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
    lib = _lib.resolve(library)
    return VersionInfo(package_version(), _lib.library_version(lib), str(_lib.library_path(lib)))
