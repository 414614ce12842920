#!/usr/bin/env python3
"""Peak resident memory of `cost-terms evaluate` on inputs that used to cost
their whole size: a .npy whose header claims 4 GB but is one byte short (as
trace block and as time axis), and a 1 GB Fortran-order trace block, with
the same block in C order for comparison.  The files are sparse, so they take
no disk space.  Run it by hand; it is not part of the test suite:

    COST_TERMS_LIBRARY=build/release/src/libcost_terms.so \
        /usr/bin/python3 python/tests/memory_check.py [--package DIR]

--package DIR measures the copy of the package in DIR instead (to compare
with an earlier version).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
GB = 1e9


def sparse_npy(path, shape, fortran_order=False, short_by=0):
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f8", "fortran_order": fortran_order, "shape": shape})
        f.truncate(f.tell() + int(np.prod(shape)) * 8 - short_by)


def measure(package, argv):
    """(exit status, peak RSS in bytes, seconds, last stderr line) of one run."""
    env = dict(os.environ, PYTHONPATH=str(package))
    start = time.monotonic()
    child = subprocess.Popen([sys.executable, "-m", "cost_terms", *map(str, argv)],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read().decode(errors="replace").strip().splitlines()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    return child.returncode, usage.ru_maxrss * 1024, seconds, (err[-1] if err else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", type=Path, default=HERE.parent,
                        help="folder holding the cost_terms package (default: this tree)")
    args = parser.parse_args()
    length = 1000
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        np.save(d / "t.npy", np.arange(float(length)))
        claim = 4 * 2**30 // (2 * length * 8)             # sets in 4 GiB
        sparse_npy(d / "short.npy", (claim, 2, length), short_by=1)
        sparse_npy(d / "short_t.npy", (4 * 2**30 // 8,), short_by=1)
        sets = 2**30 // (2 * length * 8)                   # sets in 1 GiB
        sparse_npy(d / "fortran.npy", (sets, 2, length), fortran_order=True)
        sparse_npy(d / "c_order.npy", (sets, 2, length))
        np.save(d / "small.npy", np.zeros((4, 2, 4)))
        cases = [
            ("4 GiB claim, traces one byte short", [d / "short.npy", "--t", d / "t.npy"]),
            ("4 GiB claim, time axis one byte short", [d / "small.npy", "--t", d / "short_t.npy"]),
            ("1 GiB Fortran-order traces", [d / "fortran.npy", "--t", d / "t.npy"]),
            ("1 GiB C-order traces", [d / "c_order.npy", "--t", d / "t.npy"]),
        ]
        print(f"package: {args.package}")
        print(f"{'input':40} {'status':>6} {'peak RSS':>10} {'seconds':>8}  message")
        for name, argv in cases:
            status, peak, seconds, message = measure(
                args.package, ["evaluate", *argv, "-o", d / "out.npy", "--no-progress"])
            print(f"{name:40} {status:>6} {peak / GB:>8.3f}GB {seconds:>8.1f}  {message[:90]}")


if __name__ == "__main__":
    main()
