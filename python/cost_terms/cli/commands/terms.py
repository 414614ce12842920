"""cost-terms terms: slot, name, unit and meaning of the 60 terms."""
from ...terms import TERMS, units
from ..options import units_option

NAME = "terms"


def add_parser(subparsers):
    sp = subparsers.add_parser(NAME, help="list slot, name, unit and meaning of the 60 terms")
    sp.add_argument("--units", type=units_option, default={}, metavar="V=mV,Ca=uM,t=ms",
                    help="units of the data, to state the terms' units in them")
    return sp


def run(args):
    concrete = units(**args.units)
    for term in TERMS:
        print(f"{term.slot}\t{term.name}\t{concrete[term.name]}\t{term.meaning}")
    return 0
