// Generated traces shaped like a simulated cardiac cell: an action potential
// (rest -85 mV, upstroke near 10 ms to about +40 mV, plateau, repolarised by
// about 300 ms) and a calcium transient, on t[i] = t0 + i * dt in ms.
//
// Self-contained (standard library only) and built from + - * / alone, with
// no libm call, so that every sample has the same bits on every platform and
// compiler; include it from a target built with -ffp-contract=off.
#ifndef COST_TERMS_TESTS_TRACE_FIXTURES_H
#define COST_TERMS_TESTS_TRACE_FIXTURES_H

#include <cstddef>
#include <vector>

namespace trace_fixtures {

inline std::vector<double> time_axis(int length, double dt, double t0 = 0.0) {
    std::vector<double> t(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) t[i] = t0 + i * dt;
    return t;
}

// 0 before centre - half_width, 1 after centre + half_width, a cubic
// smoothstep in between.
inline double smooth_step(double s, double centre, double half_width) {
    const double u = (s - (centre - half_width)) / (2.0 * half_width);
    if (u <= 0.0) return 0.0;
    if (u >= 1.0) return 1.0;
    return u * u * (3.0 - 2.0 * u);
}

// `variant` shifts the upstroke, the repolarisation and the amplitude a
// little, so that the traces of a batch differ from one another.  Times are
// taken relative to t[0].
inline std::vector<double> action_potential(const std::vector<double> &t, int variant = 0) {
    const double t_up = 10.0 + (variant % 7) * 0.37;
    const double t_repol = 240.0 + (variant % 11) * 3.1;
    const double plateau = 105.0 + (variant % 5) * 0.9;
    std::vector<double> V(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double s = t[i] - t[0];
        const double since_up = s > t_up ? s - t_up : 0.0;
        const double spike = 1.0 / (1.0 + since_up / 4.0);
        const double up = smooth_step(s, t_up, 0.6);
        const double down = 1.0 - smooth_step(s, t_repol, 55.0);
        V[i] = -85.0 + up * down * (plateau + 25.0 * spike);
    }
    return V;
}

inline std::vector<double> calcium_transient(const std::vector<double> &t, int variant = 0) {
    const double t_up = 12.0 + (variant % 7) * 0.37;
    const double amplitude = 0.9 + (variant % 5) * 0.03;
    const double tau = 80.0 + (variant % 3) * 7.0;
    std::vector<double> Ca(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double s = t[i] - t[0];
        const double rise = smooth_step(s, t_up + 15.0, 15.0);
        const double since_peak = s > t_up + 30.0 ? (s - t_up - 30.0) / tau : 0.0;
        const double decay = 1.0 / (1.0 + since_peak * since_peak);
        Ca[i] = 0.1 + amplitude * rise * decay;
    }
    return Ca;
}

// The batch layout: for each set n, `length` samples of V then `length` of
// Ca, sets back to back.  Set n uses variant n of both shapes.
inline std::vector<double> trace_block(const std::vector<double> &t, int num_sets) {
    std::vector<double> block;
    block.reserve(2 * t.size() * static_cast<std::size_t>(num_sets > 0 ? num_sets : 0));
    for (int n = 0; n < num_sets; ++n) {
        const std::vector<double> V = action_potential(t, n);
        const std::vector<double> Ca = calcium_transient(t, n);
        block.insert(block.end(), V.begin(), V.end());
        block.insert(block.end(), Ca.begin(), Ca.end());
    }
    return block;
}

}  // namespace trace_fixtures

#endif
