// When two cost vectors of the same traces agree: bit for bit, except where
// NaNs may combine.  The peak and the trough are samples of the trace and
// keep their bits, NaN payload included.
// Every other slot is computed, and when two NaN operands meet, operand order
// decides which one survives; a compiler may swap the operands of a
// commutative operation, so there a NaN matches any NaN.
#ifndef COST_TERMS_TESTS_TERM_BITS_H
#define COST_TERMS_TESTS_TERM_BITS_H

#include <cstring>

#include "term_layout.h"

inline bool same_term_bits(int slot, double expected, double actual) {
    using cost_terms_layout::kTermsPerTrace, cost_terms_layout::kTraceTerms,
        cost_terms_layout::Measure;
    const Measure m = kTraceTerms[slot % kTermsPerTrace].measure;
    const bool computed = m != Measure::peak && m != Measure::trough;
    if (computed && expected != expected) return actual != actual;
    return std::memcmp(&expected, &actual, sizeof expected) == 0;
}

// The first of `count` slots that differ, or -1.
inline int first_differing_term(const double *expected, const double *actual, int count) {
    for (int i = 0; i < count; ++i)
        if (!same_term_bits(i, expected[i], actual[i])) return i;
    return -1;
}

#endif
