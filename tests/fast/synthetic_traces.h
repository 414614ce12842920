// Generated traces and time axes for the differential tests, the fuzzer's
// seeds and the benchmark: action potentials and calcium transients shaped
// like simulated cardiac cells, and the degenerate inputs that break naive
// vector code.
#ifndef COST_TERMS_TESTS_SYNTHETIC_TRACES_H
#define COST_TERMS_TESTS_SYNTHETIC_TRACES_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace synthetic {

using Rng = std::mt19937_64;

inline double uniform(Rng &rng, double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng() >> 11) * 0x1p-53;
}
inline int uniform_int(Rng &rng, int lo, int hi) {  // [lo, hi]
    return lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Axis {
    uniform,       // i * h with an inexact h
    binary,        // i * 2^-k, exact steps
    far_from_zero, // t0 + i * h with a large t0
    accumulated,   // running sum of h: steps that differ in the last bit
    jittered,      // increasing, steps vary by a few percent
    equal_steps,   // some samples share their time
    backward,      // a few steps go back
    count
};

inline std::vector<double> time_axis(Axis kind, int length, Rng &rng) {
    std::vector<double> t(static_cast<size_t>(length));
    const double steps[] = {0.1, 0.05, 0.2, 0.01, 1.0 / 3.0};
    const double h = steps[uniform_int(rng, 0, 4)];
    double acc = 0.0;
    for (int i = 0; i < length; ++i) {
        switch (kind) {
        case Axis::uniform: t[i] = i * h; break;
        case Axis::binary: t[i] = i * 0.125; break;
        case Axis::far_from_zero: t[i] = 1.0e4 + i * h; break;
        case Axis::accumulated: t[i] = acc; acc += h; break;
        case Axis::jittered: t[i] = acc; acc += h * uniform(rng, 0.97, 1.03); break;
        case Axis::equal_steps:
            t[i] = acc;
            if (uniform_int(rng, 0, 9) != 0) acc += h;
            break;
        case Axis::backward:
            t[i] = acc;
            acc += uniform_int(rng, 0, 19) == 0 ? -h : h;
            break;
        default: t[i] = i; break;
        }
    }
    return t;
}

// A ventricular-like action potential: rest, fast upstroke, spike, dome,
// repolarisation and a small after-hyperpolarisation, on the axis t.
inline std::vector<double> action_potential(const std::vector<double> &t, Rng &rng) {
    const size_t n = t.size();
    std::vector<double> V(n);
    if (n == 0) return V;
    const double t0 = t.front(), span = t.back() - t.front() + 1e-9;
    const double rest = uniform(rng, -90.0, -75.0);
    const double peak = uniform(rng, 20.0, 55.0);
    const double plateau = uniform(rng, -5.0, 25.0);
    const double onset = t0 + span * uniform(rng, 0.01, 0.3);
    const double duration = span * uniform(rng, 0.15, 0.6);
    const double tau_up = span * uniform(rng, 0.0005, 0.005);
    const double tau_spike = duration * uniform(rng, 0.02, 0.1);
    const double tau_rep = duration * uniform(rng, 0.03, 0.12);
    const double ahp = uniform(rng, 0.0, 4.0);
    const double noise = uniform_int(rng, 0, 2) == 0 ? uniform(rng, 0.0, 0.3) : 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double u = t[i] - onset;
        const double up = 1.0 / (1.0 + std::exp(-u / tau_up));
        const double down = 1.0 / (1.0 + std::exp((u - duration) / tau_rep));
        const double spike = u > 0.0 ? (peak - plateau) * std::exp(-u / tau_spike) : peak - plateau;
        const double dip = ahp * std::exp(-std::pow((u - duration - 3.0 * tau_rep) / (4.0 * tau_rep), 2));
        V[i] = rest + up * down * (plateau - rest + spike) - dip + noise * uniform(rng, -1.0, 1.0);
    }
    return V;
}

// A calcium transient: baseline, rise and slower exponential decay.
inline std::vector<double> calcium_transient(const std::vector<double> &t, Rng &rng) {
    const size_t n = t.size();
    std::vector<double> Ca(n);
    if (n == 0) return Ca;
    const double t0 = t.front(), span = t.back() - t.front() + 1e-9;
    const double base = uniform(rng, 1e-5, 1.5e-4);
    const double amplitude = uniform(rng, 2e-4, 1.2e-3);
    const double onset = t0 + span * uniform(rng, 0.01, 0.3);
    const double tau_rise = span * uniform(rng, 0.005, 0.05);
    const double tau_decay = span * uniform(rng, 0.05, 0.3);
    for (size_t i = 0; i < n; ++i) {
        const double u = t[i] - onset;
        Ca[i] = u <= 0.0 ? base
                         : base + amplitude * (1.0 - std::exp(-u / tau_rise)) *
                                      std::exp(-u / tau_decay);
    }
    return Ca;
}

