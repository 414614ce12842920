"""The calibration fit of the Luo-Rudy 1991 cell: recover conductance scalings
from cost terms, and the population analysis built on it."""
