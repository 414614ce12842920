"""docs/troubleshooting.md states what the code does: its tables of exit
statuses and its waits are checked against the sources they describe."""
import re

from conftest import PYTHON_DIR
from cost_terms._internal import cluster
from cost_terms.cli.main import EXIT_CODES

PAGE = PYTHON_DIR.parent / "docs" / "troubleshooting.md"


def _table_statuses(heading):
    """The numbers in the first column of the table under `heading`."""
    section = PAGE.read_text().split(heading, 1)[1].split("\n#", 1)[0]
    return {int(m) for m in re.findall(r"^\|\s*(\d+)\s*\|", section, re.M)}


def test_the_command_lines_statuses_are_the_pages():
    listed = {int(n) for n in re.findall(r"\b\d+\b", EXIT_CODES)}  # `--help`'s epilog
    assert _table_statuses("### `cost-terms`") == listed


def test_the_stated_waits_for_a_lost_or_stalled_cluster_are_the_codes():
    text = " ".join(PAGE.read_text().split())
    assert f"none joined within {cluster.WORKER_WAIT_SECONDS} s" in text
    assert f"more than the {cluster.MAX_TASKS} the client plans at once" in text
    assert (f"the run waits {cluster.STALL_SECONDS} s, or {cluster.STALL_FACTOR} times the "
            "longest wait") in text
