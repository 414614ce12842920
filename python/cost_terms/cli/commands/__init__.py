"""The commands of cost-terms, one module each.

A command module has NAME, add_parser(subparsers) returning its parser,
and run(args) returning the exit status; listing it here adds it.
"""
from . import beats, evaluate, plot, plot_beats, select, sensitivity, targets, terms

COMMANDS = (evaluate, terms, plot, select, beats, targets, plot_beats, sensitivity)
