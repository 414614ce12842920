// Only the functions marked AVX2 below contain AVX2 instructions: the file
// is compiled for the baseline processor, so that nothing it shares with
// the rest of the library (inline functions of headers) can carry them.
#include "wide_kernels.h"

#include <cstdlib>

#if defined(COST_TERMS_WIDE_KERNELS)
#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "trace_blocks.h"
#define COST_TERMS_AVX2 __attribute__((target("avx2")))
#endif

namespace cost_terms_detail {

#if defined(COST_TERMS_WIDE_KERNELS)

namespace {

bool detect() {
    const char *off = std::getenv("COST_TERMS_NO_AVX2");
    if (off != nullptr && off[0] != '\0') return false;
    // Also asks the operating system whether it saves the wide registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool kUsable = detect();

constexpr double kInf = std::numeric_limits<double>::infinity();

// vminpd and vmaxpd return their second operand unless the first is
// strictly beyond it, as minpd and maxpd do: the sample goes first, so NaN
// samples are skipped.  Each block runs in two chains a side; once they are
// combined no lane holds a NaN, so the order of what follows matters only
// for the sign of a zero, which no user of lo and hi looks at.
// Lane pairs {0, 2} and {1, 3} of the two blocks' registers a and b
// combined, then the neighbours within each half: block a's result in lane
// 0, block b's in lane 2.
COST_TERMS_AVX2 __m256d pair_min(__m256d a, __m256d b) {
    const __m256d m = _mm256_min_pd(_mm256_permute2f128_pd(a, b, 0x20),
                                    _mm256_permute2f128_pd(a, b, 0x31));
    return _mm256_min_pd(m, _mm256_permute_pd(m, 0x5));
}
COST_TERMS_AVX2 __m256d pair_max(__m256d a, __m256d b) {
    const __m256d m = _mm256_max_pd(_mm256_permute2f128_pd(a, b, 0x20),
                                    _mm256_permute2f128_pd(a, b, 0x31));
    return _mm256_max_pd(m, _mm256_permute_pd(m, 0x5));
}

// Two neighbouring blocks at once: their chains interleave, and their last
// reductions share the shuffles.  For the last two blocks of a run of them.  The differences are vmaxpd's first
// operand, so NaN ones are skipped; x[-1] is read.
COST_TERMS_AVX2 void block_pair_summaries(const double *x, double *lo, double *hi,
                                          double *rise) {
    const __m256d up = _mm256_set1_pd(kInf), down = _mm256_set1_pd(-kInf);
    __m256d la0 = up, la1 = up, lb0 = up, lb1 = up;
    __m256d ha0 = down, ha1 = down, hb0 = down, hb1 = down;
    __m256d ra = down, rb = down;
    for (int j = 0; j < kBlock; j += 8) {
        const __m256d a0 = _mm256_loadu_pd(x + j), a1 = _mm256_loadu_pd(x + j + 4);
        const __m256d b0 = _mm256_loadu_pd(x + kBlock + j), b1 = _mm256_loadu_pd(x + kBlock + j + 4);
        la0 = _mm256_min_pd(a0, la0);
        la1 = _mm256_min_pd(a1, la1);
        lb0 = _mm256_min_pd(b0, lb0);
        lb1 = _mm256_min_pd(b1, lb1);
        ha0 = _mm256_max_pd(a0, ha0);
        ha1 = _mm256_max_pd(a1, ha1);
        hb0 = _mm256_max_pd(b0, hb0);
        hb1 = _mm256_max_pd(b1, hb1);
        ra = _mm256_max_pd(_mm256_sub_pd(a0, _mm256_loadu_pd(x + j - 1)), ra);
        rb = _mm256_max_pd(_mm256_sub_pd(b0, _mm256_loadu_pd(x + kBlock + j - 1)), rb);
        ra = _mm256_max_pd(_mm256_sub_pd(a1, _mm256_loadu_pd(x + j + 3)), ra);
        rb = _mm256_max_pd(_mm256_sub_pd(b1, _mm256_loadu_pd(x + kBlock + j + 3)), rb);
    }
    const __m256d l = pair_min(_mm256_min_pd(la0, la1), _mm256_min_pd(lb0, lb1));
    const __m256d u = pair_max(_mm256_max_pd(ha0, ha1), _mm256_max_pd(hb0, hb1));
    const __m256d r = pair_max(ra, rb);
    lo[0] = _mm256_cvtsd_f64(l);
    lo[1] = _mm_cvtsd_f64(_mm256_extractf128_pd(l, 1));
    hi[0] = _mm256_cvtsd_f64(u);
    hi[1] = _mm_cvtsd_f64(_mm256_extractf128_pd(u, 1));
    rise[0] = _mm256_cvtsd_f64(r);
    rise[1] = _mm_cvtsd_f64(_mm256_extractf128_pd(r, 1));
}

// The same chains for two neighbouring blocks a and b, left in lanes: each
// side's two chains combined, then lane neighbours, so that lane 0 holds
// a's lanes {0, 1}, lane 1 b's {0, 1}, lane 2 a's {2, 3} and lane 3 b's
// {2, 3}.  No lane holds a NaN by then.
COST_TERMS_AVX2 inline __attribute__((always_inline)) void block_pair_lanes(
    const double *x, __m256d *lo, __m256d *hi, __m256d *rise) {
    const __m256d up = _mm256_set1_pd(kInf), down = _mm256_set1_pd(-kInf);
    __m256d la0 = up, la1 = up, lb0 = up, lb1 = up;
    __m256d ha0 = down, ha1 = down, hb0 = down, hb1 = down;
    __m256d ra = down, rb = down;
    for (int j = 0; j < kBlock; j += 8) {
        const __m256d a0 = _mm256_loadu_pd(x + j), a1 = _mm256_loadu_pd(x + j + 4);
        const __m256d b0 = _mm256_loadu_pd(x + kBlock + j), b1 = _mm256_loadu_pd(x + kBlock + j + 4);
        la0 = _mm256_min_pd(a0, la0);
        la1 = _mm256_min_pd(a1, la1);
        lb0 = _mm256_min_pd(b0, lb0);
        lb1 = _mm256_min_pd(b1, lb1);
        ha0 = _mm256_max_pd(a0, ha0);
        ha1 = _mm256_max_pd(a1, ha1);
        hb0 = _mm256_max_pd(b0, hb0);
        hb1 = _mm256_max_pd(b1, hb1);
        ra = _mm256_max_pd(_mm256_sub_pd(a0, _mm256_loadu_pd(x + j - 1)), ra);
        rb = _mm256_max_pd(_mm256_sub_pd(b0, _mm256_loadu_pd(x + kBlock + j - 1)), rb);
        ra = _mm256_max_pd(_mm256_sub_pd(a1, _mm256_loadu_pd(x + j + 3)), ra);
        rb = _mm256_max_pd(_mm256_sub_pd(b1, _mm256_loadu_pd(x + kBlock + j + 3)), rb);
    }
    const __m256d la = _mm256_min_pd(la0, la1), lb = _mm256_min_pd(lb0, lb1);
    const __m256d ha = _mm256_max_pd(ha0, ha1), hb = _mm256_max_pd(hb0, hb1);
    *lo = _mm256_min_pd(_mm256_unpacklo_pd(la, lb), _mm256_unpackhi_pd(la, lb));
    *hi = _mm256_max_pd(_mm256_unpacklo_pd(ha, hb), _mm256_unpackhi_pd(ha, hb));
    *rise = _mm256_max_pd(_mm256_unpacklo_pd(ra, rb), _mm256_unpackhi_pd(ra, rb));
}

// Four neighbouring blocks: two pairs' lanes, whose halves combined give
// the four blocks' results in order, stored at once.
COST_TERMS_AVX2 void block_quad_summaries(const double *x, double *lo, double *hi,
                                          double *rise) {
    __m256d l0, h0, r0, l1, h1, r1;
    block_pair_lanes(x, &l0, &h0, &r0);
    block_pair_lanes(x + 2 * kBlock, &l1, &h1, &r1);
    _mm256_storeu_pd(lo, _mm256_min_pd(_mm256_permute2f128_pd(l0, l1, 0x20),
                                       _mm256_permute2f128_pd(l0, l1, 0x31)));
    _mm256_storeu_pd(hi, _mm256_max_pd(_mm256_permute2f128_pd(h0, h1, 0x20),
                                       _mm256_permute2f128_pd(h0, h1, 0x31)));
    _mm256_storeu_pd(rise, _mm256_max_pd(_mm256_permute2f128_pd(r0, r1, 0x20),
                                         _mm256_permute2f128_pd(r0, r1, 0x31)));
}

// The first lane of `bits` that is set, as an offset from p.
int first_lane(int bits) { return __builtin_ctz(static_cast<unsigned>(bits)); }

// As the two-lane pass does, `blocks` blocks ahead, formed as an integer so
// that no pointer leaves its array.
inline void prefetch_ahead(const double *x, int blocks) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(x) + kPrefetchAhead;
    for (uintptr_t line = 0; line < blocks * kBlock * sizeof(double); line += 64)
        _mm_prefetch(reinterpret_cast<const char *>(at + line), _MM_HINT_T0);
}

}  // namespace

bool wide_kernels_usable() { return kUsable; }

COST_TERMS_AVX2 int wide_block_summaries(const double *V, int blocks, double *lo, double *hi,
                                         double *rise) {
    int k = 0;
    for (; k + 4 <= blocks; k += 4) {
        const double *x = V + k * kBlock;
        prefetch_ahead(x, 4);
        block_quad_summaries(x, lo + k, hi + k, rise + k);
    }
    if (k + 2 <= blocks) {
        const double *x = V + k * kBlock;
        prefetch_ahead(x, 2);
        block_pair_summaries(x, lo + k, hi + k, rise + k);
        k += 2;
    }
    return k;
}

// The difference is vmaxpd's first operand, so NaN ones are skipped.
COST_TERMS_AVX2 double wide_largest_rise(const double *V, int begin, int end) {
    __m256d r0 = _mm256_set1_pd(-kInf), r1 = r0;
    int i = begin;
    for (; i + 8 <= end; i += 8) {
        r0 = _mm256_max_pd(_mm256_sub_pd(_mm256_loadu_pd(V + i), _mm256_loadu_pd(V + i - 1)), r0);
        r1 = _mm256_max_pd(_mm256_sub_pd(_mm256_loadu_pd(V + i + 4), _mm256_loadu_pd(V + i + 3)),
                           r1);
    }
    const __m256d r = _mm256_max_pd(r0, r1);
    const __m128d r2 = _mm_max_pd(_mm256_castpd256_pd128(r), _mm256_extractf128_pd(r, 1));
    double m = _mm_cvtsd_f64(_mm_max_sd(r2, _mm_unpackhi_pd(r2, r2)));
    for (; i < end; ++i) {
        const double dv = V[i] - V[i - 1];
        if (dv > m) m = dv;
    }
    return m;
}

namespace {

// Ordered comparisons, as the scalar search makes them: false for NaN.  A
// pair crosses upwards when its first sample is at or below the level and
// its second above it, downwards the other way round.
template <int kFirst, int kSecond>
COST_TERMS_AVX2 inline __attribute__((always_inline)) int first_pair(const double *V, int begin,
                                                                 int end, double th) {
    const __m256d level = _mm256_set1_pd(th);
    int p = begin;
    for (; p + 4 <= end; p += 4) {
        const __m256d a = _mm256_loadu_pd(V + p), b = _mm256_loadu_pd(V + p + 1);
        const int bits = _mm256_movemask_pd(
            _mm256_and_pd(_mm256_cmp_pd(a, level, kFirst), _mm256_cmp_pd(b, level, kSecond)));
        if (bits != 0) return p + first_lane(bits);
    }
    for (; p < end; ++p) {
        const bool first = kFirst == _CMP_LE_OQ ? V[p] <= th : V[p] > th;
        const bool second = kSecond == _CMP_LE_OQ ? V[p + 1] <= th : V[p + 1] > th;
        if (first && second) return p;
    }
    return -1;
}

}  // namespace

COST_TERMS_AVX2 int wide_first_pair_up(const double *V, int begin, int end, double th) {
    return first_pair<_CMP_LE_OQ, _CMP_GT_OQ>(V, begin, end, th);
}

COST_TERMS_AVX2 int wide_first_pair_down(const double *V, int begin, int end, double th) {
    return first_pair<_CMP_GT_OQ, _CMP_LE_OQ>(V, begin, end, th);
}

namespace {

// Four steps of one lane from step j, along its trace: each step's term
// ((V[j] + V[j + 1]) + e) * (t[j + 1] - t[j]) * 0.5, as the scalar step
// forms it; none depends on the sum.
COST_TERMS_AVX2 __m256d area_terms(const double *V, const double *t, int j, __m256d e,
                                   __m256d half) {
    const __m256d h = _mm256_sub_pd(_mm256_loadu_pd(t + j + 1), _mm256_loadu_pd(t + j));
    const __m256d s = _mm256_add_pd(
        _mm256_add_pd(_mm256_loadu_pd(V + j), _mm256_loadu_pd(V + j + 1)), e);
    return _mm256_mul_pd(_mm256_mul_pd(s, h), half);
}

}  // namespace

// The terms of four steps are formed along each lane's trace and
// transposed, so that the sums take them one step at a time, in order, as
// the serial sum does; only the additions to the sums wait on each other.
COST_TERMS_AVX2 void wide_area_steps(const double *const V[4], const double *const t[4],
                                     const double e[4], double sum[4], int begin, int end,
                                     uintptr_t *next, uintptr_t last) {
    const double *V0 = V[0], *V1 = V[1], *V2 = V[2], *V3 = V[3];
    const double *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
    const __m256d half = _mm256_set1_pd(0.5), extra = _mm256_loadu_pd(e);
    const __m256d e0 = _mm256_set1_pd(e[0]), e1 = _mm256_set1_pd(e[1]);
    const __m256d e2 = _mm256_set1_pd(e[2]), e3 = _mm256_set1_pd(e[3]);
    __m256d s = _mm256_loadu_pd(sum);
    uintptr_t ahead = *next;
    int j = begin;
    for (; j + 4 <= end; j += 4) {
        const __m256d a = area_terms(V0, t0, j, e0, half), b = area_terms(V1, t1, j, e1, half);
        const __m256d c = area_terms(V2, t2, j, e2, half), d = area_terms(V3, t3, j, e3, half);
        const __m256d ab_even = _mm256_unpacklo_pd(a, b), ab_odd = _mm256_unpackhi_pd(a, b);
        const __m256d cd_even = _mm256_unpacklo_pd(c, d), cd_odd = _mm256_unpackhi_pd(c, d);
        s = _mm256_add_pd(s, _mm256_permute2f128_pd(ab_even, cd_even, 0x20));
        s = _mm256_add_pd(s, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20));
        s = _mm256_add_pd(s, _mm256_permute2f128_pd(ab_even, cd_even, 0x31));
        s = _mm256_add_pd(s, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31));
        // Four lines a step: one test while four or more remain.
        if (last - ahead >= 4 * 64 && ahead < last) {
            for (int line = 0; line < 4; ++line)
                _mm_prefetch(reinterpret_cast<const char *>(ahead + 64 * line), _MM_HINT_T1);
            ahead += 4 * 64;
        } else {
            for (; ahead < last; ahead += 64)
                _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T1);
        }
    }
    // The last steps one at a time, each lane's samples gathered.
    __m256d v = _mm256_set_pd(V3[j], V2[j], V1[j], V0[j]);
    __m256d u = _mm256_set_pd(t3[j], t2[j], t1[j], t0[j]);
    for (; j < end; ++j) {
        const __m256d v_next = _mm256_set_pd(V3[j + 1], V2[j + 1], V1[j + 1], V0[j + 1]);
        const __m256d u_next = _mm256_set_pd(t3[j + 1], t2[j + 1], t1[j + 1], t0[j + 1]);
        const __m256d h = _mm256_sub_pd(u_next, u);
        const __m256d pair_sum = _mm256_add_pd(_mm256_add_pd(v, v_next), extra);
        s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(pair_sum, h), half));
        v = v_next;
        u = u_next;
        if (ahead < last) {
            _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T1);
            ahead += 64;
        }
    }
    _mm256_storeu_pd(sum, s);
    *next = ahead;
}

#else

bool wide_kernels_usable() { return false; }

#endif

}  // namespace cost_terms_detail
