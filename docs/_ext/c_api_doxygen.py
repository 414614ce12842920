"""The C API's entries: doxygen reads src/cost_terms.h into XML when the
site is built, and breathe turns it into one entry per function, type and
macro (``doxygenfunction`` and friends on c-api.md).

The header's comments are plain C comments, so doxygen is given the header
through a filter (this file run as a script) that reads them as the
documentation they are: a comment on the lines above a declaration
describes it, a comment after a declaration on its line is its brief."""
import re
import subprocess
import sys
from pathlib import Path

HEADER = Path(__file__).resolve().parents[2] / "src" / "cost_terms.h"
PROJECT = "cost_terms"
# Comments the layout generator leaves are markers, not documentation.
_MARKER = re.compile(r"cost-terms:layout|written by scripts/generate-layout")
_COMMENT = re.compile(r"/\*(?!\*)(.*?)\*/", re.S)


def as_documentation(text):
    """The header with its comments turned into doxygen's comments."""
    def convert(match):
        body = match.group(1)
        if _MARKER.search(body):
            return match.group(0)
        line_start = text.rfind("\n", 0, match.start()) + 1
        before = text[line_start:match.start()]
        if match.start() == 0:
            return "/** @file" + body + "*/"
        if before.strip() == "":
            return "/**" + body + "*/"
        if before.rstrip().endswith((";", ",")):
            return "/**< @brief" + body + "*/"
        return match.group(0)
    return _COMMENT.sub(convert, text)


DOXYFILE = """\
PROJECT_NAME = {project}
INPUT = {header}
INPUT_FILTER = "{python} {filter}"
OUTPUT_DIRECTORY = {out}
GENERATE_XML = YES
GENERATE_HTML = NO
GENERATE_LATEX = NO
XML_PROGRAMLISTING = NO
OPTIMIZE_OUTPUT_FOR_C = YES
EXTRACT_ALL = YES
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
EXPAND_ONLY_PREDEF = YES
PREDEFINED = COST_TERMS_API= __cplusplus=
QUIET = YES
WARN_IF_UNDOCUMENTED = NO
MARKDOWN_SUPPORT = NO
"""


def run_doxygen(app):
    out = Path(app.doctreedir).parent / "doxygen"
    out.mkdir(parents=True, exist_ok=True)
    (out / "Doxyfile").write_text(DOXYFILE.format(project=PROJECT, header=HEADER,
                                                  python=sys.executable, filter=__file__,
                                                  out=out))
    done = subprocess.run(["doxygen", "Doxyfile"], cwd=out, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"doxygen failed on {HEADER}:\n{done.stderr}")
    app.config.breathe_projects = {PROJECT: str(out / "xml")}
    app.config.breathe_default_project = PROJECT
    app.config.breathe_domain_by_extension = {"h": "c"}


def setup(app):
    app.connect("builder-inited", run_doxygen)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


if __name__ == "__main__":
    sys.stdout.write(as_documentation(Path(sys.argv[1]).read_text()))
