"""--model reaching the driver's tools: the model table against the simulator,
draw_sets and the protocols on ORd, and LR91 left the default bit for bit."""
import csv
import json
import subprocess
import sys

import numpy as np
import pytest

from population_example import REPO, bits, simulator  # noqa: F401 (fixture)

from examples.population import draw_sets, models, options, protocols, sampling  # noqa: E402


def _run_simulator(simulator, tmp_path, model, variant):
    params = tmp_path / f"{model.key}.csv"
    sampling.write_params_csv(params, np.ones((1, len(model.parameters))), model.parameters)
    out = tmp_path / f"{model.key}-{variant}"
    return subprocess.run([str(simulator), "--model", model.key, "--variant", variant,
                           "--params", str(params), "--beats", "1", "--integrator", "cvode",
                           "--dt-record", "5", "--out", str(out), "--quiet"],
                          capture_output=True, text=True), out


@pytest.mark.parametrize("key", sorted(models.MODELS))
def test_the_model_table_is_what_the_simulator_takes(simulator, tmp_path, key):
    model = models.MODELS[key]
    for variant in model.variants:
        done, out = _run_simulator(simulator, tmp_path, model, variant)
        assert done.returncode == 0, (variant, done.stderr)
        info = json.loads((out / "simulation.json").read_text())
        assert (info["model_key"], info["model"], info["variant"]) == (key, model.title, variant)
        assert tuple(info["parameters"]) == model.parameters
        assert (info["solver"]["rtol"], info["solver"]["atol"]) == (model.rtol, model.atol)
    done, _ = _run_simulator(simulator, tmp_path, model, "no-such-variant")
    assert done.returncode == 2
    # Every blocked current names one of the model's own scalings.
    assert {g for _, g in model.currents} <= set(model.parameters)


def _draw(tmp_path, name, *args):
    out = tmp_path / name
    assert draw_sets.main(["--sets", "40", "--seed", "11", *args, "--out", str(out)]) == 0
    return out.read_text()


def test_draw_sets_takes_the_model_and_lr91_stays_the_default(tmp_path):
    default = _draw(tmp_path, "default.csv")
    assert _draw(tmp_path, "lr91.csv", "--model", "lr91") == default
    # As before the model existed: the six LR91 dimensions of the same sampler.
    header, *rows = default.splitlines()
    assert header == ",".join(options.PARAMETERS)
    old = sampling.scalings("log-uniform", 11, 40, {})
    assert (bits(np.array([[float(x) for x in r.split(",")] for r in rows])) == bits(old)).all()
    ord_text = _draw(tmp_path, "ord.csv", "--model", "ord", "--param-range", "GKr", "0.5", "0.5")
    header, *rows = ord_text.splitlines()
    assert header.split(",") == list(models.MODELS["ord"].parameters)
    drawn = np.array([[float(x) for x in r.split(",")] for r in rows])
    assert drawn.shape == (40, 9)
    assert (drawn[0] == 1.0).all() and (drawn[1:, 4] == 0.5).all()
    assert ((drawn[1:] >= 0.5) & (drawn[1:] <= 2.0)).all()


@pytest.mark.parametrize("args, message", [
    (["--param-range", "GKr", "0.5", "2"],
     "--param-range: unknown parameter 'GKr'; expected one of GNa, Gsi, GK, GK1, GKp, Gb"),
    (["--model", "ord", "--param-range", "Gsi", "0.5", "2"],
     "--param-range: unknown parameter 'Gsi'; expected one of GNa, GNaL, Gto, PCa, GKr, GKs, "
     "GK1, GNaCa, PNaK"),
])
def test_scaling_names_come_from_the_model(tmp_path, capsys, args, message):
    assert draw_sets.main(["--sets", "3", *args, "--out", str(tmp_path / "x.csv")]) == 2
    assert capsys.readouterr().err.splitlines() == [f"draw_sets: {message}"]


@pytest.mark.parametrize("args, message", [
    (["--variant", "endo"], "--variant endo: lr91 has paper, later"),
    (["--model", "ord", "--variant", "paper"], "--variant paper: ord has endo, epi, mid, endo-cl400"),
])
def test_a_variant_of_another_model_is_one_line(capsys, args, message):
    a = options.parser().parse_args(["--sets", "3", *args])
    with pytest.raises(options.UsageError, match="^" + message):
        options.check_sampling(a)


@pytest.mark.parametrize("args, tolerances", [
    ([], (1e-6, 1e-6)),
    (["--model", "ord"], (1e-7, 1e-7)),
    (["--model", "ord", "--rtol", "1e-6"], (1e-6, 1e-7)),
])
def test_tolerances_not_given_are_the_models(args, tolerances):
    a = options.parser().parse_args(["--sets", "3", *args])
    options.check_sampling(a)
    assert (a.rtol, a.atol) == tolerances


