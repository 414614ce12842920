"""Units of the data (V, Ca and t), from the command line or a simulation.json."""
import json
from pathlib import Path
from typing import Dict, Optional

QUANTITIES = ("V", "Ca", "t")
SIMULATION_INFO = "simulation.json"


def parse_units(text: str) -> Dict[str, str]:
    """``"V=mV,Ca=uM,t=ms"`` -> ``{"V": "mV", "Ca": "uM", "t": "ms"}``.

    Raises
    ------
    ValueError
        For an entry without "=", an unknown quantity or an empty unit.
    """
    given = {}
    for entry in filter(None, (part.strip() for part in text.split(","))):
        quantity, sep, unit = entry.partition("=")
        quantity, unit = quantity.strip(), unit.strip()
        if not sep or quantity not in QUANTITIES or not unit:
            raise ValueError(f"--units {text!r}: expected entries like V=mV,Ca=uM,t=ms "
                             f"(quantities {', '.join(QUANTITIES)}), got {entry!r}")
        given[quantity] = unit
    return given


def units_beside(input_path) -> Optional[Dict[str, str]]:
    """The "units" recorded in a simulation.json beside an input file, if any.

    A missing or unreadable record gives None: units only label axes.
    """
    record = Path(input_path).parent / SIMULATION_INFO
    try:
        units = json.loads(record.read_text()).get("units")
    except (OSError, ValueError, AttributeError):
        return None
    if not isinstance(units, dict):
        return None
    return {q: str(units[q]) for q in QUANTITIES if isinstance(units.get(q), str)}
