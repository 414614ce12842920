"""Several rates, S1-S2 restitution and drug block, on threads and on Dask."""
import csv

import numpy as np
import pytest

from population_example import bits, simulator  # noqa: F401 (fixture)

from examples.population import protocols  # noqa: E402


def _table(tmp_path, text):
    path = tmp_path / "drug.csv"
    path.write_text(text)
    return path


def test_block_factors_follow_the_hill_equation_exactly(tmp_path):
    table = protocols.read_drug_table(_table(tmp_path, "current,IC50,h\nIK,2,1\nIsi,0.5,2\n"))
    order = list(protocols.options.PARAMETERS)
    cases = [  # concentration, expected factor of GK, of Gsi
        (0.0, 1.0, 1.0),
        (2.0, 0.5, 1.0 / 17.0),   # D = IC50 halves any h; (2 / 0.5)^2 = 16
        (1.0, 1.0 / 1.5, 0.2),    # (1 / 0.5)^2 = 4
        (6.0, 0.25, 1.0 / 145.0),
    ]
    for D, gk, gsi in cases:
        f = protocols.block_factors(table, D)
        assert bits(f[order.index("GK")]) == bits(gk), D
        assert bits(f[order.index("Gsi")]) == bits(gsi), D
        others = [k for k, n in enumerate(order) if n not in ("GK", "Gsi")]
        assert (f[others] == 1.0).all()


@pytest.mark.parametrize("text, where", [
    ("", ":1: expected the header"),
    ("current,IC50\nIK,1\n", ":1: expected the header"),
    ("current,IC50,h\nIKr,1,1\n", ":2: expected one of INa"),
    ("current,IC50,h\nIK,x,1\n", ":2: IC50 and h must be numbers"),
    ("current,IC50,h\nIK,0,1\n", ":2: IC50 and h must be positive"),
    ("current,IC50,h\nIK,1,inf\n", ":2: IC50 and h must be positive"),
    ("current,IC50,h\nIK,1,1\nIK,2,1\n", ":3: IK given twice"),
    ("current,IC50,h\n", ": no currents"),
])
def test_a_bad_drug_table_names_file_and_line(tmp_path, text, where):
    path = _table(tmp_path, text)
    with pytest.raises(protocols.BadInput, match="^" + str(path) + where):
        protocols.read_drug_table(path)


def _rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize("given, order", [
    ("1,3", [0, 1, 3]),       # 0 put first
    ("1,0,3", [1, 0, 3]),     # 0 where it is given: changes are still from it
    ("3,1,0", [3, 1, 0]),
])
def test_block_changes_each_term_from_concentration_zero(simulator, tmp_path, given, order):
    drug = _table(tmp_path, "current,IC50,h\nIK,1,1\n")
    assert protocols.main(["block", "--sets", "2", "--beats", "4", "--drug", str(drug),
                           "--concentration", given, "--out", str(tmp_path / "out")]) == 0
    rows = _rows(tmp_path / "out" / "block.csv")
    assert [(int(r["set"]), float(r["concentration"])) for r in rows] == [
        (n, D) for D in order for n in (0, 1)]
    apd = {(r["set"], float(r["concentration"])): float(r["V_APD90"]) for r in rows}
    assert apd["0", 0] < apd["0", 1] < apd["0", 3]  # less IK, longer action potentials
    for r in rows:
        change = float(r["change:V_APD90"])
        with np.errstate(invalid="ignore"):  # a set that fails under block: inf - inf
            expected = apd[r["set"], float(r["concentration"])] - apd[r["set"], 0.0]
        assert change == expected or np.isnan(change) and np.isnan(expected)
        if r["set"] == "0":
            assert (change == 0.0) == (float(r["concentration"]) == 0.0)
    assert (tmp_path / "out" / "block.png").stat().st_size > 0


def test_a_drug_table_with_a_byte_order_mark_reads_as_without(tmp_path):
    text = "current,IC50,h\nIK,2,1\nIsi,0.5,2\n"
    plain = protocols.read_drug_table(_table(tmp_path, text))
    marked = tmp_path / "marked.csv"
    marked.write_bytes(b"\xef\xbb\xbf" + text.encode())
    assert protocols.read_drug_table(marked) == plain == {"GK": (2.0, 1.0), "Gsi": (0.5, 2.0)}


def test_a_hill_term_that_overflows_is_one_line_before_any_simulation(simulator, tmp_path,
                                                                     capsys):
    drug = _table(tmp_path, "current,IC50,h\nIK,1e-3,200\n")
    out = tmp_path / "out"
    assert protocols.main(["block", "--sets", "1", "--drug", str(drug),
                           "--concentration", "0,10", "--out", str(out)]) == 2
    err = capsys.readouterr().err.splitlines()
    assert err == [f"protocols: {drug}: IK: (D / IC50)^h overflows at D = 10 (IC50 0.001, "
                   "h 200); give a smaller h or concentration"]
    assert not (out / "block.csv").exists()


