import numpy as np
import pytest

from conftest import make_batch

glossary = pytest.importorskip("cost_terms.glossary", reason="needs matplotlib")


@pytest.mark.parametrize("family", glossary.FAMILIES)
def test_each_family_draws_a_real_and_a_degenerate_trace(tmp_path, family):
    """A flat Ca trace has no crossing at all: the figure says so in its values."""
    traces, t = make_batch(1, 400, seed=3)
    V, Ca = traces[0]
    for name, ca in (("real", Ca), ("flat", np.full_like(Ca, 0.1))):
        out = tmp_path / f"{family}-{name}.png"
        glossary.draw_family(family, V, ca, t, out, units={"V": "mV", "t": "ms"})
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
