"""The cost terms of a parameter set: slot, name, meaning and unit.

The table is the library's own (src/term_layout.h), written into
_internal/layout.py by scripts/generate-layout. Units are written in the
units of the data: [V] (or [Ca]) for the trace's unit, [t] for the time
axis's; `units` puts concrete ones in.
"""
from typing import Dict, List, NamedTuple

from ._internal.layout import SET_TERMS, TRACE_TERMS
from ._internal.layout import TERMS_PER_TRACE as _PER_TRACE


class Term(NamedTuple):
    """One slot of the cost vector."""
    slot: int
    name: str
    meaning: str
    unit: str


def _up(f):
    """Where the level of percentage f lies, as a share of the amplitude."""
    return f"{100 - f} %"


def _percentages(measure):
    """The percentages of the table's terms of one measure, in slot order."""
    return tuple((a, b) for _, m, a, b in TRACE_TERMS if m == measure)


APD_FACTORS = tuple(a for a, _ in _percentages("apd"))
UP_PAIRS = _percentages("upstroke")
# The figures mark the first area and the first rise/decay pair of the table.
AREA_FACTOR = _percentages("area")[0][0]
TRANSITION = _percentages("rise")[0]  # factor_low, factor_high

TRACE_UNIT = "[trace]"  # stands for [V] or [Ca] in the per-trace table
TIME_UNIT = "[t]"

TERMS: List[Term] = [Term(slot, *row) for slot, row in enumerate(SET_TERMS)]
TERM_NAMES: List[str] = [term.name for term in TERMS]
TERMS_PER_TRACE: int = _PER_TRACE
TERMS_PER_SET: int = 2 * _PER_TRACE


def units(V: str = "[V]", Ca: str = "[Ca]", t: str = "[t]") -> Dict[str, str]:
    """Concrete unit of every term, given the units of the data.

    Parameters
    ----------
    V, Ca, t : str
        Units of the voltage trace, the calcium trace and the time axis,
        e.g. ``units(V="mV", Ca="uM", t="ms")``.

    Returns
    -------
    dict
        Term name -> unit, in slot order: "ms" for durations, "mV/ms" for
        the slope, "mV·ms" for the area, "sample" for the peak index.
    """
    given = {"[V]": V, "[Ca]": Ca, "[t]": t}
    out = {}
    for term in TERMS:
        unit = term.unit
        for placeholder, concrete in given.items():
            unit = unit.replace(placeholder, concrete)
        out[term.name] = unit
    return out
