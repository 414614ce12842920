"""cost-terms sensitivity: the long-form coefficients of a known population."""
import csv
import sys

import numpy as np
import pytest

from helpers import run
from cost_terms import TERM_NAMES, TERMS_PER_SET
from cost_terms.analysis import LONG_COLUMNS

NAMES = ["GK", "GNa", "Gsi"]
TRUTH = {"V_APD90": [0.8, -0.5, 0.0], "V_peak": [0.0, 0.1, 0.3]}


@pytest.fixture
def population(tmp_path):
    """A CSV cost table (set, mask, terms) of 120 sets with known power laws,
    set 7 masked with a wild value, and its parameters in both forms."""
    rng = np.random.default_rng(8)
    params = np.exp(rng.uniform(-0.7, 0.7, (120, 3)))
    R = np.exp(rng.normal(0, 0.3, (120, TERMS_PER_SET)))
    for term, b in TRUTH.items():
        R[:, TERM_NAMES.index(term)] = 300 * np.exp(np.log(params) @ b
                                                    + rng.normal(0, 0.01, 120))
    mask = np.zeros(120, int)
    mask[7] = 1
    R[7, TERM_NAMES.index("V_APD90")] = 1e9
    table = tmp_path / "costs.csv"
    with open(table, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["set", "mask"] + TERM_NAMES)
        for n in range(120):
            w.writerow([n, mask[n]] + [repr(x) for x in R[n]])
    (tmp_path / "params.csv").write_text(
        ",".join(NAMES) + "\n" + "".join(",".join(map(repr, row)) + "\n" for row in params))
    np.save(tmp_path / "params.npy", params)
    (tmp_path / "params_header.txt").write_text(",".join(NAMES) + "\n")
    return tmp_path, table, params, R, mask


