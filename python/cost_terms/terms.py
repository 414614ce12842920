"""The 60 cost terms of a parameter set: slot, name and meaning."""

_APD_FACTORS = range(10, 95, 5)
_UP_PAIRS = [(20, 40), (20, 60), (20, 80), (40, 60), (40, 80), (60, 80)]


def _trace_terms():
    terms = [
        ("peak", "largest sample of the trace"),
        ("trough", "smallest sample of the trace"),
        ("peak_index", "index of the first largest sample"),
        ("dVdt_max", "largest slope between adjacent samples, 0 when nothing rises"),
    ]
    terms += [(f"APD{f}", f"action-potential duration at {f} % repolarisation")
              for f in _APD_FACTORS]
    terms += [(f"up_{x}_{y}",
               f"upstroke duration between the {x} % and {y} % repolarisation levels")
              for x, y in _UP_PAIRS]
    terms += [
        ("area_30", "area above the 30 % repolarisation level between its crossings"),
        ("rise_20_80", "rise time between the 80 % and 20 % repolarisation levels"),
        ("decay_20_80", "decay time between the 20 % and 80 % repolarisation levels"),
    ]
    return terms


def _set_terms():
    terms = []
    for trace, label in (("V", "voltage"), ("Ca", "calcium")):
        for name, meaning in _trace_terms():
            terms.append((len(terms), f"{trace}_{name}", f"{label}: {meaning}"))
    return terms


TERMS = _set_terms()
TERM_NAMES = [name for _, name, _ in TERMS]
TERMS_PER_TRACE = len(TERMS) // 2
