"""The fitting example: a short search lowers the cost; bad options fail early."""
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from population_example import REPO, png_size, simulator  # noqa: F401 (fixture)

from examples.fit import fit_conductances  # noqa: E402
from examples.fit import sensitivity  # noqa: E402

SHORT = ["--generations", "4", "--popsize", "3", "--beats", "1", "--seed", "3", "--no-progress"]


@pytest.mark.parametrize("noise", ["0", "0.05"])
def test_a_short_search_lowers_the_cost_and_says_it_did_not_converge(simulator, tmp_path,
                                                                     capsys, noise):
    out = tmp_path / "fit"
    if noise != "0":  # and writes through a link to a folder yet to be made
        out.symlink_to(tmp_path / "runs")
    assert fit_conductances.main(SHORT + ["--simulator", str(simulator), "--out", str(out),
                                          "--noise", noise]) == 0
    record = json.loads((out / "fit.json").read_text())
    assert record["noise"] == float(noise)
    best = record["best_cost_per_generation"]
    assert len(best) == 5 and all(np.isfinite(best))
    assert all(b <= a for a, b in zip(best, best[1:])) and record["cost"] < best[0]
    assert all(0.5 <= s <= 2.0 for s in record["recovered"])
    # Four generations of 18 sets stop long before differential evolution
    # converges; the verdict then rests on the polish and the cost alone.
    assert "Maximum number of iterations" in record["reason"]
    assert record["iterations"]["search"] == 4 and record["evaluations"] > 5 * 18
    assert png_size(out / "fit.png")[0] > 0 and png_size(out / "residuals.png")[0] > 0
    assert png_size(out / "sloppy.png")[0] > 0
    assert out.is_symlink() == (noise != "0")
    captured = capsys.readouterr()
    assert "GKp" in captured.out and "loosest first" in captured.out
    not_a_fit = [w for w in record["warnings"] if w.endswith("not a fit")]
    if record["success"]:
        assert record["reason"].startswith("the polish converged") and not not_a_fit
        assert "after a search that did not converge" in record["reason"]
        assert "The terms pin down" in captured.out and "95 % intervals" in captured.out
    else:
        assert record["pinned"] == record["loose"] == []
        assert len(not_a_fit) == 1 and not_a_fit[0].startswith("the search did not converge")
        assert "The terms pin down" not in captured.out
        assert "No verdict: the search did not converge" in captured.out
    # Each warning once, on stderr, and none on stdout.
    for sentence in record["warnings"]:
        assert captured.err.count(sentence) == 1 and sentence not in captured.out


def test_a_converged_fit_gives_its_verdict_and_covers_the_truth(simulator, tmp_path, capsys):
    out = tmp_path / "fit"
    args = ["--generations", "300", "--popsize", "5", "--beats", "1", "--seed", "2",
            "--target", "1.2", "0.9", "1.1", "0.8", "1.0", "1.1", "--no-progress",
            "--no-figure", "--simulator", str(simulator), "--out", str(out)]
    assert fit_conductances.main(args) == 0
    record = json.loads((out / "fit.json").read_text())
    assert record["success"] is True and record["warnings"] == []
    assert record["iterations"]["search"] < 300 and all(record["within_95"])
    assert np.allclose(record["recovered"], record["true"], rtol=1e-3)
    assert "The terms pin down" in capsys.readouterr().out
    assert sorted(p.name for p in out.iterdir()) == ["fit.json"]


def test_a_two_rate_fit_recovers_the_scalings_from_terms_at_both_rates(simulator, tmp_path):
    out = tmp_path / "fit"
    args = ["--cycle-length", "400,1000", "--generations", "300", "--popsize", "5",
            "--beats", "2", "--seed", "2", "--target", "1.2", "0.9", "1.1", "0.8", "1.0", "1.1",
            "--no-progress", "--no-figure", "--simulator", str(simulator), "--out", str(out)]
    assert fit_conductances.main(args) == 0
    record = json.loads((out / "fit.json").read_text())
    assert record["cycle_lengths_ms"] == [400.0, 1000.0]
    by_rate = {rate: [t.split(":", 1)[1] for t in record["terms"] if t.startswith(rate + ":")]
               for rate in ("400", "1000")}
    assert "V_APD90" in by_rate["400"] and "V_APD90" in by_rate["1000"]
    assert len(by_rate["400"]) + len(by_rate["1000"]) == record["terms_fitted"]
    assert record["success"] is True and all(record["within_95"])
    assert np.allclose(record["recovered"], record["true"], rtol=1e-3)
    # At 1000 ms alone these four trade against each other and are loose; the
    # terms at 400 ms pin them down (a second rate that copied the first would not).
    assert {"GK", "GK1", "Gb", "Gsi"} <= set(record["pinned"])


