"""Input files that must be regular files: a FIFO holds its reader forever
and /dev/zero never ends, so both are refused before they are opened."""
import os
import stat

_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"))


def kind(mode):
    """What a file of this st_mode is, in words, for a refusal."""
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def refusal(path):
    """"is a FIFO, not a regular file" and the like, or None for a regular
    file or nothing at all (whose open then names it)."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return None
    return None if stat.S_ISREG(mode) else f"is {kind(mode)}, not a regular file"
