"""cost-terms terms: slot, name, unit and meaning of every term."""
from ...terms import TERMS, TERMS_PER_SET, units
from .. import output
from ..options import units_option

NAME = "terms"


def add_parser(subparsers):
    sp = subparsers.add_parser(NAME, help=f"list slot, name, unit and meaning of the {TERMS_PER_SET} terms")
    sp.add_argument("--units", type=units_option, default={}, metavar="V=mV,Ca=uM,t=ms",
                    help="units of the data, to state the terms' units in them")
    return sp


def run(args):
    output.check_standard_output()
    concrete = units(**args.units)
    output.say("\n".join(f"{term.slot}\t{term.name}\t{concrete[term.name]}\t{term.meaning}"
                          for term in TERMS))
    return 0
