"""Where the package lies, and whether that is inside a source checkout."""
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent.parent
REPO_DIR = PACKAGE_DIR.parent.parent


def in_checkout() -> bool:
    """True when the package runs from python/ of a checkout (the header is there)."""
    return (REPO_DIR / "src" / "cost_terms.h").is_file()
