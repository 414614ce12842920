"""cost-terms terms: slot, name, unit and meaning of every term."""
from ...terms import TERMS, TERMS_PER_SET, units
from ..options import units_option

NAME = "terms"


def add_parser(subparsers):
    sp = subparsers.add_parser(NAME, help=f"list slot, name, unit and meaning of the {TERMS_PER_SET} terms")
    sp.add_argument("--units", type=units_option, default={}, metavar="V=mV,Ca=uM,t=ms",
                    help="units of the data, to state the terms' units in them")
    return sp


def run(args):
    concrete = units(**args.units)
    for term in TERMS:
        print(f"{term.slot}\t{term.name}\t{concrete[term.name]}\t{term.meaning}")
    return 0
