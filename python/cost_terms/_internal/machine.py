"""What this machine can hold: its usable cores and its available memory,
against which the options that size a run are checked before it starts."""
import os


def usable_cores():
    """Cores this process may run on (taskset, cgroups), not all of the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def memory_available():
    """Bytes of memory available for new work (MemAvailable), or None if unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def gib(count):
    return f"{count / 2**30:.1f} GiB"
