"""Sphinx configuration of the cost_terms site (built by scripts/docs)."""
import re
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
REPO = DOCS.parent
sys.path[:0] = [str(REPO / "python"), str(DOCS / "_ext")]

project = "cost_terms"
author = "the cost_terms developers"
copyright = "the cost_terms developers, BSD-3-Clause"
# The one version: the header's.
release = re.search(r'#define\s+COST_TERMS_VERSION\s+"([^"]+)"',
                    (REPO / "src" / "cost_terms.h").read_text())[1]
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinxarg.ext",
    "term_definitions",
    "breathe",
    "c_api_doxygen",
]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
source_suffix = {".md": "markdown"}
root_doc = "index"
# The glossary's page is shown inside terms.md.
exclude_patterns = ["glossary/README.md", "_ext"]

numpydoc_show_class_members = False
autodoc_member_order = "bysource"

html_theme = "sphinx_rtd_theme"
html_title = f"cost_terms {release}"
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["site.css"]
# Options such as --chunk-size stay two hyphens, not a dash.
smartquotes = False
