"""The simulator's cell models as the driver names them: the scalings each
takes (the header of its --params file) and its variants, the first the
default.  Standard library only.  The simulator is the source: a test holds
this table equal to what `lr91_population --model KEY` writes in
simulation.json and accepts as --variant."""
from dataclasses import dataclass


@dataclass(frozen=True)
class CellModel:
    key: str
    title: str
    parameters: tuple
    variants: tuple
    # Drug block: each current's name in a drug table and the scaling it divides.
    currents: tuple
    rtol: float = 1e-6  # the simulator's default tolerances for the model
    atol: float = 1e-6


_ORD_TYPES = ("endo", "epi", "mid")

MODELS = {
    "lr91": CellModel(
        "lr91", "Luo-Rudy 1991", ("GNa", "Gsi", "GK", "GK1", "GKp", "Gb"), ("paper", "later"),
        (("INa", "GNa"), ("Isi", "Gsi"), ("IK", "GK"), ("IK1", "GK1"), ("IKp", "GKp"),
         ("Ib", "Gb"))),
    # Its paced variants start from the control cell's state stored after
    # 1000 beats at that cycle length; the plain ones from the published state.
    "ord": CellModel(
        "ord", "O'Hara-Rudy 2011",
        ("GNa", "GNaL", "Gto", "PCa", "GKr", "GKs", "GK1", "GNaCa", "PNaK"),
        (*_ORD_TYPES, *(f"{t}-cl{cl}" for cl in (400, 500, 1000, 2000) for t in _ORD_TYPES)),
        (("INa", "GNa"), ("INaL", "GNaL"), ("Ito", "Gto"), ("ICaL", "PCa"), ("IKr", "GKr"),
         ("IKs", "GKs"), ("IK1", "GK1")),
        # NDF at 1e-6 left one cell of a small population 0.21 ms APD90 from
        # a tight solve; 1e-7 kept every one within 0.02 ms.
        1e-7, 1e-7),
}
DEFAULT = "lr91"
