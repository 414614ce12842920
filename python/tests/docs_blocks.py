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


# --- Shown output --------------------------------------------------------
#
# A `text` block right under the line OUTPUT_MARK shows what the code block
# above it prints. show_outputs runs those code blocks from an empty folder,
# as a reader would, and write_outputs puts what they printed into the page,
# so that no shown output is typed by hand.

OUTPUT_MARK = "<!-- output: written by scripts/page-outputs -->"
RUNS = ("sh", "python", "c")
_ANY_FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*\n", re.S | re.M)


def outputs(path):
    """[(language, code, shown text, (start, end) of the shown text)] of every
    output block of the page, in page order."""
    text, found, source = path.read_text(), [], None
    for fence in _ANY_FENCE.finditer(text):
        language, code = fence.group(1), fence.group(2)
        if language in RUNS:
            source = (language, code)
        elif language == "text" and text[:fence.start()].rstrip().endswith(OUTPUT_MARK):
            if source is None:
                raise ValueError(f"{path.name}: an output block with no code block above it")
            found.append((*source, code, fence.span(2)))
            source = None
    return found


def user_bin(folder, python):
    """A bin folder with cost-terms and python3 as a user's PATH has them after
    the install."""
    bin_dir = Path(folder) / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "cost-terms").write_text(f'#!/bin/sh\nexec {python} -m cost_terms "$@"\n')
    (bin_dir / "cost-terms").chmod(0o755)
    if not (bin_dir / "python3").exists():
        (bin_dir / "python3").symlink_to(python)
    return bin_dir


def _env(lib_path, bin_dir):
    import os
    return dict(os.environ, PYTHONPATH=str(REPO_DIR / "python"), COST_TERMS_LIBRARY=str(lib_path),
                MPLBACKEND="Agg", PATH=f"{bin_dir}:{os.environ['PATH']}",
                # help text wraps at the width of a page's code block
                COLUMNS="80", LC_ALL="C.UTF-8")


def _run_c(code, folder, env, lib_path):
    # A program of the page runs on the shipped control beat, as the page says.
    import subprocess
    (folder / "program.c").write_text(code)
    lib_dir = Path(lib_path).parent
    subprocess.run(["cc", "-std=c99", "-I", str(REPO_DIR / "src"), "program.c", "-o", "program",
                    f"-L{lib_dir}", "-lcost_terms", f"-Wl,-rpath,{lib_dir}"],
                   cwd=folder, check=True)
    return ['./program "$(python3 -m cost_terms.data control_beat.csv)"']


def show_outputs(path, lib_path, python):
    """What each output block's code prints, run in page order from one empty
    folder: shell blocks by bash (stderr included, as a terminal shows it),
    all the page's Python blocks in one interpreter when the first Python
    output is due, C programs compiled against the build's library."""
    import subprocess
    import tempfile
    found = outputs(path)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "work"
        folder.mkdir()
        env = _env(lib_path, user_bin(tmp, python))
        printed, python_out = [], None
        for language, code, _, _ in found:
            if language == "python":
                if python_out is None:  # at the first, after the shell blocks above it
                    every = blocks(path, "python")
                    python_out = dict(zip(every, _python_outputs(every, folder, env)))
                printed.append(python_out[code])
                continue
            script = _run_c(code, folder, env, lib_path) if language == "c" else [code]
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(script)],
                                  cwd=folder, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, timeout=300)
            if done.returncode != 0:
                raise RuntimeError(f"{path.name}: exit status {done.returncode} of\n{code}\n"
                                   f"{done.stdout}")
            printed.append(done.stdout.replace(f"{folder}/", ""))
    return printed


def _python_outputs(blocks, folder, env):
    import subprocess
    mark = "--- end of block ---"
    script = "".join(f"{code}\nprint({mark!r}, flush=True)\n" for code in blocks)
    done = subprocess.run([env["PATH"].split(":")[0] + "/python3", "-c", script], cwd=folder,
                          env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return [out.lstrip("\n") for out in done.stdout.split(mark + "\n")[:-1]]


def write_outputs(path, lib_path, python):
    """Puts what each output block's code prints into the page; True when the
    page changed."""
    text = path.read_text()
    spans = [span for *_, span in outputs(path)]
    for (start, end), printed in reversed(list(zip(spans, show_outputs(path, lib_path, python)))):
        text = text[:start] + printed + text[end:]
    changed = text != path.read_text()
    path.write_text(text)
    return changed


if __name__ == "__main__":
    import argparse
    import sys
    parser = argparse.ArgumentParser(description="Writes the shown output of the pages.")
    parser.add_argument("library", help="libcost_terms.so to run the pages' code with")
    parser.add_argument("pages", nargs="*", type=lambda p: Path(p).resolve(),
                        help="default: every page with outputs")
    args = parser.parse_args()
    for page in args.pages or [p for p in pages() if outputs(p)]:
        if write_outputs(page, Path(args.library).resolve(), sys.executable):
            print(f"rewrote the output blocks of {page.relative_to(REPO_DIR)}")
