"""Shared pieces of the command-line tests: running it, real file systems."""
import contextlib
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import PYTHON_DIR
from cost_terms import cli


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def leftovers(folder):
    return [p.name for p in folder.iterdir() if ".tmp" in p.name]


def child_env(lib_path):
    return dict(os.environ, PYTHONPATH=str(PYTHON_DIR), COST_TERMS_LIBRARY=lib_path)


def start_cli(lib_path, *argv):
    return subprocess.Popen([sys.executable, "-m", "cost_terms", *map(str, argv)],
                            env=child_env(lib_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def sparse_npy(path, shape):
    """A float64 .npy of zeros that takes no disk space: slow to read, cheap to make."""
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f8", "fortran_order": False, "shape": shape})
        f.truncate(f.tell() + int(np.prod(shape)) * 8)


@contextlib.contextmanager
def tmpfs(folder, options):
    """A small tmpfs mounted on `folder` for the block; skips unless it can be."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def _make_fifo(path):
    os.mkfifo(path)


def _make_dev_zero_link(path):
    os.symlink("/dev/zero", path)


def _make_dangling_link(path):
    os.symlink(path.parent / "no such file", path)


def _make_folder(path):
    path.mkdir()


# Things that stand where a regular file is expected: how to make each at a
# path, and the words of its refusal.
NOT_REGULAR_FILES = {"a FIFO": (_make_fifo, "is a FIFO"),
                     "a link to /dev/zero": (_make_dev_zero_link, "is a character device"),
                     "a folder": (_make_folder, "is a folder")}
DANGLING_LINK = {"a dangling link": (_make_dangling_link, "a symbolic link to nothing")}
