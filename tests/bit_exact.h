// Bit-for-bit comparison of doubles for the tests: the library's results
// are fixed to the last bit, so a test compares bit patterns, never decimal
// round trips or tolerances.  Failures print the hex float and the pattern.
#ifndef COST_TERMS_TESTS_BIT_EXACT_H
#define COST_TERMS_TESTS_BIT_EXACT_H

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>

namespace bit_exact {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A quiet NaN with a payload of its own, to tell a NaN passed through from
// one made by the arithmetic.
constexpr double kPayloadNaN = std::bit_cast<double>(uint64_t{0x7ff8000000000123u});

inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

inline std::string hex(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a [0x%016" PRIx64 "]", x, bits(x));
    return buf;
}

// Against an expected value written in a test: equal bit patterns, so -0.0
// and +0.0 differ.  A NaN's sign and payload are not fixed by the arithmetic
// (0 * inf on x86 gives a negative one), so any NaN matches any NaN.
inline bool same_value_bits(double expected, double actual) {
    if (expected != expected) return actual != actual;
    return bits(expected) == bits(actual);
}

// EXPECT_EQ(Bits{expected}, Bits{actual}) compares as same_value_bits.
struct Bits {
    double value;
    friend bool operator==(Bits a, Bits b) { return same_value_bits(a.value, b.value); }
    friend void PrintTo(Bits b, std::ostream *os) { *os << hex(b.value); }
};

// EXPECT_EQ(Selected{expected}, Selected{actual}) for a value that a function
// picks from its input (a peak, a trough) rather than computes: identical
// bits, NaN payload included.
struct Selected {
    double value;
    friend bool operator==(Selected a, Selected b) { return bits(a.value) == bits(b.value); }
    friend void PrintTo(Selected s, std::ostream *os) { *os << hex(s.value); }
};

// Slot-by-slot same_value_bits; names the first differing slot.
inline ::testing::AssertionResult same_bits(const double *expected, const double *actual,
                                            int count) {
    for (int i = 0; i < count; ++i)
        if (!same_value_bits(expected[i], actual[i]))
            return ::testing::AssertionFailure()
                   << "slot " << i << ": expected " << hex(expected[i]) << ", got "
                   << hex(actual[i]);
    return ::testing::AssertionSuccess();
}

// Two results of the library itself: identical patterns, NaN payloads too.
inline ::testing::AssertionResult identical_bits(const double *expected, const double *actual,
                                                 int count) {
    for (int i = 0; i < count; ++i)
        if (bits(expected[i]) != bits(actual[i]))
            return ::testing::AssertionFailure()
                   << "slot " << i << ": expected " << hex(expected[i]) << ", got "
                   << hex(actual[i]);
    return ::testing::AssertionSuccess();
}

}  // namespace bit_exact

#endif
