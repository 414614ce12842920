// The innermost loops of the fast path once more, four doubles at a time,
// for x86-64 processors with AVX2: chosen at run time, so that one build
// serves every x86-64 machine.  Each computes exactly what its two-lane
// counterpart does (the same scalar rule lane by lane), so the variant
// never shows in a result.
#ifndef COST_TERMS_WIDE_KERNELS_H
#define COST_TERMS_WIDE_KERNELS_H

#include <cstdint>

#if !defined(COST_TERMS_PORTABLE) && defined(__x86_64__) && defined(__GNUC__)
#define COST_TERMS_WIDE_KERNELS 1
#endif

namespace cost_terms_detail {

// True when the processor and the operating system run AVX2 code and
// COST_TERMS_NO_AVX2 is unset or empty in the environment (which lets the
// two-lane code be measured and tested on the same machine).  Decided once,
// when the library is loaded.
bool wide_kernels_usable();

#if defined(COST_TERMS_WIDE_KERNELS)
// lo[k], hi[k] and rise[k] as summarise_full_block gives them, for the
// whole blocks from V on (V[-1] is read), two at a time: returns how many
// it did (`blocks` rounded down to even, 0 if negative), leaving any last
// one to the two-lane pass.
int wide_block_summaries(const double *V, int blocks, double *lo, double *hi, double *rise);

// As largest_rise.
double wide_largest_rise(const double *V, int begin, int end);

// The first pair p in [begin, end) with V[p] <= th < V[p + 1] (up) or
// V[p + 1] <= th < V[p] (down), or -1; reads V[begin, end].
int wide_first_pair_up(const double *V, int begin, int end, double th);
int wide_first_pair_down(const double *V, int begin, int end, double th);

// Steps [begin, end) of four trapezoid sums side by side, lane i over V[i]
// and t[i] with e[i] added to each pair's sum of samples, each step taken
// exactly as the two-lane area sums take it.  sum[i] goes in and comes out.
// While lines [*next, last) remain, one of them is prefetched a step.
void wide_area_steps(const double *const V[4], const double *const t[4], const double e[4],
                     double sum[4], int begin, int end, uintptr_t *next, uintptr_t last);
#endif

}  // namespace cost_terms_detail

#endif
