// Ties that the vector code must settle as the scalar rules do, placed where
// the lanes, registers and blocks of the fast path meet.  The trace holds 100
// samples, three full blocks of 32 and a tail of 4; within a block, samples
// 2k and 2k + 1 share a register and neighbouring pairs are kept in different
// ones.  The scalar rules keep the first of equal values (so -0.0 or +0.0,
// whichever comes first), skip NaN samples, and a NaN first sample sticks.
// A few cases use 228 samples instead: seven full blocks, of which blocks 1
// to 4 are summarised together four at a time and blocks 5 and 6 as a pair.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bit_exact.h"
#include "composed_cost_terms.h"
#include "cost_terms.h"
#include "term_bits.h"

namespace {

using bit_exact::kNaN;
using bit_exact::kPayloadNaN;
using bit_exact::Selected;

constexpr int kLength = 100;

struct Case {
    const char *name;
    double background;
    std::vector<std::pair<int, double>> samples;  // (index, value) over the background
    double max;
    int argmax;
    double min;
    int length = kLength;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<double> trace_of(const Case &c) {
    std::vector<double> V(c.length, c.background);
    for (const auto &[i, x] : c.samples) V[i] = x;
    return V;
}

// NaN at samples [first, last), then `rest`.
std::vector<std::pair<int, double>> nan_run(int first, int last,
                                            std::vector<std::pair<int, double>> rest) {
    std::vector<std::pair<int, double>> samples;
    for (int i = first; i < last; ++i) samples.push_back({i, kNaN});
    samples.insert(samples.end(), rest.begin(), rest.end());
    return samples;
}

class BlockEdgeCase : public ::testing::TestWithParam<Case> {};

TEST_P(BlockEdgeCase, FastPathSettlesTiesAsTheMeasures) {
    const Case &c = GetParam();
    const std::vector<double> V = trace_of(c);
    const int length = c.length;
    std::vector<double> t(length);
    for (int i = 0; i < length; ++i) t[i] = i;

    double R[COST_TERMS_TERMS_PER_TRACE], composed[COST_TERMS_TERMS_PER_TRACE];
    cost_terms_trace(R, V.data(), t.data(), length);
    composed_cost_terms_trace(composed, V.data(), t.data(), length);

    // Peak and trough are samples: their bits, NaN payload too.
    EXPECT_EQ(Selected{c.max}, Selected{R[COST_TERMS_SLOT_PEAK]});
    EXPECT_EQ(Selected{c.min}, Selected{R[COST_TERMS_SLOT_TROUGH]});
    EXPECT_EQ(c.argmax, R[COST_TERMS_SLOT_PEAK_INDEX]);
    EXPECT_EQ(Selected{array_max_double(V.data(), length)}, Selected{R[COST_TERMS_SLOT_PEAK]});
    EXPECT_EQ(Selected{array_min_double(V.data(), length)}, Selected{R[COST_TERMS_SLOT_TROUGH]});
    EXPECT_EQ(argmax(V.data(), length), R[COST_TERMS_SLOT_PEAK_INDEX]);
    const int slot = first_differing_term(composed, R, COST_TERMS_TERMS_PER_TRACE);
    EXPECT_EQ(-1, slot) << "slot " << slot << ": composed " << bit_exact::hex(composed[slot])
                        << ", fast " << bit_exact::hex(R[slot]);
}

const Case kCases[] = {
    // Zeros as the trough.
    {"NegativeZeroFirstInOneBlock", 5.0, {{3, -0.0}, {12, 0.0}}, 5.0, 0, -0.0},
    {"PositiveZeroFirstInOneBlock", 5.0, {{3, 0.0}, {12, -0.0}}, 5.0, 0, 0.0},
    {"ZerosInTheTwoLanesOfARegister", 5.0, {{16, 0.0}, {17, -0.0}}, 5.0, 0, 0.0},
    {"ZerosInNeighbouringRegisters", 5.0, {{17, -0.0}, {18, 0.0}}, 5.0, 0, -0.0},
    {"ZerosEitherSideOfABlockEdge", 5.0, {{31, 0.0}, {32, -0.0}}, 5.0, 0, 0.0},
    {"ZerosInTheOuterLanesOfFour", 5.0, {{44, -0.0}, {47, 0.0}}, 5.0, 0, -0.0},
    {"ZerosInDistantBlocks", 5.0, {{40, -0.0}, {70, 0.0}}, 5.0, 0, -0.0},
    {"ZeroInTheTailAfterTheOtherZero", 5.0, {{50, 0.0}, {98, -0.0}}, 5.0, 0, 0.0},
    // Equal maxima.
    {"EqualPeaksInTheTwoLanesOfARegister", -7.0, {{8, 4.0}, {9, 4.0}}, 4.0, 8, -7.0},
    {"EqualPeaksInNeighbouringRegisters", -7.0, {{15, 4.0}, {16, 4.0}}, 4.0, 15, -7.0},
    {"EqualPeaksInTheOuterLanesOfFour", -7.0, {{20, 4.0}, {23, 4.0}}, 4.0, 20, -7.0},
    {"EqualPeaksEitherSideOfABlockEdge", -7.0, {{31, 4.0}, {32, 4.0}}, 4.0, 31, -7.0},
    {"EqualPeaksInDistantBlocks", -7.0, {{33, 4.0}, {95, 4.0}}, 4.0, 33, -7.0},
    {"EqualPeaksInABlockAndTheTail", -7.0, {{64, 4.0}, {96, 4.0}}, 4.0, 64, -7.0},
    // Zeros as the peak: the first one is the maximum and its index.
    {"NegativeZeroPeakBeforePositiveInOneRegister", -7.0, {{6, -0.0}, {7, 0.0}}, -0.0, 6, -7.0},
    {"PositiveZeroPeakBeforeNegativeInOneRegister", -7.0, {{6, 0.0}, {7, -0.0}}, 0.0, 6, -7.0},
    {"ZeroPeaksInDifferentBlocks", -7.0, {{30, -0.0}, {64, 0.0}}, -0.0, 30, -7.0},
    {"LaneParallelMaxCounterexample", -7.0, {{32, -5.0}, {33, -0.0}, {36, 0.0}}, -0.0, 33, -7.0},
    // NaN samples are skipped, unless the first.
    {"NaNBesideThePeak", -7.0, {{10, kNaN}, {11, 4.0}}, 4.0, 11, -7.0},
    {"NaNStartsTheBlockOfThePeakAndTrough", -7.0, {{32, kNaN}, {45, 4.0}, {50, -9.0}}, 4.0, 45, -9.0},
    {"NaNEndsTheBlockOfThePeakAndTrough", -7.0, {{20, 4.0}, {25, -9.0}, {31, kNaN}}, 4.0, 20, -9.0},
    {"NaNFillsABlockBeforeThePeak", -7.0, nan_run(32, 64, {{70, -3.0}}), -3.0, 70, -7.0},
    {"NaNFirstSampleSticks", -7.0, {{0, kPayloadNaN}, {40, 4.0}, {50, -9.0}}, kPayloadNaN, 0,
     kPayloadNaN},
    // The four blocks summarised together keep their own results.
    {"EqualPeaksInTheFirstAndLastBlockOfFour", -7.0, {{40, 4.0}, {150, 4.0}}, 4.0, 40, -7.0, 228},
    {"ZerosInTheSecondAndThirdBlockOfFour", 5.0, {{70, -0.0}, {100, 0.0}}, 5.0, 0, -0.0, 228},
    {"NaNFillsTheSecondBlockOfFour", -7.0, nan_run(64, 96, {{100, -3.0}}), -3.0, 100, -7.0, 228},
    {"TroughEndsTheFourPeakInThePairAfter", -7.0, {{159, -9.0}, {160, 4.0}}, 4.0, 160, -9.0, 228},
    {"SteepestRiseInTheThirdBlockOfFour", 0.0, {{100, 10.0}, {101, 10.0}, {190, 3.0}}, 10.0, 100,
     0.0, 228},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockEdgeCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
