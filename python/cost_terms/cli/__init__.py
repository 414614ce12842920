"""The command line, cost-terms COMMAND.

main() runs it; make_parser() gives the whole argparse parser.  The
commands are one module each in commands/, listed in commands.COMMANDS; the
other modules here are their plumbing: output files written through a
temporary file, zarr output, cost tables and the
units of the data.
"""
from .main import main, make_parser

__all__ = ["main", "make_parser"]