def _read(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert tuple(rows[0]) == LONG_COLUMNS
    return {(r[0], r[1]): [float(x) for x in r[2:]] for r in rows[1:]}


@pytest.mark.parametrize("params_file", ["params.csv", "params.npy"])
def test_the_long_form_holds_the_known_coefficients(capsys, population, params_file):
    folder, table, *_ = population
    out = folder / "sens.csv"
    code, stdout, err = run(capsys, "sensitivity", table, "--params", folder / params_file,
                            "-o", out, "--terms", "V_APD90,V_peak", "--level", "0.999",
                            "--figure", folder / "heat.svg")
    assert code == 0, err
    assert "120 sets, 119 unmasked; 2 terms fitted on 3 parameters (GK, GNa, Gsi)" in stdout
    rows = _read(out)
    assert list(rows) == [(t, p) for t in TRUTH for p in NAMES]
    for term, b in TRUTH.items():
        for name, expected in zip(NAMES, b):
            coef, low, high, r2 = rows[(term, name)]
            assert low <= expected <= high and high - low < 0.02 and r2 > 0.99
    assert (folder / "heat.svg").read_text().lstrip().startswith("<?xml")


def test_ranges_restrict_the_fit_to_the_accepted_sets(capsys, population):
    folder, table, params, R, mask = population
    out = folder / "sens.csv"
    code, stdout, _ = run(capsys, "sensitivity", table, "--params", folder / "params.csv",
                          "-o", out, "--range", "V_APD90", "-inf", "300")
    assert code == 0
    accepted = int(((R[:, TERM_NAMES.index("V_APD90")] <= 300) & (mask == 0)).sum())
    assert 20 < accepted < 100 and f"120 sets, {accepted} accepted; {TERMS_PER_SET} terms" in stdout
    assert len(_read(out)) == TERMS_PER_SET * 3


@pytest.mark.parametrize("setup, args, message", [
    (None, ["--params", "{folder}/params_header.txt"], "unknown parameter file format"),
    ("nohead", ["--params", "{folder}/bare.csv"], "bare.csv: no header"),
    ("noside", ["--params", "{folder}/alone/p.npy"], "no params_header.txt beside it"),
    ("short", ["--params", "{folder}/short.csv"], "short.csv: 3 parameter rows for 120"),
    ("zero", ["--params", "{folder}/zero.csv"], "parameter GNa of set 1 is 0"),
    (None, ["--params", "{folder}/params.csv", "--terms", "V_APD99"],
     "--terms: unknown cost term 'V_APD99'"),
    (None, ["--params", "{folder}/params.csv", "--level", "1"], "strictly between 0 and 1"),
    (None, ["--params", "{folder}/params.csv", "--figure", "{folder}/h.gif"], "h.gif"),
    (None, ["--params", "{folder}/params.csv", "--range", "V_APD90", "1", "0"],
     "low 1 is above high 0"),
    ("twice", ["--params", "{folder}/twice.csv"],
     "twice.csv: parameters GK, GNa move together on the 119 sets fitted (rank 2 of 3"),
    # Gsi varies only in the masked set 7
    ("masked", ["--params", "{folder}/masked.csv"],
     "masked.csv: parameter Gsi is the same in all of the 119 sets fitted"),
])
def test_bad_requests_give_one_line_and_write_nothing(capsys, population, setup, args,
                                                      message):
    folder, table, params, *_ = population
    if setup == "nohead":
        (folder / "bare.csv").write_text("1,2,3\n" * 120)
    elif setup == "noside":
        (folder / "alone").mkdir()
        np.save(folder / "alone" / "p.npy", params)
    elif setup == "short":
        (folder / "short.csv").write_text("a,b,c\n" + "1,1,1\n" * 3)
    elif setup == "twice":
        rows = [(gk, 2 * gk, gsi) for gk, _, gsi in params]
        (folder / "twice.csv").write_text("GK,GNa,Gsi\n" + "".join(
            ",".join(map(repr, row)) + "\n" for row in rows))
    elif setup == "masked":
        rows = [(gk, gna, 2.0 if n == 7 else 1.0) for n, (gk, gna, _) in enumerate(params)]
        (folder / "masked.csv").write_text("GK,GNa,Gsi\n" + "".join(
            ",".join(map(repr, row)) + "\n" for row in rows))
    elif setup == "zero":
        (folder / "zero.csv").write_text("GK,GNa,Gsi\n" + "1,1,1\n1,0,1\n" + "1,2,1\n" * 118)
    before = sorted(p.name for p in folder.iterdir())
    try:
        code, stdout, err = run(capsys, "sensitivity", table,
                                *[a.format(folder=folder) for a in args], "-o",
                                folder / "sens.csv")
    except SystemExit as exc:             # argparse's own refusal
        code, err = exc.code, capsys.readouterr().err
    assert code == 2 and message in err.strip().splitlines()[-1]
    assert sorted(p.name for p in folder.iterdir()) == before


def test_a_missing_statsmodels_is_one_line(capsys, population, monkeypatch):
    folder, table, *_ = population
    monkeypatch.setitem(sys.modules, "statsmodels.api", None)   # import now fails
    code, stdout, err = run(capsys, "sensitivity", table, "--params", folder / "params.csv",
                            "-o", folder / "sens.csv")
    assert code == 2 and stdout == "" and len(err.splitlines()) == 1
    assert "needs statsmodels (Debian: python3-statsmodels)" in err
    assert not (folder / "sens.csv").exists()


def _demo_table(folder, params, R, mask):
    """The demo's layout: set, the scalings, mask, outcome, then the terms."""
    path = folder / "population_costs.csv"
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["set"] + [f"{n}_scale" for n in NAMES] + ["mask", "outcome"] + TERM_NAMES)
        for n in range(len(R)):
            w.writerow([n] + [repr(x) for x in params[n]] + [mask[n], "ok" if n % 3 else "ead"]
                       + [repr(x) for x in R[n]])
    return path


