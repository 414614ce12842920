"""The parameter sets the driver draws and hands to the simulator."""
import subprocess

import numpy as np
import pytest

# First: it puts the package and the driver on sys.path.
from population_example import bits, load_store, run_driver, simulator  # noqa: F401 (fixture)

from examples.population import draw_sets  # noqa: E402
from examples.population import options, sampling  # noqa: E402

RANGES = {"GK": (0.2, 5.0), "Gb": (1.5, 1.5)}


@pytest.mark.parametrize("sampler", options.SAMPLERS)
def test_any_chunking_draws_the_same_sets(sampler):
    sets = 2 * sampling.BLOCK + 300  # chunks straddle the log-uniform blocks
    whole = sampling.scalings(sampler, 7, sets, RANGES)
    for chunk in (250, 777, sampling.BLOCK + 1):
        pieces = [sampling.scalings(sampler, 7, sets, RANGES, start, min(start + chunk, sets))
                  for start in range(0, sets, chunk)]
        assert bits(np.concatenate(pieces)).tolist() == bits(whole).tolist(), chunk


@pytest.mark.parametrize("sampler", options.SAMPLERS)
def test_sets_keep_the_control_and_their_ranges(sampler):
    drawn = sampling.scalings(sampler, 3, 513, RANGES)
    assert (drawn[0] == 1.0).all()
    others = drawn[1:]
    for k, name in enumerate(sampling.PARAMETERS):
        low, high = RANGES.get(name, sampling.DEFAULT_RANGE)
        assert low <= others[:, k].min() and others[:, k].max() <= high, name
    assert (drawn[1:, sampling.PARAMETERS.index("Gb")] == 1.5).all()
    # Drawn in log space, where [0.2, 5] is symmetric about 1.
    below = np.mean(others[:, sampling.PARAMETERS.index("GK")] < 1.0)
    assert 0.4 < below < 0.6
    assert not np.array_equal(drawn, sampling.scalings(sampler, 4, 513, RANGES))


def test_latin_hypercube_fills_every_stratum():
    sets = 101
    u = sampling.unit_points("lhs", 5, sets - 1)
    for k in range(u.shape[1]):
        assert sorted(np.floor(u[:, k] * (sets - 1)).astype(int).tolist()) == list(range(sets - 1))


def test_params_file_reads_back_bit_for_bit(tmp_path):
    rows = np.array([[1.0, 0.1, 1 / 3, 2.0 ** -1074, np.nextafter(2.0, 0.0), 1e300],
                     sampling.scalings("sobol", 1, 2, {})[1]])
    path = tmp_path / "params.csv"
    sampling.write_params_csv(path, rows)
    lines = path.read_text().splitlines()
    assert lines[0] == "GNa,Gsi,GK,GK1,GKp,Gb" and len(lines) == 3
    back = np.array([[float(x) for x in line.split(",")] for line in lines[1:]])
    assert bits(back).tolist() == bits(rows).tolist()


@pytest.mark.parametrize("sampler", options.SAMPLERS)
def test_a_seed_names_one_population_for_the_driver_and_the_simulator(
        sampler, simulator, tmp_path):
    # The driver's run and the simulator fed by draw_sets simulate the same sets.
    common = ["--sets", "6", "--seed", "11", "--sampler", sampler,
              "--param-range", "GK", "0.3", "3"]
    status, _ = run_driver([*common, "--beats", "1", "--no-figure",
                            "--out", str(tmp_path / "driver")])
    assert status == 0
    csv = tmp_path / "sets.csv"
    assert draw_sets.main([*common, "--out", str(csv)]) == 0
    subprocess.run([str(simulator), "--params", str(csv), "--beats", "1",
                    "--out", str(tmp_path / "alone"), "--quiet"], check=True)
    driver = load_store(tmp_path / "driver")["params"]
    alone = np.load(tmp_path / "alone" / "params.npy")
    assert bits(alone).tolist() == bits(driver).tolist()


def test_draw_sets_refuses_what_the_driver_refuses(capsys):
    assert draw_sets.main(["--sets", "4", "--param-range", "GX", "1", "2"]) == 2
    assert "unknown parameter 'GX'" in capsys.readouterr().err