// Samples drawn from a few small integers and both zeros: ties, flat runs
// and samples exactly on a level are everywhere.
inline std::vector<double> quantised(int length, Rng &rng) {
    std::vector<double> V(static_cast<size_t>(length));
    const int top = uniform_int(rng, 1, 10);
    for (double &v : V) {
        const int k = uniform_int(rng, -1, top);
        v = k < 0 ? -0.0 : static_cast<double>(k);
    }
    return V;
}

// The deformations of a trace that the hard cases apply.
enum class Hard {
    nan_first, nan_inner, nan_last, nan_run,
    pos_inf, neg_inf, inf_first,
    zero_max_ties,     // all <= 0, maxima are -0.0 and +0.0 in turn
    zero_min_ties,     // all >= 0, minima are +0.0 and -0.0 in turn
    flat, flat_negative_zero,
    repeated_max,      // the maximum again at block and lane boundaries
    peak_at_window_edge,
    peak_past_window,
    level_samples,     // quantised to a grid, so levels land on samples
    rise_at_block_edge,  // the steepest rise across a block boundary or at
                         // the first pair, tied in two places, or NaN beside it
    count
};

inline void deform(Hard kind, std::vector<double> &V, const std::vector<double> &t, Rng &rng) {
    const int n = static_cast<int>(V.size());
    if (n == 0) return;
    auto any = [&] { return uniform_int(rng, 0, n - 1); };
    double vmax = V[0];
    int imax = 0;
    for (int i = 1; i < n; ++i)
        if (V[i] > vmax) { vmax = V[i]; imax = i; }
    // The sample nearest to half and to four fifths of the largest time.
    double T_max = t[0];
    for (double x : t) if (x > T_max) T_max = x;
    auto nearest = [&](double target) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (std::fabs(t[i] - target) < std::fabs(t[best] - target)) best = i;
        return best;
    };
    switch (kind) {
    case Hard::nan_first: V[0] = kNaN; break;
    case Hard::nan_inner: V[any()] = kNaN; V[imax] = uniform_int(rng, 0, 1) ? kNaN : V[imax]; break;
    case Hard::nan_last: V[n - 1] = kNaN; break;
    case Hard::nan_run: {
        const int a = any(), len = uniform_int(rng, 1, 40);
        for (int i = a; i < n && i < a + len; ++i) V[i] = kNaN;
        break;
    }
    case Hard::pos_inf: V[any()] = kInf; break;
    case Hard::neg_inf: V[any()] = -kInf; if (uniform_int(rng, 0, 1)) V[any()] = -kInf; break;
    case Hard::inf_first: V[0] = uniform_int(rng, 0, 1) ? kInf : -kInf; break;
    case Hard::zero_max_ties:
        for (double &v : V) v = v > 0.0 ? -v : v;
        for (int i = any(), k = 0; i < n; i += uniform_int(rng, 1, 17), ++k)
            V[i] = (k & 1) ? 0.0 : -0.0;
        break;
    case Hard::zero_min_ties:
        for (double &v : V) v = std::fabs(v);
        for (int i = any(), k = 0; i < n; i += uniform_int(rng, 1, 17), ++k)
            V[i] = (k & 1) ? -0.0 : 0.0;
        break;
    case Hard::flat: for (double &v : V) v = -80.0; break;
    case Hard::flat_negative_zero:
        for (int i = 0; i < n; ++i) V[i] = (i % 3 == 0) ? -0.0 : 0.0;
        break;
    case Hard::repeated_max:
        for (int b = 1; b < n; b <<= 1) {
            for (int d = -1; d <= 1; ++d)
                if (b + d >= 0 && b + d < n && uniform_int(rng, 0, 2) == 0) V[b + d] = vmax;
        }
        break;
    case Hard::peak_at_window_edge: {
        const int e = nearest(uniform_int(rng, 0, 1) ? T_max * 0.5 : T_max * 4.0 / 5.0);
        const int at = e + uniform_int(rng, -1, 1);
        if (at >= 0 && at < n) V[at] = vmax + 1.0;
        break;
    }
    case Hard::peak_past_window: {
        const int e = nearest(T_max * 0.5);
        if (e < n) V[uniform_int(rng, e, n - 1)] = vmax + uniform(rng, 0.0, 30.0);
        break;
    }
    case Hard::level_samples: {
        const double q = uniform_int(rng, 0, 1) ? 5.0 : 0.5;
        for (double &v : V) v = std::nearbyint(v / q) * q;
        break;
    }
    case Hard::rise_at_block_edge: {
        // Pairs (32m - 1, 32m) straddle the fast path's blocks; pair (0, 1)
        // is the first block's first rise.
        if (n < 2) break;
        const double jump = 1000.0 * uniform(rng, 1.0, 2.0);
        const int edges = (n - 1) / 32;
        for (int k = 0; k < 2; ++k) {
            const int at = edges > 0 && uniform_int(rng, 0, 3) != 0 ? 32 * uniform_int(rng, 1, edges)
                                                                    : 1;
            V[at] = V[at - 1] + jump;
            if (uniform_int(rng, 0, 4) == 0) V[at - 1] = kNaN;
        }
        break;
    }
    default: break;
    }
}

}  // namespace synthetic

#endif