def test_ord_drug_table_blocks_its_own_currents_by_hill(tmp_path):
    path = tmp_path / "drug.csv"
    path.write_text("current,IC50,h\nIKr,2,1\nICaL,0.5,2\nINaL,1,1\n")
    ord_model = models.MODELS["ord"]
    currents = dict(ord_model.currents)
    table = protocols.read_drug_table(path, currents)
    assert table == {"GKr": (2.0, 1.0), "PCa": (0.5, 2.0), "GNaL": (1.0, 1.0)}
    order = list(ord_model.parameters)
    f = protocols.block_factors(table, 2.0, ord_model.parameters, currents)
    assert bits(f[order.index("GKr")]) == bits(0.5)
    assert bits(f[order.index("PCa")]) == bits(1.0 / 17.0)
    assert bits(f[order.index("GNaL")]) == bits(1.0 / 3.0)
    assert [n for k, n in enumerate(order) if f[k] == 1.0] == [
        "GNa", "Gto", "GKs", "GK1", "GNaCa", "PNaK"]
    # LR91's currents are not ORd's.
    path.write_text("current,IC50,h\nIsi,1,1\n")
    with pytest.raises(protocols.BadInput, match=":2: expected one of INa, INaL, Ito, ICaL"):
        protocols.read_drug_table(path, currents)


def test_half_ikr_block_prolongs_every_ord_cell(simulator, tmp_path):
    # D = IC50 halves GKr.  Five beats from the stored CL 1000 state.
    drug = tmp_path / "drug.csv"
    drug.write_text("current,IC50,h\nIKr,1,1\n")
    assert protocols.main(["block", "--model", "ord", "--variant", "endo-cl1000",
                           "--sets", "4", "--seed", "5", "--beats", "5", "--drug", str(drug),
                           "--concentration", "0,1", "--out", str(tmp_path / "out")]) == 0
    with open(tmp_path / "out" / "block.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    blocked = [r for r in rows if float(r["concentration"]) == 1.0]
    assert len(blocked) == 4 and all(r["outcome"] == "0" for r in rows)
    for r in blocked:
        control = float(r["V_APD90"]) - float(r["change:V_APD90"])
        # The pacing check's control cell: 268 to 387 ms, +44 %.
        assert 0.2 * control < float(r["change:V_APD90"]) < 0.8 * control, r["set"]


def test_the_protocols_help_names_ords_currents():
    done = subprocess.run([sys.executable, "-m", "examples.population.protocols", "--help"],
                          capture_output=True, text=True, cwd=REPO)
    assert done.returncode == 0 and "INa, INaL, Ito, ICaL, IKr, IKs," in done.stdout


def test_the_driver_runs_an_ord_population(simulator, tmp_path, capsys):
    # What scripts/demo --model ord runs, with ranges that suit ORd's beat.
    from examples.population import run_population

    out = tmp_path / "out"
    assert run_population.main(["--model", "ord", "--variant", "endo-cl1000", "--sets", "3",
                                "--seed", "4", "--beats", "3", "--apd90", "200", "400",
                                "--v-peak", "20", "60", "--ca-peak", "0.1", "2",
                                "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "O'Hara-Rudy 2011 (endo-cl1000 constants): 3 parameter sets" in printed
    with open(out / "population_costs.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [k for k in rows[0] if k.endswith("_scale")] == [
        f"{p}_scale" for p in models.MODELS["ord"].parameters]
    assert rows[0]["outcome"] == "0" and 260 < float(rows[0]["V_APD90"]) < 280
    info = json.loads((out / "simulation.json").read_text())
    assert info["model_key"] == "ord" and set(info["param_ranges"]) == set(
        models.MODELS["ord"].parameters)
    assert (out / "population.png").stat().st_size > 0


PAGE = REPO / "docs" / "population.md"


@pytest.fixture(scope="module")
def ord_page_tables(simulator):
    from examples.population import ord_tables

    return ord_tables.tables(simulator, 4)


def test_the_pages_ord_tables_are_what_the_script_computes(ord_page_tables):
    from examples.population import ord_tables

    text = PAGE.read_text()
    for name, lines in ord_page_tables.items():
        assert ord_tables.block(text, name) == lines, name
    # What the section's text says of them.
    assert "12 of 12 sets ok with and without block" in ord_page_tables["ikr-block"][-1]


def test_check_names_a_stale_ord_table_in_one_line(ord_page_tables, tmp_path, monkeypatch,
                                                   capsys):
    from examples.population import ord_tables

    monkeypatch.setattr(ord_tables, "tables", lambda simulator, threads: ord_page_tables)
    assert ord_tables.main(["--check", str(PAGE)]) == 0
    stale = tmp_path / "page.md"
    stale.write_text(PAGE.read_text().replace("| 0 | ok | 268.9 |", "| 0 | ok | 268.8 |"))
    assert ord_tables.main(["--check", str(stale)]) == 1
    assert capsys.readouterr().err.splitlines() == [
        f"ord_tables: {stale}: the ikr-block table is not what this script computes; "
        "rewrite it with --update"]
