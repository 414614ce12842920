// Two doubles at a time on whatever the target offers: SSE2 on x86-64, NEON
// on aarch64, plain C++ elsewhere or when COST_TERMS_PORTABLE is defined.
// Every variant computes exactly these scalar expressions, lane by lane, so
// the results do not depend on the variant, NaN operands and signed zeros
// included:
//   load(p), splat(x)     {p[0], p[1]}, {x, x}
//   store(p, a)           p[0] = a[0], p[1] = a[1]
//   pair(x, y)            {x, y}
//   lane0(a), lane1(a)    a[0], a[1]
//   add(a, b), sub(a, b)  a + b, a - b
//   mul(a, b)             a * b           (never fused with an addition)
//   pick_less(a, b)       a < b ? a : b   (b when equal or either is NaN)
//   pick_greater(a, b)    a > b ? a : b   (b when equal or either is NaN)
//   pick_less_lane(a)     pick_less(a[0], a[1])
//   pick_greater_lane(a)  pick_greater(a[0], a[1])
//   less_equal(a, b)      a <= b          (false when either is NaN)
//   greater(a, b)         a > b           (false when either is NaN)
//   both, either          and, or of two masks
//   lanes_true(m)         bit 0 for lane 0, bit 1 for lane 1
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

struct f64x2 { __m128d v; };
struct mask2 { __m128d v; };

// minpd and maxpd return their second operand unless the first is strictly
// beyond it: exactly pick_less and pick_greater.
inline f64x2 load(const double *p) { return {_mm_loadu_pd(p)}; }
inline void store(double *p, f64x2 a) { _mm_storeu_pd(p, a.v); }
inline f64x2 splat(double x) { return {_mm_set1_pd(x)}; }
inline f64x2 pair(double x, double y) { return {_mm_set_pd(y, x)}; }
inline double lane0(f64x2 a) { return _mm_cvtsd_f64(a.v); }
inline double lane1(f64x2 a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }
inline f64x2 add(f64x2 a, f64x2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline f64x2 mul(f64x2 a, f64x2 b) { return {_mm_mul_pd(a.v, b.v)}; }
inline f64x2 pick_less(f64x2 a, f64x2 b) { return {_mm_min_pd(a.v, b.v)}; }
inline f64x2 pick_greater(f64x2 a, f64x2 b) { return {_mm_max_pd(a.v, b.v)}; }
inline double pick_less_lane(f64x2 a) {
    return _mm_cvtsd_f64(_mm_min_sd(a.v, _mm_unpackhi_pd(a.v, a.v)));
}
inline double pick_greater_lane(f64x2 a) {
    return _mm_cvtsd_f64(_mm_max_sd(a.v, _mm_unpackhi_pd(a.v, a.v)));
}
inline mask2 less_equal(f64x2 a, f64x2 b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline mask2 greater(f64x2 a, f64x2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline mask2 both(mask2 a, mask2 b) { return {_mm_and_pd(a.v, b.v)}; }
inline mask2 either(mask2 a, mask2 b) { return {_mm_or_pd(a.v, b.v)}; }
inline int lanes_true(mask2 m) { return _mm_movemask_pd(m.v); }

#elif defined(COST_TERMS_SIMD_NEON)

struct f64x2 { float64x2_t v; };
struct mask2 { uint64x2_t v; };

inline f64x2 load(const double *p) { return {vld1q_f64(p)}; }
inline void store(double *p, f64x2 a) { vst1q_f64(p, a.v); }
inline f64x2 splat(double x) { return {vdupq_n_f64(x)}; }
inline f64x2 pair(double x, double y) { return {vsetq_lane_f64(y, vdupq_n_f64(x), 1)}; }
inline double lane0(f64x2 a) { return vgetq_lane_f64(a.v, 0); }
inline double lane1(f64x2 a) { return vgetq_lane_f64(a.v, 1); }
inline f64x2 add(f64x2 a, f64x2 b) { return {vaddq_f64(a.v, b.v)}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {vsubq_f64(a.v, b.v)}; }
// vmulq_f64, never vfmaq_f64: with -ffp-contract=off the compiler keeps
// the product and the sum apart.
inline f64x2 mul(f64x2 a, f64x2 b) { return {vmulq_f64(a.v, b.v)}; }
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

struct f64x2 { double lane[2]; };
struct mask2 { bool lane[2]; };

inline f64x2 load(const double *p) { return {{p[0], p[1]}}; }
inline void store(double *p, f64x2 a) {
    p[0] = a.lane[0];
    p[1] = a.lane[1];
}
inline f64x2 splat(double x) { return {{x, x}}; }
inline f64x2 pair(double x, double y) { return {{x, y}}; }
inline double lane0(f64x2 a) { return a.lane[0]; }
inline double lane1(f64x2 a) { return a.lane[1]; }
inline f64x2 add(f64x2 a, f64x2 b) { return {{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}}; }
inline f64x2 mul(f64x2 a, f64x2 b) { return {{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}}; }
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

// The same into the outer caches only, for data needed a while later.
inline void prefetch_outer(uintptr_t address) {
#if defined(COST_TERMS_SIMD_SSE2)
    _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_T1);
#elif defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void *>(address), 0, 2);
#else
    (void)address;
#endif
}

}  // namespace simd
}  // namespace cost_terms_detail

#endif
