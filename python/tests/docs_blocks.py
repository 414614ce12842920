"""Fenced code blocks of the README and the site's pages, as the tests run them."""
import re
from pathlib import Path

REPO_DIR = Path(__file__).resolve().parents[2]
DOCS_DIR = REPO_DIR / "docs"
README = REPO_DIR / "README.md"

_FENCE = re.compile(r"^```(\w+)[^\n]*\n(.*?)^```\s*$", re.S | re.M)


def pages():
    """The README and every page of the site (docs/*.md)."""
    return [README] + sorted(DOCS_DIR.glob("*.md"))


def blocks(path, language):
    """The code of every block fenced as `language`, in page order."""
    return [code for lang, code in _FENCE.findall(path.read_text()) if lang == language]


def section_blocks(path, heading, language):
    """The `language` blocks of the section under the heading `heading`
    (a `#` line outside a fence), up to the next heading."""
    sections, fenced = {}, False
    lines = []
    for line in path.read_text().splitlines(keepends=True):
        fenced ^= line.startswith("```")
        if not fenced and re.match(r"#+ ", line):
            lines = sections.setdefault(line.lstrip("#").strip(), [])
        else:
            lines.append(line)
    return [code for lang, code in _FENCE.findall("".join(sections[heading]))
            if lang == language]
