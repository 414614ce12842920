"""One syntax for a list of terms on every command: `--terms A,B,C`.

The space-separated form `--terms A B C`, which `targets` took first, is
still read, and the two may be mixed."""
from ..terms import TERM_NAMES
from .options import UsageError

METAVAR = "T1,T2,..."


def add_terms_option(parser, help):
    parser.add_argument("--terms", nargs="+", metavar=METAVAR, help=help)


def term_list(values):
    """The terms named by the values of --terms, in order, each once; None
    for no --terms."""
    if values is None:
        return None
    names = []
    for value in values:
        for name in value.split(","):
            name = name.strip()
            if not name:
                continue
            if name not in TERM_NAMES:
                raise UsageError(f"--terms: unknown cost term {name!r} "
                                 "(`cost-terms terms` lists the names)")
            if name not in names:
                names.append(name)
    if not names:
        raise UsageError("--terms: no term named")
    return names
