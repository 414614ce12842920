// Calls outside the contract that still arrive: a length of 0, and a batch
// whose sets are all masked with a length too large to address.  They must
// give the results the plain definitions give, read only the first sample
// of each array, stay inside the library's own allocations (run under
// valgrind by CTest) and do no undefined arithmetic (sanitizer builds).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "term_layout.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using cost_terms_layout::kTraceTerms;
using cost_terms_layout::Measure;

constexpr int kTrace = COST_TERMS_TERMS_PER_TRACE, kSet = COST_TERMS_TERMS_PER_SET;

constexpr double kUnwritten = -1234.5;

// With length 0 every window holds sample 0 alone and no search has a pair,
// so each measure gives its no-crossing value.
double at_length_zero(Measure m, double V0, double t0) {
    switch (m) {
        case Measure::peak:
        case Measure::trough: return V0;
        case Measure::peak_index:
        case Measure::slope: return 0.0;
        case Measure::apd:
        case Measure::area: return kInf;
        case Measure::upstroke: return 0.0;   // tx - ty with ty defaulting to tx
        case Measure::rise: return t0;        // t[max_idx] - 0.0
        case Measure::decay: return 0.0;      // both falls default to t_end_up
    }
    return 0.0;
}

void expect_length_zero_terms(const double *R, double V0, double t0) {
    for (int slot = 0; slot < COST_TERMS_TERMS_PER_TRACE; ++slot) {
        const auto &term = kTraceTerms[slot];
        EXPECT_EQ(Bits{at_length_zero(term.measure, V0, t0)}, Bits{R[slot]})
            << "slot " << slot << " (" << term.name << ")";
    }
}

// One element each: exactly what a length of 0 still reads.
struct OneSample {
    std::vector<double> V{-3.5}, Ca{0.25}, t{7.0};
};

TEST(LengthZero, CostTermsTrace) {
    OneSample s;
    std::vector<double> R(kTrace + 1, kUnwritten);
    cost_terms_trace(R.data(), s.V.data(), s.t.data(), 0);
    expect_length_zero_terms(R.data(), -3.5, 7.0);
    EXPECT_EQ(Bits{kUnwritten}, Bits{R[kTrace]});
}

TEST(LengthZero, FullCostTermsAndBatch) {
    OneSample s;
    std::vector<double> R(kSet + 1, kUnwritten);
    full_cost_terms(R.data(), s.V.data(), s.Ca.data(), s.t.data(), 0);
    expect_length_zero_terms(R.data(), -3.5, 7.0);
    expect_length_zero_terms(R.data() + kTrace, 0.25, 7.0);
    EXPECT_EQ(Bits{kUnwritten}, Bits{R[kSet]});

    // With length 0 every set starts at traces[0]: V and Ca are one sample.
    const std::vector<uint8_t> mask = {0, 1, 2};
    std::vector<double> rows(3 * kSet + 1, kUnwritten);
    all_cost_terms(rows.data(), s.V.data(), s.t.data(), mask.data(), 0, 3, nullptr);
    for (int n : {0, 2}) {
        expect_length_zero_terms(rows.data() + kSet * n, -3.5, 7.0);
        expect_length_zero_terms(rows.data() + kSet * n + kTrace, -3.5, 7.0);
    }
    for (int i = kSet; i < 2 * kSet; ++i) EXPECT_EQ(Bits{kInf}, Bits{rows[i]}) << "slot " << i;
    EXPECT_EQ(Bits{kUnwritten}, Bits{rows[3 * kSet]});
}

int reports = 0;
int last_report = 0;
int count_report(int n) {
    ++reports;
    last_report = n;
    return 0;
}

// 2 * length * n overflows a long from n = 1 on; masked sets never form it.
TEST(AllMaskedBatch, LengthTooLargeToAddress) {
    const long length = LONG_MAX / 2 + 1;
    const double one_sample[1] = {1.0};
    const std::vector<uint8_t> mask(2048, 1);
    std::vector<double> R(2048 * kSet + 1, kUnwritten);
    reports = 0;
    all_cost_terms(R.data(), one_sample, one_sample, mask.data(), length, 2048, count_report);
    for (size_t i = 0; i < 2048 * kSet; ++i) ASSERT_EQ(Bits{kInf}, Bits{R[i]}) << "slot " << i;
    EXPECT_EQ(Bits{kUnwritten}, Bits{R[2048 * kSet]});
    EXPECT_EQ(2, reports);
    EXPECT_EQ(2048, last_report);
}

}  // namespace
