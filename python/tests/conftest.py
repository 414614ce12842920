import ctypes
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PYTHON_DIR))

import cost_terms  # noqa: E402


def bits(x):
    """Bit patterns, so that -0.0 != +0.0 and NaN == NaN of the same payload."""
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)


def make_batch(count, length, seed=0):
    """(traces (count, 2, length), t): action-potential-like V and Ca with jitter,
    plus rows that exercise the measures' special values."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 500.0, length)
    onset = rng.uniform(20, 120, (count, 1))
    width = rng.uniform(20, 120, (count, 1))
    V = -85 + 125 / (1 + np.exp(-(t - onset) / 2)) * np.exp(-np.clip(t - onset, 0, None) / width)
    V += rng.normal(0, 0.5, V.shape)
    Ca = 0.1 + rng.uniform(0.2, 1.0, (count, 1)) * np.exp(-((t - onset - 40) / width) ** 2)
    traces = np.ascontiguousarray(np.stack((V, Ca), axis=1))
    special = [
        lambda tr: tr.fill(3.0),                                  # flat
        lambda tr: tr.__setitem__((0, length // 3), np.nan),      # NaN inside
        lambda tr: tr.__setitem__((1, 0), -np.nan),               # NaN first, sign set
        lambda tr: tr.__setitem__((0, length // 4), np.inf),      # infinite peak
        lambda tr: tr.__setitem__(0, -tr[0]),                     # inverted
    ]
    for k, spoil in enumerate(special[:count]):
        spoil(traces[(k * 7 + 3) % count])
    return traces, t


@pytest.fixture(scope="session")
def lib_path():
    path = cost_terms.find_library()
    if path is None:
        pytest.fail("libcost_terms.so not found: build it or set COST_TERMS_LIBRARY")
    return str(path)


@pytest.fixture(scope="session")
def raw(lib_path):
    """The shared object opened separately, called the plain ctypes way."""
    return ctypes.CDLL(lib_path)


@pytest.fixture(scope="session")
def lib(lib_path):
    return cost_terms.load_library(lib_path)


@pytest.fixture(scope="session")
def sample():
    return make_batch(40, 300)


@pytest.fixture(scope="module")
def two_workers():
    """Two worker processes on loopback, shared by a module's tests.  Closed
    with the module: its threads would count in other tests' memory traces."""
    pytest.importorskip("distributed")
    from cost_terms._internal.cluster import local_cluster
    with local_cluster(2) as local:
        yield local


@pytest.fixture(scope="module")
def client(two_workers):
    import distributed
    with distributed.Client(two_workers, set_as_default=False) as c:
        yield c
