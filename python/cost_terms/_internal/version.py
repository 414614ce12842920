"""The package's version, from the header in a checkout or the metadata."""
import re

from . import checkout

_HEADER = checkout.REPO_DIR / "src" / "cost_terms.h"


def package_version() -> str:
    """The package's version: COST_TERMS_VERSION of src/cost_terms.h.

    Returns
    -------
    str
        Read from the header in a source checkout, from the installed
        distribution's metadata (which the build took from the header)
        otherwise; "unknown" when neither is there.
    """
    if checkout.in_checkout():
        match = re.search(r'^#define\s+COST_TERMS_VERSION\s+"([^"]+)"',
                          _HEADER.read_text(), re.M)
        if match:
            return match[1]
    from importlib import metadata  # only outside a checkout: it costs the start 20 ms
    try:
        return metadata.version("cost_terms")
    except metadata.PackageNotFoundError:
        return "unknown"
