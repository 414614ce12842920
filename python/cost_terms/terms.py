"""The 60 cost terms of a parameter set: slot, name, meaning and unit.

Units are written in the units of the data: [V] (or [Ca]) for the trace's
unit, [t] for the time axis's; `units` puts concrete ones in.
"""
from typing import Dict, List, NamedTuple

APD_FACTORS = tuple(range(10, 95, 5))
UP_PAIRS = ((20, 40), (20, 60), (20, 80), (40, 60), (40, 80), (60, 80))
AREA_FACTOR = 30
TRANSITION = (20, 80)  # factor_low, factor_high of the rise and decay times

TRACE_UNIT = "[trace]"  # stands for [V] or [Ca] in the per-trace table
TIME_UNIT = "[t]"


class Term(NamedTuple):
    """One slot of the cost vector."""
    slot: int
    name: str
    meaning: str
    unit: str


def _up(f):
    """Where the level of percentage f lies, as a share of the amplitude."""
    return f"{100 - f} %"


def _trace_terms(kind):
    """(name, meaning, unit) of the 30 terms of one trace.

    kind is "voltage" or "calcium": the same measures, named for what they
    are on each trace (an action potential, a calcium transient).
    """
    duration = "action-potential duration" if kind == "voltage" else "transient duration"
    ap = "the action potential" if kind == "voltage" else "the transient"
    upstroke = "upstroke duration" if kind == "voltage" else "rise duration"
    slope = " (maximal upstroke velocity)" if kind == "voltage" else ""
    per_time = f"{TRACE_UNIT}/{TIME_UNIT}"
    terms = [
        ("peak", "largest sample of the whole trace", TRACE_UNIT),
        ("trough", "smallest sample of the whole trace", TRACE_UNIT),
        ("peak_index", "index of the first largest sample", "sample"),
        ("dVdt_max", f"largest slope between adjacent samples{slope}; 0 when nothing rises",
         per_time),
    ]
    terms += [(f"APD{f}", f"{duration} at {f} %: from the upward to the downward crossing "
                          f"of the level at {_up(f)} of the amplitude (trough to peak); inf "
                          "without a downward crossing", TIME_UNIT)
              for f in APD_FACTORS]
    terms += [(f"up_{x}_{y}", f"{upstroke} of {ap}: from the upward crossing of the "
                              f"level at {_up(y)} of the amplitude to that at {_up(x)}",
               TIME_UNIT)
              for x, y in UP_PAIRS]
    low, high = TRANSITION
    terms += [
        (f"area_{AREA_FACTOR}", f"area above the level at {_up(AREA_FACTOR)} of the amplitude, "
                                "trapezoids over the samples between its crossings; inf when "
                                "fewer than two samples lie there",
         f"{TRACE_UNIT}·{TIME_UNIT}"),
        (f"rise_{low}_{high}", f"rise time of {ap}: from the upward crossing of the level at "
                               f"{_up(high)} of the amplitude to that at {_up(low)}", TIME_UNIT),
        (f"decay_{low}_{high}", f"decay time of {ap}: from the first downward crossing of the "
                                f"level at {_up(low)} of the amplitude after the peak (which can "
                                f"be a notch before a dome) to that at {_up(high)}", TIME_UNIT),
    ]
    return terms


def _set_terms():
    terms = []
    for trace, kind in (("V", "voltage"), ("Ca", "calcium")):
        for name, meaning, unit in _trace_terms(kind):
            terms.append(Term(len(terms), f"{trace}_{name}", f"{kind}: {meaning}",
                              unit.replace(TRACE_UNIT, f"[{trace}]")))
    return terms


TERMS: List[Term] = _set_terms()
TERM_NAMES: List[str] = [term.name for term in TERMS]
TERMS_PER_TRACE = len(TERMS) // 2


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
