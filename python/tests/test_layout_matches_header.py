"""The Python term table against the library's one definition of the layout,
src/term_layout.h: same slots, same names, and each name saying what the
header's measure and percentages are."""
import re
from pathlib import Path

import pytest

import cost_terms

HEADER = Path(__file__).resolve().parents[2] / "src" / "term_layout.h"
ROW = re.compile(r'\{\s*(\d+),\s*"(\w+)",\s*Measure::(\w+),\s*(-?\d+),\s*(-?\d+)\s*\}')

# How the package names a term from its measure and percentages.
NAME_OF = {
    "peak": lambda a, b: "peak",
    "trough": lambda a, b: "trough",
    "peak_index": lambda a, b: "peak_index",
    "slope": lambda a, b: "dVdt_max",
    "apd": lambda a, b: f"APD{a}",
    "upstroke": lambda a, b: f"up_{a}_{b}",
    "area": lambda a, b: f"area_{a}",
    "rise": lambda a, b: f"rise_{a}_{b}",
    "decay": lambda a, b: f"decay_{a}_{b}",
}


@pytest.fixture(scope="module")
def header_rows():
    rows = [(int(s), name, measure, int(a), int(b))
            for s, name, measure, a, b in ROW.findall(HEADER.read_text())]
    assert rows, f"{HEADER}: no rows of kTraceTerms found"
    return rows


def test_header_rows_are_slots_in_order(header_rows):
    assert [row[0] for row in header_rows] == list(range(len(header_rows)))


def test_each_header_name_says_its_measure(header_rows):
    for slot, name, measure, a, b in header_rows:
        assert name == NAME_OF[measure](a, b), f"{HEADER.name}: slot {slot}"


def test_terms_table_matches_header(header_rows):
    per_trace = len(header_rows)
    assert len(cost_terms.TERMS) == 2 * per_trace
    for half, prefix in enumerate(("V_", "Ca_")):
        for slot, name, *_ in header_rows:
            term = cost_terms.TERMS[half * per_trace + slot]
            assert (term[0], term[1]) == (half * per_trace + slot, prefix + name)
