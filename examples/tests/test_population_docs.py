"""docs/population.md against the scripts that print its numbers."""
import re
import shlex

import pytest

from population_example import REPO, simulator  # noqa: F401 (fixture)

from examples.population import protocols  # noqa: E402
from examples.population import steady_state_tables  # noqa: E402

PAGE = REPO / "docs" / "population.md"


def _cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def test_the_stored_tables_have_the_scripts_layout_and_back_the_pages_claims(
        simulator, capsys):
    text = PAGE.read_text()
    assert steady_state_tables.main(["--sets", "4", "--reference-beats", "200", "--bcl",
                                     "1000,400", "--threads", "2"]) == 0
    printed = capsys.readouterr().out
    for name, labels in (("outcomes", 2), ("steady", 2), ("tolerance", 1)):
        stored = steady_state_tables.block(text, name)
        fresh = printed.split(f"{name}:\n", 1)[1].split("\n\n", 1)[0].split("\n")
        assert stored[:2] == fresh[:2], name                       # header and alignment
        assert [_cells(r)[:labels] for r in stored[2:]] == \
            [_cells(r)[:labels] for r in fresh[2:]], name
        assert all(len(_cells(r)) == len(_cells(stored[0])) for r in stored), name
    # auto gives beat 200's counts, and no set lies 0.1 ms from it.  Where
    # some set reached --max-beats (1000) without settling, its class at
    # beat 1000 may differ from beat 200's among the classes other than ok
    # (at 400 ms one set is not repolarised at beat 200 and irregular at
    # beat 1000, as a tight solve finds too).
    unsettled = {_cells(row)[0] for row in steady_state_tables.block(text, "steady")[2:]
                 if _cells(row)[1] == "auto" and _cells(row)[-1].split(", ")[1] == "1000"}
    for row in steady_state_tables.block(text, "outcomes")[2:]:
        cells = _cells(row)
        if cells[0] in unsettled and cells[1] != "ok":
            continue
        assert cells[-2] == cells[-1], row
    for row in steady_state_tables.block(text, "steady")[2:]:
        if _cells(row)[1] == "auto":
            assert _cells(row)[5] == "0", row
    default = [r for r in steady_state_tables.block(text, "tolerance")[2:] if "(default)" in r]
    assert len(default) == 1 and _cells(default[0])[4] == "0"


def _command(text, name):
    """The protocols.py arguments of the command shown before a block."""
    before = text[:text.index(f"<!-- population-tables:{name}:begin -->")]
    command = re.findall(r"```sh\n(.*?)```", before, re.S)[-1].replace("\\\n", " ")
    words = shlex.split(command)
    assert words[:4] == ["PYTHONPATH=python", "/usr/bin/python3", "-m",
                         "examples.population.protocols"]
    return words[4:]


@pytest.mark.parametrize("name", ["restitution", "block"])
def test_printed_protocol_outputs_are_what_the_commands_print(simulator, tmp_path, capsys,
                                                             monkeypatch, name):
    text = PAGE.read_text()
    args = _command(text, name)
    args[args.index("--out") + 1] = str(tmp_path)
    monkeypatch.chdir(REPO)
    assert protocols.main(args) == 0
    stored = steady_state_tables.block(text, name)
    assert stored[0] == "```text" and stored[-1] == "```"
    assert capsys.readouterr().out.splitlines() == stored[1:-1]
