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
# above it prints; an image right under FIGURE_MARK is the file of that name
# which the code block above it wrote. show_outputs runs those code blocks
# from an empty folder, as a reader would, and write_outputs puts what they
# printed and drew into the page, so that no shown output is made by hand.

OUTPUT_MARK = "<!-- output: written by scripts/page-outputs -->"
FIGURE_MARK = "<!-- figure: written by scripts/page-outputs -->"
RUNS = ("sh", "python", "c")
_ANY_FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*\n", re.S | re.M)
_FIGURE = re.compile(re.escape(FIGURE_MARK) + r"\n!\[[^]]*\]\(([^)\s]+)\)")


class Output:
    """One shown output: the code block (its language, code and number on the
    page) and either the shown text and its span, or the figure's path."""

    def __init__(self, language, code, block, text=None, span=None, figure=None):
        self.language, self.code, self.block = language, code, block
        self.text, self.span, self.figure = text, span, figure


def outputs(path):
    """Every shown output of the page, in page order."""
    text, found, source = path.read_text(), [], None
    events = [(f.start(), "fence", f) for f in _ANY_FENCE.finditer(text)]
    events += [(f.start(), "figure", f) for f in _FIGURE.finditer(text)]
    for k, (_, kind, match) in enumerate(sorted(events, key=lambda e: e[0])):
        if kind == "fence" and match.group(1) in RUNS:
            source = (match.group(1), match.group(2), k)
            continue
        shown = (kind == "figure" or match.group(1) == "text"
                 and text[:match.start()].rstrip().endswith(OUTPUT_MARK))
        if not shown:
            continue
        if source is None:
            raise ValueError(f"{path.name}: a shown output with no code block above it")
        if kind == "figure":
            found.append(Output(*source, figure=match.group(1)))
        else:
            found.append(Output(*source, text=match.group(2), span=match.span(2)))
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


def _c_program(code, folder, lib_path):
    # A program of a page makes its own traces, so it runs without arguments.
    import subprocess
    (folder / "program.c").write_text(code)
    lib_dir = Path(lib_path).parent
    subprocess.run(["cc", "-std=c99", "-I", str(REPO_DIR / "src"), "program.c", "-o", "program",
                    f"-L{lib_dir}", "-lcost_terms", f"-Wl,-rpath,{lib_dir}"],
                   cwd=folder, check=True)
    return "./program"


def _python_outputs(blocks, folder, env):
    import subprocess
    mark = "--- end of block ---"
    script = "".join(f"{code}\nprint({mark!r}, flush=True)\n" for code in blocks)
    done = subprocess.run([env["PATH"].split(":")[0] + "/python3", "-c", script], cwd=folder,
                          env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return [out.lstrip("\n") for out in done.stdout.split(mark + "\n")[:-1]]


def show_outputs(path, lib_path, python):
    """What each shown output is from a run: the printed text, or the bytes of
    the figure. The code blocks run once each, in page order, from one empty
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
        printed, python_out, shown = {}, None, []
        for out in found:
            if out.block not in printed and out.language == "python":
                if python_out is None:  # at the first, after the shell blocks above it
                    every = blocks(path, "python")
                    python_out = dict(zip(every, _python_outputs(every, folder, env)))
                printed[out.block] = python_out[out.code]
            elif out.block not in printed:
                script = _c_program(out.code, folder, lib_path) if out.language == "c" else out.code
                done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=folder,
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, timeout=300)
                if done.returncode != 0:
                    raise RuntimeError(f"{path.name}: exit status {done.returncode} of\n"
                                       f"{out.code}\n{done.stdout}")
                printed[out.block] = done.stdout.replace(f"{folder}/", "")
            if out.figure is None:
                shown.append(printed[out.block])
            else:
                drawn = folder / Path(out.figure).name
                if not drawn.is_file():
                    raise RuntimeError(f"{path.name}: the code above {out.figure} "
                                       f"wrote no {drawn.name}")
                shown.append(drawn.read_bytes())
    return shown


def stale_outputs(path, lib_path, python):
    """[(output, what a run shows)] for every output the page shows otherwise."""
    stale = []
    for out, now in zip(outputs(path), show_outputs(path, lib_path, python)):
        figure = path.parent / out.figure if out.figure else None
        if (now != out.text) if figure is None else (
                not figure.is_file() or figure.read_bytes() != now):
            stale.append((out, now))
    return stale


def write_outputs(path, lib_path, python):
    """Puts what a run shows into the page and its figures; True when
    anything changed."""
    text = path.read_text()
    stale = stale_outputs(path, lib_path, python)
    for out, now in sorted(stale, key=lambda s: -(s[0].span or (0,))[0]):
        if out.figure is None:
            text = text[:out.span[0]] + now + text[out.span[1]:]
        else:
            (path.parent / out.figure).parent.mkdir(parents=True, exist_ok=True)
            (path.parent / out.figure).write_bytes(now)
    path.write_text(text)
    return bool(stale)


if __name__ == "__main__":
    import argparse
    import subprocess
    import sys
    parser = argparse.ArgumentParser(description="Writes the shown output of the pages.")
    parser.add_argument("library", help="libcost_terms.so to run the pages' code with")
    parser.add_argument("pages", nargs="*", type=lambda p: Path(p).resolve(),
                        help="default: every page with outputs")
    args = parser.parse_args()
    for page in args.pages or [p for p in pages() if outputs(p)]:
        try:
            changed = write_outputs(page, Path(args.library).resolve(), sys.executable)
        except (RuntimeError, ValueError, subprocess.CalledProcessError) as exc:
            sys.exit(f"page-outputs: {exc}")  # the page is left as it was
        if changed:
            print(f"rewrote the shown output of {page.relative_to(REPO_DIR)}")
