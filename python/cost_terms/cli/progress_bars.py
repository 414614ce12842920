"""Progress bars of the command line on stderr, shown only when it is a
terminal; without tqdm, a bar that counts and shows nothing."""
import sys


class _NoBar:
    n = 0

    def update(self, step):
        self.n += step

    def close(self):
        pass


def progress_bar(total=None, disabled=False, unit="set", **options):
    """A tqdm bar, or a silent stand-in when tqdm is not installed.

    options go to tqdm as they are (leave, desc, ...).
    """
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    # disable=None: shown only when stderr is a terminal.
    return tqdm(total=total, file=sys.stderr, unit=unit, disable=True if disabled else None,
                **options)
