"""Options the commands share: --no-progress on every long-running command,
-t/--time-axis (with --t still read), and plot's --set when there is one set."""
import numpy as np
import pytest

from conftest import make_batch
from cost_terms.cli import make_parser
from helpers import run

LONG_RUNNING = {
    "evaluate": ["evaluate", "in.npy", "-o", "out.npy"],
    "beats": ["beats", "rec.csv", "-o", "beats.csv"],
    "select": ["select", "costs.csv", "-o", "accepted.csv"],
    "sensitivity": ["sensitivity", "costs.csv", "--params", "p.csv", "-o", "fit.csv"],
}


@pytest.mark.parametrize("command", LONG_RUNNING)
def test_every_long_running_command_takes_no_progress(command):
    argv = LONG_RUNNING[command]
    parser = make_parser()
    assert parser.parse_args(argv).no_progress is False
    assert parser.parse_args(argv + ["--no-progress"]).no_progress is True


@pytest.mark.parametrize("command", ["evaluate", "plot"])
@pytest.mark.parametrize("spelling", ["-t", "--time-axis", "--t"])
def test_the_time_axis_option_in_each_spelling(command, spelling):
    argv = [command, "in.npy", "-o", "out.png" if command == "plot" else "out.npy",
            spelling, "t.npy"]
    assert make_parser().parse_args(argv).t_path == "t.npy"


def test_help_names_the_long_spelling_only(capsys):
    with pytest.raises(SystemExit):
        make_parser().parse_args(["evaluate", "--help"])
    out = capsys.readouterr().out
    assert "-t TFILE, --time-axis TFILE" in out and "--t TFILE" not in out


@pytest.fixture
def plotting():
    pytest.importorskip("matplotlib")


@pytest.mark.parametrize("sets, code, message", [
    (1, 0, ""),
    (3, 2, "cost-terms: error: {input} holds 3 parameter sets; name one with --set N (0 to 2)\n"),
])
def test_plot_takes_the_one_set_without_set(capsys, tmp_path, plotting, sets, code, message):
    traces, t = make_batch(sets, 300, seed=2)
    np.save(tmp_path / "in.npy", traces)
    np.save(tmp_path / "t.npy", t)
    out = tmp_path / "one.png"
    got, _, err = run(capsys, "plot", tmp_path / "in.npy", "-t", tmp_path / "t.npy", "-o", out)
    assert (got, err) == (code, message.format(input=tmp_path / "in.npy"))
    assert out.exists() == (code == 0)
