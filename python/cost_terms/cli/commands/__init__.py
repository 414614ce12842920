"""The commands of cost-terms, one module each.

A command module has NAME, add_parser(subparsers) returning its parser,
and run(args) returning the exit status; listing it in NAMES adds it.
The modules are loaded by name, and a run loads only its own command's:
one command's imports (pandas, matplotlib, scipy) would otherwise be paid
at the start of every other.
"""
import importlib

# (the command's name on the command line, its module here), in help order.
NAMES = (("evaluate", "evaluate"), ("terms", "terms"), ("plot", "plot"),
         ("select", "select"), ("beats", "beats"), ("targets", "targets"),
         ("plot-beats", "plot_beats"), ("sensitivity", "sensitivity"))


def load(name):
    """The module of the command `name` (as typed on the command line)."""
    return importlib.import_module(f"{__name__}.{dict(NAMES)[name]}")


def __getattr__(attribute):
    if attribute == "COMMANDS":  # every command module, loaded
        return tuple(load(name) for name, _ in NAMES)
    raise AttributeError(f"module {__name__!r} has no attribute {attribute!r}")
