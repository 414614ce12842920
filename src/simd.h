// Two doubles at a time on whatever the target offers: SSE2 on x86-64, NEON
// on aarch64, plain C++ elsewhere or when COST_TERMS_PORTABLE is defined.
// Each operation is defined lane by lane by the scalar expression beside it,
// and every variant computes exactly that expression, so the results do not
// depend on the variant: NaN operands and signed zeros included.
#ifndef COST_TERMS_SIMD_H
#define COST_TERMS_SIMD_H

#if !defined(COST_TERMS_PORTABLE) && (defined(__SSE2__) || defined(_M_X64))
#define COST_TERMS_SIMD_SSE2 1
#include <emmintrin.h>
#elif !defined(COST_TERMS_PORTABLE) && defined(__aarch64__) && defined(__ARM_NEON)
#define COST_TERMS_SIMD_NEON 1
#include <arm_neon.h>
#endif

#include <cstdint>

namespace cost_terms_detail {
namespace simd {

#if defined(COST_TERMS_SIMD_SSE2)

constexpr const char *kVariant = "sse2";

struct f64x2 { __m128d v; };
struct mask2 { __m128d v; };

inline f64x2 load(const double *p) { return {_mm_loadu_pd(p)}; }
inline f64x2 splat(double x) { return {_mm_set1_pd(x)}; }
// a - b
inline f64x2 sub(f64x2 a, f64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
// a < b ? a : b, so b when they are equal or either is NaN (minpd's rule).
inline f64x2 pick_less(f64x2 a, f64x2 b) { return {_mm_min_pd(a.v, b.v)}; }
// a > b ? a : b, so b when they are equal or either is NaN (maxpd's rule).
inline f64x2 pick_greater(f64x2 a, f64x2 b) { return {_mm_max_pd(a.v, b.v)}; }
// pick_less / pick_greater of lane 0 and lane 1, in that order.
inline double pick_less_lane(f64x2 a) {
    return _mm_cvtsd_f64(_mm_min_sd(a.v, _mm_unpackhi_pd(a.v, a.v)));
}
inline double pick_greater_lane(f64x2 a) {
    return _mm_cvtsd_f64(_mm_max_sd(a.v, _mm_unpackhi_pd(a.v, a.v)));
}
// a <= b, a > b: false whenever either is NaN.
inline mask2 less_equal(f64x2 a, f64x2 b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline mask2 greater(f64x2 a, f64x2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline mask2 both(mask2 a, mask2 b) { return {_mm_and_pd(a.v, b.v)}; }
inline mask2 either(mask2 a, mask2 b) { return {_mm_or_pd(a.v, b.v)}; }
// Bit 0 set when lane 0 is true, bit 1 when lane 1 is.
inline int lanes_true(mask2 m) { return _mm_movemask_pd(m.v); }

#elif defined(COST_TERMS_SIMD_NEON)

constexpr const char *kVariant = "neon";

struct f64x2 { float64x2_t v; };
struct mask2 { uint64x2_t v; };

inline f64x2 load(const double *p) { return {vld1q_f64(p)}; }
inline f64x2 splat(double x) { return {vdupq_n_f64(x)}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {vsubq_f64(a.v, b.v)}; }
// NEON's fmin/fminnm have other NaN and zero rules: compare and select.
inline f64x2 pick_less(f64x2 a, f64x2 b) { return {vbslq_f64(vcltq_f64(a.v, b.v), a.v, b.v)}; }
inline f64x2 pick_greater(f64x2 a, f64x2 b) { return {vbslq_f64(vcgtq_f64(a.v, b.v), a.v, b.v)}; }
inline double pick_less_lane(f64x2 a) {
    const double x = vgetq_lane_f64(a.v, 0), y = vgetq_lane_f64(a.v, 1);
    return x < y ? x : y;
}
inline double pick_greater_lane(f64x2 a) {
    const double x = vgetq_lane_f64(a.v, 0), y = vgetq_lane_f64(a.v, 1);
    return x > y ? x : y;
}
inline mask2 less_equal(f64x2 a, f64x2 b) { return {vcleq_f64(a.v, b.v)}; }
inline mask2 greater(f64x2 a, f64x2 b) { return {vcgtq_f64(a.v, b.v)}; }
inline mask2 both(mask2 a, mask2 b) { return {vandq_u64(a.v, b.v)}; }
inline mask2 either(mask2 a, mask2 b) { return {vorrq_u64(a.v, b.v)}; }
inline int lanes_true(mask2 m) {
    return static_cast<int>((vgetq_lane_u64(m.v, 0) & 1) | ((vgetq_lane_u64(m.v, 1) & 1) << 1));
}

#else

constexpr const char *kVariant = "portable";

struct f64x2 { double lane[2]; };
struct mask2 { bool lane[2]; };

inline f64x2 load(const double *p) { return {{p[0], p[1]}}; }
inline f64x2 splat(double x) { return {{x, x}}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}}; }
inline double pick_less(double a, double b) { return a < b ? a : b; }
inline double pick_greater(double a, double b) { return a > b ? a : b; }
inline f64x2 pick_less(f64x2 a, f64x2 b) {
    return {{pick_less(a.lane[0], b.lane[0]), pick_less(a.lane[1], b.lane[1])}};
}
inline f64x2 pick_greater(f64x2 a, f64x2 b) {
    return {{pick_greater(a.lane[0], b.lane[0]), pick_greater(a.lane[1], b.lane[1])}};
}
inline double pick_less_lane(f64x2 a) { return pick_less(a.lane[0], a.lane[1]); }
inline double pick_greater_lane(f64x2 a) { return pick_greater(a.lane[0], a.lane[1]); }
inline mask2 less_equal(f64x2 a, f64x2 b) {
    return {{a.lane[0] <= b.lane[0], a.lane[1] <= b.lane[1]}};
}
inline mask2 greater(f64x2 a, f64x2 b) { return {{a.lane[0] > b.lane[0], a.lane[1] > b.lane[1]}}; }
inline mask2 both(mask2 a, mask2 b) { return {{a.lane[0] && b.lane[0], a.lane[1] && b.lane[1]}}; }
inline mask2 either(mask2 a, mask2 b) { return {{a.lane[0] || b.lane[0], a.lane[1] || b.lane[1]}}; }
inline int lanes_true(mask2 m) { return (m.lane[0] ? 1 : 0) | (m.lane[1] ? 2 : 0); }

#endif

// A hint to fetch the cache line holding `address` for reading; never
// faults, so the address may lie past the end of any array.
inline void prefetch(uintptr_t address) {
#if defined(COST_TERMS_SIMD_SSE2)
    _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_T0);
#elif defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void *>(address), 0, 3);
#else
    (void)address;
#endif
}

}  // namespace simd
}  // namespace cost_terms_detail

#endif
