// Build checks and integer helpers shared by the library's units; nothing
// here is exported.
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

}  // namespace cost_terms_detail

#endif
