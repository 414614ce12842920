"""The analysis page's numbers come from the stored outputs, and the scripts
that make those outputs still run (on small designs here)."""
import json
import sys

import numpy as np

from population_example import REPO, png_size, simulator  # noqa: F401 (fixture)

from examples.fit import analysis_page  # noqa: E402
from examples.fit import coverage_study  # noqa: E402
from examples.fit import population_study  # noqa: E402


def test_the_page_matches_the_stored_outputs():
    assert analysis_page.main(["--check"]) == 0


def test_the_check_fails_when_a_number_is_edited(tmp_path, monkeypatch):
    page = tmp_path / "analysis.md"
    text = analysis_page.PAGE.read_text()
    study, *_ = analysis_page.stored()
    r2 = f"{study['population']['regression']['V_APD90']['r2']:.3f}"
    assert f"| V_APD90 | {r2} |" in text
    page.write_text(text.replace(f"| V_APD90 | {r2} |", "| V_APD90 | 0.123 |", 1))
    monkeypatch.setattr(analysis_page, "PAGE", page)
    assert analysis_page.main(["--check"]) == 1
    assert analysis_page.main([]) == 0 and page.read_text() == text


def _same_shape(a, b, where="record"):
    """Fresh and stored records have the same keys all the way down."""
    assert type(a) is type(b) or {type(a), type(b)} <= {int, float}, where
    if isinstance(a, dict):
        assert sorted(a) == sorted(b), where
        for key in a:
            _same_shape(a[key], b[key], f"{where}.{key}")


def test_the_population_study_runs_and_renders(simulator, tmp_path, capsys):
    out = tmp_path / "study"
    assert population_study.main(["--sets", "40", "--n", "8", "--bootstrap", "10",
                                  "--beats", "1", "--simulator", str(simulator),
                                  "--out", str(out)]) == 0
    record = json.loads((out / "study.json").read_text())
    stored, coverage, posterior = analysis_page.stored()
    _same_shape(record, stored)
    assert record["sobol"]["sets"] == 8 * 8 and record["population"]["sets"] == 40
    assert png_size(out / "regression.png")[0] > 0 and png_size(out / "sobol.png")[0] > 0
    assert "V_APD90" in analysis_page.blocks(record, coverage, posterior)["dominance"]
    assert "dominant: regression" in capsys.readouterr().out


def test_the_coverage_study_runs_and_renders(simulator, tmp_path):
    out = tmp_path / "coverage"
    assert coverage_study.main(["--seeds", "1", "--out", str(out), "--fit", "--beats", "1",
                                "--generations", "2", "--popsize", "2", "--simulator",
                                str(simulator)]) == 0
    record = json.loads((out / "coverage.json").read_text())
    study, stored, posterior = analysis_page.stored()
    _same_shape(record, stored)
    assert len(record["fits"]) == 1 and len(record["fits"][0]["within_95"]) == 6
    assert record["mismatch"]["warnings"]        # a two-generation search warns at least
    assert sorted(p.name for p in out.iterdir()) == ["coverage.json", "mismatch-fit.png",
                                                     "mismatch-residuals.png"]
    assert "seed" in analysis_page.blocks(study, record, posterior)["coverage"]


def test_what_the_page_says_in_words_holds_in_the_stored_outputs():
    study, coverage, posterior = analysis_page.stored()
    names = study["conductances"]
    assert "name the same conductance for 5 of the 5 terms" in analysis_page.blocks(
        study, coverage, posterior)["dominance"]
    # "Ca decay is shared almost equally by Gsi and GK"
    s1 = study["sobol"]["martinez"]["S1"][study["terms"].index("Ca_decay_20_80")]
    assert abs(s1[names.index("Gsi")] - s1[names.index("GK")]) < 0.1
    # "GNa and Gsi are read off the terms almost exactly; GKp is the least determined"
    q2 = dict(zip(names, study["population"]["inverse"]["q2"]))
    assert min(q2["GNa"], q2["Gsi"]) > 0.99 and min(q2, key=q2.get) == "GKp"
    # "the fit now says so": the mismatch fit warns about its residual
    assert any("residual is far above" in w for w in coverage["mismatch"]["warnings"])
    # "a posterior sample and the Jacobian agree": within a fifth for every scaling
    jacobian = np.array(posterior["uncertainty_log2"]["others_free"])
    assert np.allclose(posterior["posterior"]["sd_log2"], jacobian, rtol=0.2)