def test_restitution_of_the_control_cell(simulator, tmp_path, capsys):
    assert protocols.main(["restitution", "--sets", "1", "--beats", "4",
                           "--s2", "300,400,500,1000", "--out", str(tmp_path)]) == 0
    rows = _rows(tmp_path / "restitution.csv")
    outcomes = [r["outcome"] for r in rows]
    assert outcomes == ["5", "0", "0", "0"]  # 300 ms: still refractory
    apd = [float(r["apd90_ms"]) for r in rows]
    assert np.isnan(apd[0]) and apd[1] < apd[2] < apd[3]
    slope = float(_rows(tmp_path / "restitution_slopes.csv")[0]["max_slope"])
    di = [float(r["di_ms"]) for r in rows]
    assert slope == max((apd[k + 1] - apd[k]) / (di[k + 1] - di[k]) for k in (1, 2))
    assert "largest restitution slope" in capsys.readouterr().out


@pytest.fixture(scope="module")
def cluster():
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as running:
        yield running.scheduler_address


DASK_CASES = {
    "rates": (["--cycle-length", "500,1000", "--range", "1000:V_APD90", "300", "400"],
              ["population_rates.csv"]),
    "restitution": (["--s2", "300,450,1000"], ["restitution.csv", "restitution_slopes.csv"]),
    "block": (["--drug", "DRUG", "--concentration", "0.5,5"], ["block.csv"]),
}


@pytest.mark.parametrize("name", DASK_CASES)
def test_every_protocol_gives_the_same_bits_on_threads_and_on_dask(simulator, cluster,
                                                                    tmp_path, name):
    extra, tables = DASK_CASES[name]
    drug = _table(tmp_path, "current,IC50,h\nIK,1,1\nINa,3,2\n")
    extra = [str(drug) if a == "DRUG" else a for a in extra]
    common = [name, "--sets", "5", "--seed", "3", "--beats", "4", *extra]
    assert protocols.main(common + ["--out", str(tmp_path / "threads")]) == 0
    assert protocols.main(common + ["--scheduler", cluster, "--chunk", "2",
                                    "--out", str(tmp_path / "dask")]) == 0
    for table in tables:
        assert (tmp_path / "threads" / table).read_bytes() == \
            (tmp_path / "dask" / table).read_bytes(), table


def test_rates_accept_over_every_rate(simulator, tmp_path):
    assert protocols.main(["rates", "--sets", "5", "--seed", "3", "--beats", "4",
                           "--cycle-length", "500,1000", "--range", "1000:V_APD90", "300", "400",
                           "--out", str(tmp_path)]) == 0
    rows = _rows(tmp_path / "population_rates.csv")
    assert any(r["accepted"] == "1" for r in rows) and any(r["accepted"] == "0" for r in rows)
    for r in rows:
        ok = r["500:outcome"] == r["1000:outcome"] == "0"
        assert r["accepted"] == str(int(ok and 300 <= float(r["1000:V_APD90"]) <= 400))
        assert ok <= (float(r["500:V_APD90"]) < float(r["1000:V_APD90"]))


@pytest.mark.parametrize("args, status, message", [
    (["rates", "--cycle-length", "1000", "--range", "400:V_APD90", "1", "2"], 2,
     "--range 400:V_APD90: expected RATE:TERM"),
    (["rates", "--cycle-length", "1000", "--range", "1000:V_APD90", "x", "2"], 2,
     "--range 1000:V_APD90: expected RATE:TERM"),
    (["rates", "--cycle-length", "1000,fast"], 2, "--cycle-length 1000,fast: expected numbers"),
    # The simulator's own refusal of its options is bad input too.
    (["rates", "--cycle-length", "0.2", "--sets", "1"], 2,
     "the simulator refused the options: lr91_population: --bcl: must exceed"),
    (["rates", "--cycle-length", "0"], 2, "--cycle-length 0: expected finite numbers above 0"),
    (["rates", "--cycle-length", "1000,-400"], 2, "--cycle-length 1000,-400: expected finite"),
    (["rates", "--bcl", "0"], 2, "--cycle-length 0: expected finite numbers above 0"),
    (["restitution", "--cycle-length", "500,1000"], 2,
     "--cycle-length 500,1000: restitution paces at one cycle length"),
    (["restitution", "--s2", "0,300"], 2, "--s2 0,300: expected finite numbers above 0"),
    (["block"], 2, "block: --drug DRUG.csv is required"),
])
def test_bad_protocol_options_are_one_line(simulator, tmp_path, capsys, args, status, message):
    assert protocols.main([*args, "--out", str(tmp_path)]) == status
    err = capsys.readouterr().err.splitlines()
    assert err[-1].startswith(f"protocols: {message}"), err


@pytest.mark.parametrize("flag", ["--cycle-length", "--bcl"])
def test_the_cycle_length_has_one_name_and_its_old_one(flag):
    # The driver and the protocols name it alike.
    from examples.population import options

    assert options.parser().parse_args([flag, "800"]).bcl == 800.0
    args = protocols.parser().parse_args(["restitution", flag, "800"])
    protocols._check_cycle_lengths(args)
    assert (args.bcl, args.cycle_lengths) == (800.0, [800.0])
