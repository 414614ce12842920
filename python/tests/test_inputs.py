"""Malformed and unusual input files: one line naming the file and the cause."""
import re
import struct
import zipfile

import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from cost_terms._internal import pages as _pages
from helpers import leftovers, run

MAGIC = b"\x93NUMPY"
GOOD = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2, 4), }"


def npy(header=GOOD, body=3 * 2 * 4 * 8, version=1):
    """A .npy with the header text given and `body` bytes of data."""
    text = header.encode("latin1")
    length = struct.pack("<H" if version == 1 else "<I", len(text))
    return MAGIC + bytes([version, 0]) + length + text + b"\0" * body


MALFORMED_NPY = {
    "empty": (b"", "is empty"),
    "foreign": (b"PK\3\4 not numpy at all", "is not a .npy file"),
    "magic only": (MAGIC, "is not a .npy file .EOF: reading magic string"),
    "header past the end": (MAGIC + b"\2\0" + struct.pack("<I", 4_000_000_000) + b"{",
                            "declared 4000000000 bytes long"),
    "unterminated header": (npy(GOOD[:-3]), "header is not readable .EOF in multi-line statement: unterminated"),
    "missing keys": (npy("{'descr': '<f8'}"), "does not contain the correct keys"),
    "negative shape": (npy(GOOD.replace("(3,", "(-3,"), body=0), "negative dimension"),
    "shape of floats": (npy(GOOD.replace("(3,", "(3.0,")), r"shape is not valid: \(3.0, 2, 4\)"),
    "huge shape": (npy(GOOD.replace("(3,", "(2**40,").replace("2**40", str(2**40)), body=0),
                   r"cut off: shape \(1099511627776, 2, 4\) of float64 needs 70368744177664"),
    "one byte short": (npy(body=3 * 2 * 4 * 8 - 1), "needs 192 bytes of data, the file holds 191"),
    "one byte long": (npy(body=3 * 2 * 4 * 8 + 1), "longer than its header says"),
    "unknown version": (npy(version=7), "format version 7.0, which is not read"),
    "objects": (npy(GOOD.replace("<f8", "|O"), body=0), "Python objects"),
    "records": (npy(GOOD.replace("'<f8'", "[('a', '<f8')]")), "records of dtype"),
    "no dtype": (npy(GOOD.replace("<f8", "<q9")), "not a valid dtype descriptor"),
}


@pytest.fixture
def axis(tmp_path):
    np.save(tmp_path / "t.npy", np.arange(4.0))
    return tmp_path / "t.npy"


@pytest.mark.parametrize("name", MALFORMED_NPY)
@pytest.mark.parametrize("role", ["traces", "time axis"])
def test_malformed_npy(capsys, tmp_path, axis, name, role):
    content, fragment = MALFORMED_NPY[name]
    bad = tmp_path / "bad.npy"
    bad.write_bytes(content)
    np.save(tmp_path / "good.npy", np.zeros((3, 2, 4)))
    traces, t = (bad, axis) if role == "traces" else (tmp_path / "good.npy", bad)
    code, _, err = run(capsys, "evaluate", traces, "--t", t, "-o", tmp_path / "out.npy")
    assert code == 2
    assert err.startswith(f"cost-terms: error: {bad}: not a readable .npy file: ")
    assert err.count("\n") == 1 and re.search(fragment, err), err
    assert not (tmp_path / "out.npy").exists() and leftovers(tmp_path) == []


def write_npz(path, members):
    """members: name -> bytes of its .npy."""
    with zipfile.ZipFile(path, "w") as z:
        for name, content in members.items():
            z.writestr(f"{name}.npy", content)


