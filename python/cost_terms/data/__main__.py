"""python3 -m cost_terms.data [NAME]: the path of an example file, or all of them."""
import sys

from . import names, path


def main(argv):
    if len(argv) > 1:
        print("usage: python3 -m cost_terms.data [NAME]", file=sys.stderr)
        return 2
    try:
        for name in argv or names():
            print(path(name))
    except FileNotFoundError as exc:
        print(f"cost_terms.data: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
