"""cost-terms: evaluate trace files and list the terms; measure the beats of a
recording and make targets of them; select the sets within ranges; plot a set
or a recording's beats (plot-beats); the sensitivity of terms to parameters."""
import argparse
import contextlib
import errno
import os
import signal
import sys

from .. import console, files
from .._internal.lib import LibraryNotFoundError
from . import commands
from .options import PROG, CommandParser, UsageError

EXIT_CODES = """exit status:
  0    success
  1    environment fault: the library cannot be loaded, the disk is full, no
       permission to write, out of memory
  2    bad input or usage: a missing or malformed file, wrong shapes or options
  129  hung up (SIGHUP: the terminal or session went away)
  130  interrupted (Ctrl-C); 143 terminated (SIGTERM)
  141  the reader of standard output left (a closed pipe, as in `| head`)"""

# Faults of the environment rather than of the input: exit status 1.
ENVIRONMENT_ERRNOS = files.SPACE_ERRNOS | {errno.EACCES, errno.EPERM, errno.EROFS,
                                            errno.EIO, errno.EMFILE, errno.ENFILE,
                                            errno.ENOMEM, errno.EBADF}


class _Version(argparse.Action):
    """--version: the package's, the loaded library's and its file."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, **kwargs):
        super().__init__(option_strings, dest=dest, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        from .._internal.lib import version_info
        from .._internal.version import package_version
        try:
            info = version_info()
        except LibraryNotFoundError as exc:
            print(f"{PROG} {package_version()}\nlibrary: not loaded ({exc})")
            parser.exit(1)
        print(f"{PROG} {info.package}\nlibrary {info.library} at {info.library_path}")
        parser.exit(0)


def make_parser(only=None):
    """The whole command line as one argparse parser, every command included;
    with `only`, that command's parser in full and the others' names alone,
    so that their modules are not loaded."""
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__, epilog=EXIT_CODES,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=_Version,
                        help="show the package's version, the library's and its path")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                parser_class=CommandParser)
    for name, _ in commands.NAMES:
        if only is not None and name != only:
            sub.add_parser(name)  # never chosen: the arguments name `only`
            continue
        command = commands.load(name)
        sp = command.add_parser(sub)
        sp.epilog = EXIT_CODES
        sp.formatter_class = argparse.RawDescriptionHelpFormatter
        sp.set_defaults(run=command.run)
    return parser


def _message(exc):
    if isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        return f"{exc.filename}: {exc.strerror}"
    return " ".join(str(exc).splitlines()) or type(exc).__name__


def _status(exc):
    """1 for a fault of the environment (full disk, permissions, no library), else 2."""
    if isinstance(exc, LibraryNotFoundError):
        return 1
    return 1 if isinstance(exc, OSError) and exc.errno in ENVIRONMENT_ERRNOS else 2


def _reader_left():
    """The Unix way for a closed pipe: no message, the status of SIGPIPE.
    Standard output goes to /dev/null, so that the flush at exit is silent."""
    with contextlib.suppress(OSError, AttributeError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    return 128 + signal.SIGPIPE


def main(argv=None):
    """Run the command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name; sys.argv[1:] by default.

    Returns
    -------
    int
        The exit status (`cost-terms --help` lists them).
    """
    argv = sys.argv[1:] if argv is None else list(argv)
    # Only the command that runs is loaded; help or a mistyped name gets all.
    only = argv[0] if argv and argv[0] in dict(commands.NAMES) else None
    args = make_parser(only).parse_args(argv)
    with console.terminate_as_exception():
        try:
            return args.run(args)
        except BrokenPipeError:
            return _reader_left()
        except KeyboardInterrupt as exc:
            written = getattr(exc, "output_in_place", None)
            what = f"{written} holds the new results" if written else "no output written"
            with contextlib.suppress(OSError):  # a terminal that hung up
                print(f"{PROG}: interrupted; {what}", file=sys.stderr)
            return console.exit_status(exc)
        except MemoryError:
            print(f"{PROG}: error: out of memory", file=sys.stderr)
            return 1
        except (UsageError, OSError, ValueError, TypeError) as exc:
            print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
            return _status(exc)