def npy_of(array):
    import io
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def test_npz_opens_only_the_members_it_uses(capsys, tmp_path):
    traces, t = make_batch(3, 4)
    huge = npy("{'descr': '<f8', 'fortran_order': False, 'shape': (1099511627776,), }", body=0)
    write_npz(tmp_path / "in.npz", {"traces": npy_of(traces), "t": npy_of(t),
                                    "extra": huge, "mask": MAGIC})
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npz", "--mask", "/dev/null",
                       "-o", tmp_path / "out.npy")
    assert code == 2 and "has 0 entries for 3 parameter sets" in err  # the file's mask unread
    (tmp_path / "mask.txt").write_text("0 1 0")
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npz", "--mask", tmp_path / "mask.txt",
                       "-o", tmp_path / "out.npy")
    assert code == 0, err
    expected = cost_terms.evaluate(traces, t, mask=[0, 1, 0])
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()


def test_npz_member_in_use_is_checked(capsys, tmp_path):
    traces, _ = make_batch(3, 4)
    write_npz(tmp_path / "in.npz", {"traces": npy_of(traces), "t": npy_of(np.arange(4.0))[:-1]})
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npz", "-o", tmp_path / "out.npy")
    assert code == 2
    assert err == (f"cost-terms: error: {tmp_path / 'in.npz'}: member 't': cut off: shape (4,) "
                   "of float64 needs 32 bytes of data, the file holds 31\n")


BAD_TEXT = {
    "field over the csv limit": ("in.csv", b"0,1" + b"2" * 200_000 + b",3\n",
                                 r"in.csv line 1: field larger than field limit"),
    "not UTF-8": ("in.csv", b"time,V0,Ca0\n0,1,2\n1,\xff2,3\n",
                  r"in.csv line 3: not UTF-8 text \(byte 0xff at column 3\)"),
    "time column only": ("in.csv", b"time\n0\n1\n", r"in.csv line 1: 1 column; expected time"),
    "time file not UTF-8": ("t.txt", b"0\n\xe91\n", r"t.txt line 2: not UTF-8 text"),
    "mask value 2": ("mask.txt", b"0 2 1\n", r"mask.txt line 1: mask value 2 is not 0 or 1"),
}


@pytest.mark.parametrize("name", BAD_TEXT)
def test_malformed_text_names_file_and_line(capsys, tmp_path, name):
    file_name, content, fragment = BAD_TEXT[name]
    (tmp_path / file_name).write_bytes(content)
    np.save(tmp_path / "in.npy", np.zeros((3, 2, 2)))
    extra = {"in.csv": [], "t.txt": ["--t", tmp_path / "t.txt"],
             "mask.txt": ["--t", tmp_path / "t.npy", "--mask", tmp_path / "mask.txt"]}[file_name]
    np.save(tmp_path / "t.npy", np.arange(2.0))
    source = tmp_path / ("in.csv" if file_name == "in.csv" else "in.npy")
    code, _, err = run(capsys, "evaluate", source, *extra, "-o", tmp_path / "out.csv")
    assert code == 2 and err.count("\n") == 1 and re.search(fragment, err), err


def test_csv_may_start_with_a_byte_order_mark(capsys, tmp_path):
    (tmp_path / "in.csv").write_bytes("\ufeff0,1,2\n1,3,4\n2,0,0\n".encode())
    code, _, err = run(capsys, "evaluate", tmp_path / "in.csv", "-o", tmp_path / "out.npy")
    assert code == 0, err


def test_fortran_order_input_gives_the_same_bits(capsys, tmp_path, monkeypatch):
    traces, t = make_batch(50, 40, seed=5)
    np.save(tmp_path / "in.npy", np.asfortranarray(traces))
    np.save(tmp_path / "t.npy", t)
    monkeypatch.setattr(_pages, "SLAB_BYTES", 3 * 2 * 50 * 8)  # 3 time steps per slab
    code, _, err = run(capsys, "evaluate", tmp_path / "in.npy", "--t", tmp_path / "t.npy",
                       "-o", tmp_path / "out.npy", "--chunk-size", 7)
    assert code == 0, err
    assert (bits(np.load(tmp_path / "out.npy")) == bits(cost_terms.evaluate(traces, t))).all()
