"""The package's layout table, as scripts/generate-layout writes it from the
library's src/term_layout.h (the test generated_layout_current checks that
it is current): each name says what its measure and percentages are, and
the terms of a parameter set are those of V, then the same for Ca."""
import cost_terms
from cost_terms._internal.layout import TERMS_PER_TRACE, TRACE_TERMS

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


def test_each_name_says_its_measure():
    for slot, (name, measure, a, b) in enumerate(TRACE_TERMS):
        assert name == NAME_OF[measure](a, b), f"slot {slot}"


def test_terms_table_follows_the_layout():
    assert len(TRACE_TERMS) == TERMS_PER_TRACE == cost_terms.TERMS_PER_TRACE
    assert len(cost_terms.TERMS) == cost_terms.TERMS_PER_SET == 2 * TERMS_PER_TRACE
    for half, prefix in enumerate(("V_", "Ca_")):
        for slot, (name, *_) in enumerate(TRACE_TERMS):
            term = cost_terms.TERMS[half * TERMS_PER_TRACE + slot]
            assert (term.slot, term.name) == (half * TERMS_PER_TRACE + slot, prefix + name)