def test_select_sensitivity_and_targets_work_on_each_other_s_outputs(capsys, population):
    folder, _, params, R, mask = population
    demo = _demo_table(folder, params, R, mask)
    scales = [f"{n}_scale" for n in NAMES]
    # select with the population's parameter file: the columns the table
    # carries are not written twice
    np.save(folder / "scales.npy", params)
    (folder / "params_header.txt").write_text(",".join(scales) + "\n")
    code, out, err = run(capsys, "select", demo, "--range", "V_APD90", "-inf", "300",
                         "--params", folder / "scales.npy", "-o", folder / "accepted.csv")
    assert code == 0, err
    with open(folder / "accepted.csv", newline="") as f:
        header, *rows = list(csv.reader(f))
    assert header == ["set"] + scales + ["mask", "outcome"] + TERM_NAMES
    kept = [int(r[0]) for r in rows]
    assert kept == [n for n in range(120) if R[n, TERM_NAMES.index("V_APD90")] <= 300
                    and not mask[n]]
    # sensitivity finds the scalings in select's table and leaves set, mask
    # and outcome alone; the population's parameter file, picked by set,
    # gives the same bits
    fits = {}
    for how, extra in (("columns", []), ("by set", ["--params", folder / "scales.npy"])):
        code, out, err = run(capsys, "sensitivity", folder / "accepted.csv", *extra,
                             "--terms", "V_APD90,V_peak", "-o", folder / f"{how}.csv")
        assert code == 0, err
        assert f"{len(kept)} sets, {len(kept)} unmasked; 2 terms fitted on 3 parameters " \
               f"({', '.join(scales)})" in out
        fits[how] = (folder / f"{how}.csv").read_bytes()
    assert fits["columns"] == fits["by set"]
    # and the accepted sets give ranges that read back as targets
    code, out, err = run(capsys, "targets", folder / "accepted.csv", "--terms", "V_APD90",
                         "V_peak", "-o", folder / "ranges.csv")
    assert code == 0, err
    from cost_terms.calibration import read_targets
    assert [t.term for t in read_targets(folder / "ranges.csv")] == ["V_APD90", "V_peak"]


@pytest.mark.parametrize("content, message", [
    ("set,V_APD90,V_peak\n0,300,40\n", "no parameter columns (columns other than the terms, "
                                       "set, mask, outcome); give them with --params"),
    ("set,GK,V_APD90\n0,fast,300\n", "set 0: GK 'fast' is not a number"),
])
def test_a_table_without_usable_parameter_columns_asks_for_params(capsys, tmp_path, content,
                                                                  message):
    (tmp_path / "t.csv").write_text(content)
    code, out, err = run(capsys, "sensitivity", tmp_path / "t.csv", "-o", tmp_path / "s.csv")
    assert (code, out) == (2, "") and len(err.splitlines()) == 1
    assert f"{tmp_path / 't.csv'}: " in err and message in err
    assert not (tmp_path / "s.csv").exists()


def test_population_parameters_for_a_table_of_sets_beyond_them_are_refused(capsys, population):
    folder, table, params, *_ = population
    np.save(folder / "few.npy", params[:100])
    code, _, err = run(capsys, "sensitivity", table, "--params", folder / "few.npy",
                       "-o", folder / "s.csv")
    assert code == 2 and "few.npy: 100 parameter rows for 120 rows" in err


@pytest.mark.parametrize("forms", [
    (["V_APD90,V_peak"], ["V_APD90", "V_peak"], ["V_APD90,", "V_peak"], ["V_APD90,V_peak,V_APD90"]),
])
@pytest.mark.parametrize("command", ["sensitivity", "targets"])
def test_every_command_reads_a_term_list_in_either_form(capsys, population, forms, command):
    folder, table, *_ = population
    extra = ["--params", folder / "params.csv"] if command == "sensitivity" else []
    outputs = []
    for k, form in enumerate(forms):
        out = folder / f"{command}{k}.csv"
        code, _, err = run(capsys, command, table, *extra, "--terms", *form, "-o", out)
        assert code == 0, err
        outputs.append(out.read_bytes())
    assert len(set(outputs)) == 1
    assert outputs[0].count(b"\nV_APD90,") >= 1 and outputs[0].count(b"\nV_peak,") >= 1
    code, _, err = run(capsys, command, table, *extra, "--terms", "V_APD90,,V_APD99", "-o",
                       folder / "bad.csv")
    assert code == 2 and "--terms: unknown cost term 'V_APD99'" in err


def test_select_refuses_a_carried_text_column_that_a_parameter_file_gives_as_numbers(
        capsys, population):
    folder, _, params, R, mask = population
    demo = _demo_table(folder, params, R, mask)          # outcome: "ok" or "ead"
    (folder / "codes.csv").write_text("outcome\n" + "0\n" * 120)
    code, out, err = run(capsys, "select", demo, "--range", "V_APD90", "-inf", "300",
                         "--params", folder / "codes.csv", "-o", folder / "a.csv")
    assert (code, out) == (2, "") and len(err.splitlines()) == 1
    assert "codes.csv: column 'outcome' is also in" in err and "with 0 where it holds ead (set 0)" in err
    assert not (folder / "a.csv").exists()