def test_data_of_the_later_variant_make_the_paper_model_warn(simulator, tmp_path, capsys):
    out = tmp_path / "fit"
    assert fit_conductances.main(SHORT + ["--simulator", str(simulator), "--out", str(out),
                                          "--data-variant", "later", "--no-figure"]) == 0
    record = json.loads((out / "fit.json").read_text())
    assert record["data_variant"] == "later"
    assert record["cost"] > 2 * record["terms_fitted"]
    assert any(w.startswith("the residual is far above the targets' spread")
               for w in record["warnings"])
    assert "warning: the residual is far above" in capsys.readouterr().err


def test_targets_from_a_file_and_a_posterior_sample(simulator, tmp_path, capsys):
    targets = tmp_path / "targets.csv"
    targets.write_text("term,mean,sd,low,high\nV_APD90,360,10,,\nV_peak,,,35,50\n"
                       "Ca_peak,6.4,0.5,,\nV_APD50,270,10,,\nCa_APD50,300,nan,300,300\n")
    out = tmp_path / "fit"
    assert fit_conductances.main(SHORT + ["--simulator", str(simulator), "--out", str(out),
                                          "--targets", str(targets), "--posterior", "6"]) == 0
    record = json.loads((out / "fit.json").read_text())
    assert record["true"] is None and "within_95" not in record
    assert record["terms"] == ["V_APD90", "V_peak", "Ca_peak", "V_APD50"]
    assert record["posterior"]["walkers"] == 24 and len(record["posterior"]["sd_log2"]) == 6
    assert png_size(out / "posterior.png")[0] > 0
    assert (f"scripts/fit: warning: {targets} line 6: Ca_APD50 has no spread"
            in capsys.readouterr().err)


@pytest.mark.parametrize("args, message, code", [
    (["--target", "1", "1", "1", "1", "1", "3"], "a scaling must lie in [0.5, 2], got 3", 2),
    (["--generations", "0"], "must be at least 1, got 0", 2),
    (["--tolerance", "-0.1"], "must be positive", 2),
    (["--noise", "1.5"], "must lie in [0, 1), got 1.5", 2),
    (["--out", "{file}"], "is not a folder", 2),
    (["--out", "/"], "is the root folder", 2),
    (["--out", "{dangling}"], "whose folder", 2),
    (["--targets", "{file}"], "empty; expected a header", 2),
    (["--targets", "{file}", "--noise", "0.01"], "--targets replaces the hidden cell", 2),
    (["--cycle-length", "400,x"], "expected cycle lengths in ms", 2),
    (["--cycle-length", "400,400"], "expected distinct positive cycle lengths", 2),
    (["--cycle-length", "400,1000", "--noise", "0.01"], "--cycle-length fits a hidden", 2),
    (["--replicates", "1"], "must be at least 2, got 1", 2),
    (["--simulator", "{missing}"], "simulator not found", 1),
    # GK halved with Gsi raised: the cell does not repolarise within the cycle
    (["--target", "1.64", "1.67", "0.54", "0.961", "1.34", "0.516"], "fails to simulate", 2),
])
def test_bad_options_give_one_line(simulator, tmp_path, capsys, args, message, code):
    (tmp_path / "file").write_text("")
    (tmp_path / "dangling").symlink_to(tmp_path / "no folder" / "fit")
    args = [a.format(file=tmp_path / "file", missing=tmp_path / "nothing",
                     dangling=tmp_path / "dangling") for a in args]
    if "--simulator" not in args:
        args += ["--simulator", str(simulator)]
    try:
        got = fit_conductances.main(SHORT + args)
    except SystemExit as exc:          # argparse's own refusals
        got = exc.code
    err = capsys.readouterr().err
    assert got == code and message in err.splitlines()[-1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dangling", "file"]


def test_ctrl_c_during_the_search_writes_nothing(simulator, tmp_path):
    out = tmp_path / "fit"
    cmd = [sys.executable, "-u", "-m", "examples.fit.fit_conductances",
           "--generations", "1000", "--beats", "2", "--simulator", str(simulator),
           "--out", str(out), "--no-progress"]
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        assert proc.stdout.readline().startswith("hidden target")   # the search is on
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and err.strip().endswith("interrupted; nothing written")
    assert not out.exists()


def test_sensitivity_sees_compensating_and_invisible_scalings():
    # distances = A @ log2 scalings: the second and third columns act alike
    # (a trade-off), the fourth not at all.
    A = np.array([[2.0, 1.0, 1.0, 0.0], [0.0, 1.0, 1.0, 0.0], [1.0, 0.0, 0.0, 0.0]])
    points = sensitivity.central_design(np.zeros(4), 0.5)
    s = sensitivity.from_distances(points @ A.T, 0.5)
    assert np.allclose(s.jacobian, A)
    assert s.alone.tolist() == pytest.approx([5 ** -0.5, 0.5 ** 0.5, 0.5 ** 0.5, np.inf])
    assert s.marginal[0] == pytest.approx(3 ** -0.5) and np.isinf(s.marginal[1:]).all()
