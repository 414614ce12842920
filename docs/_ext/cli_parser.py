"""The command line's parser for sphinx-argparse, with each epilog (the exit
statuses, laid out for a terminal) shown as a literal block."""
import argparse
import textwrap

from cost_terms import cli


def _literal_epilogs(parser):
    if parser.epilog:
        parser.epilog = ".. code-block:: text\n\n" + textwrap.indent(parser.epilog, "    ")
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                _literal_epilogs(sub)
    return parser


def parser():
    return _literal_epilogs(cli.make_parser())
