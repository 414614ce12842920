"""The Luo-Rudy 1991 equations of lr91_model.cpp, ported to Python, and a
tight reference solution of one beat with scipy's Radau integrator."""
import math

import numpy as np
from scipy.integrate import solve_ivp

R, T, F = 8314.0, 310.0, 96485.0
RTF = R * T / F
NAO, KO, KI, PR_NAK = 140.0, 5.4, 145.0, 0.01833
GSI, GKP, GB, EB = 0.09, 0.0183, 0.03921, -59.87
REST = (-84.5286, 0.0017, 0.9832, 0.995484, 0.000003, 1.0, 0.0057, 0.0002)


def cell(scales=(1.0,) * 6, variant="paper"):
    """The constants of lr91_model.cpp's make_cell."""
    paper = variant == "paper"
    nai = 18.0 if paper else 10.0
    scale_k = math.sqrt(KO / 5.4)
    return dict(
        g_na=scales[0] * (23.0 if paper else 16.0), g_si=scales[1] * GSI,
        g_k=scales[2] * (0.282 * scale_k), g_k1=scales[3] * (0.6047 * scale_k),
        g_kp=scales[4] * GKP, g_b=scales[5] * GB,
        e_na=RTF * math.log(NAO / nai),
        e_k=RTF * math.log((KO + PR_NAK * NAO) / (KI + PR_NAK * nai)),
        e_k1=RTF * math.log(KO / KI),
        esi_offset=7.7 if paper else 7.7 + 13.0287 * math.log(1.8), esi_slope=13.0287)


def _rates(V):
    exp = math.exp
    x = V + 47.13
    am = 3.2 if abs(x) < 1e-7 else 0.32 * x / (1.0 - exp(-0.1 * x))
    bm = 0.08 * exp(-V / 11.0)
    if V >= -40.0:
        ah, bh = 0.0, 1.0 / (0.13 * (1.0 + exp((V + 10.66) / -11.1)))
        aj, bj = 0.0, 0.3 * exp(-2.535e-7 * V) / (1.0 + exp(-0.1 * (V + 32.0)))
    else:
        ah = 0.135 * exp((80.0 + V) / -6.8)
        bh = 3.56 * exp(0.079 * V) + 3.1e5 * exp(0.35 * V)
        aj = ((-1.2714e5 * exp(0.2444 * V) - 3.474e-5 * exp(-0.04391 * V)) * (V + 37.78)
              / (1.0 + exp(0.311 * (V + 79.23))))
        bj = 0.1212 * exp(-0.01052 * V) / (1.0 + exp(-0.1378 * (V + 40.14)))
    ad = 0.095 * exp(-0.01 * (V - 5.0)) / (1.0 + exp(-0.072 * (V - 5.0)))
    bd = 0.07 * exp(-0.017 * (V + 44.0)) / (1.0 + exp(0.05 * (V + 44.0)))
    af = 0.012 * exp(-0.008 * (V + 28.0)) / (1.0 + exp(0.15 * (V + 28.0)))
    bf = 0.0065 * exp(-0.02 * (V + 30.0)) / (1.0 + exp(-0.2 * (V + 30.0)))
    aX = 0.0005 * exp(0.083 * (V + 50.0)) / (1.0 + exp(0.057 * (V + 50.0)))
    bX = 0.0013 * exp(-0.06 * (V + 20.0)) / (1.0 + exp(-0.04 * (V + 20.0)))
    return (am, bm), (ah, bh), (aj, bj), (ad, bd), (af, bf), (aX, bX)


def derivatives(y, c, i_stim):
    """dy/dt for y = (V, m, h, j, d, f, X, Cai)."""
    exp = math.exp
    V, m, h, j, d, f, X, Cai = y
    e_si = c["esi_offset"] - c["esi_slope"] * math.log(Cai)
    if V <= -100.0:
        Xi = 1.0
    else:
        x = V + 77.0
        ratio = 0.04 if abs(x) < 1e-7 else (exp(0.04 * x) - 1.0) / x
        Xi = 2.837 * ratio / exp(0.04 * (V + 35.0))
    u = V - c["e_k1"]
    ak1 = 1.02 / (1.0 + exp(0.2385 * (u - 59.215)))
    bk1 = ((0.49124 * exp(0.08032 * (u + 5.476)) + exp(0.06175 * (u - 594.31)))
           / (1.0 + exp(-0.5143 * (u + 4.753))))
    i_na = c["g_na"] * m * m * m * h * j * (V - c["e_na"])
    i_si = c["g_si"] * d * f * (V - e_si)
    i_k = c["g_k"] * X * Xi * (V - c["e_k"])
    i_k1 = c["g_k1"] * (ak1 / (ak1 + bk1)) * (V - c["e_k1"])
    i_kp = c["g_kp"] * (1.0 / (1.0 + exp((7.488 - V) / 5.98))) * (V - c["e_k1"])
    i_b = c["g_b"] * (V - EB)
    total = i_na + i_si + i_k + i_k1 + i_kp + i_b
    gates = [a * (1.0 - g) - b * g for g, (a, b) in zip((m, h, j, d, f, X), _rates(V))]
    return [-(total + i_stim)] + gates + [-1e-4 * i_si + 0.07 * (1e-4 - Cai)]


def reference_beat(times, c, bcl=1000.0, stim=(80.0, 0.5), y0=REST, rtol=1e-9, atol=1e-12):
    """V (mV) and Ca (uM) of one beat from y0 at `times` (ms from the
    stimulus), Radau restarted at the end of the stimulus."""
    amplitude, duration = stim
    times = np.asarray(times)
    V, Ca = np.empty(times.size), np.empty(times.size)
    y = np.asarray(y0, dtype=float)
    for start, stop, i_stim in ((0.0, duration, -amplitude), (duration, bcl, 0.0)):
        inside = (times >= start) & (times < stop)
        t_eval = np.append(times[inside], stop)
        sol = solve_ivp(lambda t, v: derivatives(v, c, i_stim), (start, stop), y,
                        method="Radau", rtol=rtol, atol=atol, t_eval=t_eval)
        if not sol.success:
            raise RuntimeError(sol.message)
        V[inside], Ca[inside] = sol.y[0, :-1], sol.y[7, :-1] * 1000.0
        y = sol.y[:, -1]
    return V, Ca
