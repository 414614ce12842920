import importlib.util

import numpy as np
import pytest

from conftest import PYTHON_DIR, make_batch

pytest.importorskip("matplotlib", reason="needs matplotlib")
_DRAW = PYTHON_DIR.parent / "docs" / "glossary" / "draw.py"
_spec = importlib.util.spec_from_file_location("glossary", _DRAW)
glossary = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(glossary)


@pytest.mark.parametrize("family", glossary.FAMILIES)
def test_each_family_draws_a_real_and_a_degenerate_trace(tmp_path, family):
    """A flat Ca trace has no crossing at all: the figure says so in its values."""
    traces, t = make_batch(1, 400, seed=3)
    V, Ca = traces[0]
    for name, ca in (("real", Ca), ("flat", np.full_like(Ca, 0.1))):
        out = tmp_path / f"{family}-{name}.png"
        glossary.draw_family(family, V, ca, t, out, units={"V": "mV", "t": "ms"})
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
