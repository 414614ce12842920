// Helpers shared by the library's units; nothing here is exported.
#ifndef COST_TERMS_INTERNAL_H
#define COST_TERMS_INTERNAL_H

#include <cfloat>
#include <cstdint>

// Every operation must round to double: x87's wider intermediates (32-bit x86
// without -msse2 -mfpmath=sse) would give other bits.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "cost_terms needs double arithmetic evaluated in double (FLT_EVAL_METHOD 0)"
#endif

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__)
#error "cost_terms must be built without fast-math: results are defined bit for bit"
#endif

namespace cost_terms_detail {

// Index arithmetic wraps on overflow; doing it in uint32_t keeps that
// defined and leaves UBSan's signed-overflow check on for everything else.
inline int wrap_add(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int wrap_sub(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// (1 - f/100) * (V_max - V_min) + V_min, in exactly this order.
inline double amplitude_level(int factor, double V_max, double V_min) {
    return (1.0 - static_cast<double>(factor) / 100.0) * (V_max - V_min) + V_min;
}

// Time at which the line through (t_u, v_u) and (t_o, v_o) takes the value
// th, as the reciprocal slope times (th - intercept).  The familiar
// t_u + (th - v_u) * dt / dv differs in the last bit and is not used.
inline double crossing_time(double th, double v_u, double t_u, double v_o, double t_o) {
    const double dt = t_o - t_u;
    const double dv = v_o - v_u;
    const double p = t_o * v_u;
    const double q = t_u * v_o;
    const double c = (p - q) / dt;
    const double k = dt / dv;
    return k * (th - c);
}

}  // namespace cost_terms_detail

#endif
