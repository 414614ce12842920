"""What to say when the interpreter has no numpy."""
import os
import sys


def _run_as_command():
    # `python -m cost_terms` imports the package while argv[0] is still "-m";
    # the console script's argv[0] is its own path.
    return sys.argv[:1] == ["-m"] or os.path.basename(sys.argv[0] if sys.argv else "") == "cost-terms"


def missing_numpy(exc):
    """Exit 2 with one line when run as a command, else raise ImportError."""
    message = (f"cost_terms needs numpy, which {sys.executable} cannot import ({exc}); "
               "install it (Debian: apt-get install python3-numpy) or run /usr/bin/python3")
    if _run_as_command():
        print(f"cost-terms: error: {message}", file=sys.stderr)
        raise SystemExit(2)
    raise ImportError(message) from None
