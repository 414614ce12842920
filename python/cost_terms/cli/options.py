"""What the commands share: the program's name, the one-line usage error,
and the option types and time-axis options of more than one command."""
import argparse
import sys
import warnings

from .._internal import checks
from .data_units import parse_units

PROG = "cost-terms"

TIME_HINT = ("give --t0 first to subtract the first time from every time before the "
             "call, or --no-check-time to keep the axis as it is")


class UsageError(Exception):
    """Bad input that ends the program with a one-line message."""


def scheduler_option(text):
    """argparse type of --scheduler: local:N or tcp://HOST:PORT."""
    from .._internal.cluster import parse_scheduler
    try:
        return parse_scheduler(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def no_plotting(exc):
    """The refusal of a figure command on a machine without matplotlib."""
    return UsageError(f"plotting is not available ({exc}); it needs matplotlib "
                      "(Debian: python3-matplotlib)")


class CommandParser(argparse.ArgumentParser):
    """A command's parser.  The options named in `taking_bounds` take their
    values as given, negative numbers included: argparse alone reads "-inf"
    or "-1e3" as an unknown option.  Such an option is taken out of the
    arguments with its values before argparse sees them.

    taking_bounds maps an option to (dest, number of values, required).
    """

    def __init__(self, *args, **kwargs):
        self.taking_bounds = {}
        self._flags = set()  # every option string, so that none is taken for a value
        super().__init__(*args, **kwargs)

    def add_argument(self, *names, **kwargs):
        self._flags.update(n for n in names if n.startswith("-"))
        return super().add_argument(*names, **kwargs)

    def parse_known_args(self, args=None, namespace=None):
        args = list(sys.argv[1:] if args is None else args)
        taken, rest = {}, []
        while args:
            flag = args.pop(0)
            if flag == "--":
                rest += [flag] + args
                break
            if flag not in self.taking_bounds:
                rest.append(flag)
                continue
            dest, count, _ = self.taking_bounds[flag]
            if len(args) < count or self._flags.intersection(args[:count]):
                self.error(f"argument {flag}: expected {count} arguments")
            taken.setdefault(dest, []).append(args[:count])
            del args[:count]
        for flag, (dest, _, required) in self.taking_bounds.items():
            if required and dest not in taken:
                self.error(f"the following arguments are required: {flag}")
        namespace, extras = super().parse_known_args(rest, namespace)
        for dest, values in taken.items():
            setattr(namespace, dest, values)
        return namespace, extras


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def units_option(text):
    try:
        return parse_units(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _t0(text):
    if text == "first":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 'first' or a number, got {text!r}") from None


def add_progress_option(parser):
    """--no-progress, for every command that can run long enough to show a bar."""
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (shown only when stderr is a terminal)")


def add_time_axis_option(parser, help):
    """-t/--time-axis FILE; --t, its earlier spelling, is still read."""
    parser.add_argument("-t", "--time-axis", dest="t_path", metavar="TFILE", help=help)
    parser.add_argument("--t", dest="t_path", metavar="TFILE", help=argparse.SUPPRESS)


def add_time_options(parser):
    parser.add_argument("--t0", type=_t0, metavar="first|VALUE",
                        help="subtract this value (first: the first time) from every "
                             "time before the call")
    parser.add_argument("--no-check-time", action="store_true",
                        help="pass the time axis on unchecked (it must otherwise be "
                             "finite and never decrease)")


def checked_time(args, t, length):
    """The time axis after --t0 and the checks; warnings become stderr lines."""
    source = args.t_path or args.input
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = checks.time_axis(t, length, str(source), t0=args.t0,
                              check=not args.no_check_time, hint=TIME_HINT)
    if not args.no_check_time and t.shape[0] > 1 and t[-1] == t[0]:
        # Every duration would be 0; a shift as large as 1e308 rounds any axis to this.
        after = "" if args.t0 is None else f" after --t0 {args.t0}"
        raise UsageError(f"{source}: all {t.shape[0]} times are {t[0]!r}{after}; a time "
                         "axis must rise (--no-check-time passes it on as it is)")
    for warning in caught:
        print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    return t
