"""Levels and peak-window ends of the measures, written by scripts/generate-layout
from src/measure_rules.h; edit them there and rerun."""


def amplitude_level(factor, V_max, V_min):
    return (1.0 - float(factor) / 100.0) * (V_max - V_min) + V_min


def half_window_end(T_max):
    return T_max * 0.5


def four_fifths_window_end(T_max):
    return T_max * 4.0 / 5.0
