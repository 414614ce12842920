// Maximal upstroke slope (dv_dt_max), the trapezoid rule (trapz) and the
// area above a level (compute_integral).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using Trace = std::vector<double>;

// Unit time steps make the sample index equal its time, so an area is just the sum of the
// trapezoids' mean heights.
Trace axis(size_t length) {
    Trace t(length);
    for (size_t i = 0; i < length; ++i) t[i] = static_cast<double>(i);
    return t;
}

TEST(DvDtMax, TableOfCases) {
    struct Case {
        std::string name;
        Trace V, t;
        double expected;
    };
    // The rows follow from a maximum that starts at +0.0 and takes only strictly larger slopes.
    // Falling 3 to 1 over 0.5 gives -4, so the start value stays. Falling 0 to -2 over a step of
    // -1 gives +2, which counts although the sample drops.
    const Case cases[] = {
        {"one rising pair", {1, 3}, {0, 0.5}, 4.0},
        {"one falling pair gives +0.0", {3, 1}, {0, 0.5}, +0.0},
        {"steepest pair last", {0, 1, 3, 2, 5}, {0, 1, 2, 3, 4}, 3.0},
        {"strictly falling gives +0.0, sign bit clear", {5, 4, 3}, {0, 1, 2}, +0.0},
        {"zero slope of negative sign leaves +0.0", {1, 1}, {0, -1}, +0.0},
        {"rising pair at equal times is +inf", {0, 1, 2}, {0, 0, 1}, kInf},
        {"0/0 is passed over", {1, 1, 2}, {0, 0, 1}, 1.0},
        {"-inf is passed over", {1, 0, 2}, {0, 0, 1}, 2.0},
        {"pairs touching a NaN are passed over", {0, kNaN, 1, 5}, {0, 1, 2, 3}, 4.0},
        {"NaN first sample", {kNaN, 0, 1}, {0, 1, 2}, 1.0},
        {"a fall over a backward time step counts", {0, -2, -1}, {0, -1, 0}, 2.0},
        // 4.95 * (1 / 0.95) would be 5.2105263157894735.
        {"slope is one division, not a reciprocal product", {0, 4.95}, {0, 0.95},
         5.210526315789474},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Plain == would accept -0.0 where +0.0 is expected, so the sign of a zero result needs a
        // comparison of bits.
        EXPECT_EQ(Bits{c.expected},
                  Bits{dv_dt_max(c.V.data(), c.t.data(), static_cast<int>(c.V.size()))});
    }
}

// Length 1 or less reads nothing, so the arrays may be empty.
TEST(DvDtMax, NoPairReadsNothing) {
    // INT_MIN matters because length - 1 overflows a signed int, so the length has to be tested
    // before any such subtraction.
    for (const int length : {1, 0, -1, INT_MIN})
        EXPECT_EQ(Bits{+0.0}, Bits{dv_dt_max(nullptr, nullptr, length)}) << "length " << length;
}

double reference_dv_dt_max(const Trace &V, const Trace &t) {
    double max_dv_dt = 0.0;
    // Written as i + 1 < size because size() - 1 would wrap to a huge unsigned value for an empty
    // trace.
    for (size_t i = 0; i + 1 < V.size(); ++i) {
        const double dv_dt = (V[i + 1] - V[i]) / (t[i + 1] - t[i]);
        // A comparison with NaN is false, so a NaN slope never replaces the maximum. Strict > also
        // leaves +0.0 in place when the slope is -0.0.
        if (dv_dt > max_dv_dt) max_dv_dt = dv_dt;
    }
    return max_dv_dt;
}

// Every length, odd and even, with the steepest pair last, first or tied,
// and with uneven steps, against the plain loop.  Arrays are exactly
// `length` long.
TEST(DvDtMax, LengthSweepAgainstPlainLoop) {
    for (int length = 2; length <= 40; ++length) {
        for (int shape = 0; shape < 4; ++shape) {
            Trace V(static_cast<size_t>(length)), t(static_cast<size_t>(length));
            for (int i = 0; i < length; ++i) {
                // The time steps cycle through 0.113, 0.113 and 0.074, so the largest rise in V
                // need not be the steepest pair.
                t[i] = i * 0.1 + (i % 3) * 0.013;
                V[i] = (i % 5) * 0.7 - (i % 2) * 1.1;
            }
            // Generated rises are at most 1.8, or about 24 per unit time over the shortest step. A
            // jump of 50 gives at least about 442 and so wins clearly.
            if (shape == 0) V[length - 1] = V[length - 2] + 50.0;  // steepest last
            if (shape == 1) V[1] = V[0] + 50.0;                     // steepest first
            if (shape == 2) {                                        // equal steepest pairs
                // Unit steps replace the uneven axis, which could divide the two rises of 9.0 by
                // different time steps.
                for (int i = 0; i < length; ++i) t[i] = i;
                V[length - 1] = V[length - 2] + 9.0;
                V[1] = V[0] + 9.0;
            }
            // Both pairs that touch the middle sample get a NaN slope. With 2 or 3 samples no
            // other pair would remain, so those lengths keep the generated trace.
            if (shape == 3 && length > 3) V[length / 2] = kNaN;
            SCOPED_TRACE("length " + std::to_string(length) + ", shape " + std::to_string(shape));
            EXPECT_EQ(Bits{reference_dv_dt_max(V, t)}, Bits{dv_dt_max(V.data(), t.data(), length)});
        }
    }
}

TEST(Trapz, TableOfCases) {
    struct Case {
        std::string name;
        Trace V, T;
        // The offset raises each sample, which adds extra times the time span. In the four-segment
        // row the samples alone give 8.5, and 1.0 over a span of 4 brings it to 12.5.
        double extra, expected;
    };
    const Case cases[] = {
        {"one segment", {1, 3}, {0, 2}, 0.5, 5.0},
        {"four segments", {0, 1, 3, 2, 5}, {0, 1, 2, 3, 4}, 1.0, 12.5},
        // Terms 1e16, 1, 1, 1: each 1 is lost against 1e16 in index order;
        // pairwise or two partial sums give 1.0000000000000002e16.
        {"sum in index order", {2e16, 0, 2, 0, 2}, {0, 1, 2, 3, 4}, 0.0, 1e16},
        {"backward time step reverses the term", {1, 1}, {1, 0}, 0.0, -1.0},
        {"zero time step gives a zero term", {1, 3, 3}, {0, 0, 1}, 0.0, 3.0},
        {"infinite sample over a zero step is NaN", {kInf, 1}, {0, 0}, 0.0, kNaN},
        {"infinite offset over a zero step is NaN", {1, 1}, {0, 0}, kInf, kNaN},
        {"sum starts at +0.0: negative zero terms leave +0.0", {-0.0, -0.0}, {0, 1}, -0.0, +0.0},
        // Offset added to each sample, ((0.2 + 0.4) + (0.8 + 0.4)) * 0.5, is 0.9000000000000001.
        {"offset doubled once, added after the samples", {0.2, 0.8}, {0, 1}, 0.4, 0.9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows expect NaN, which == would report as unequal even to itself.
        EXPECT_EQ(Bits{c.expected},
                  Bits{trapz(c.V.data(), c.T.data(), static_cast<int>(c.V.size()), c.extra)});
    }
}

TEST(Trapz, NoSegmentReadsNothing) {
    // The nonzero offset of 5.0 shows that it adds nothing when there is no segment.
    for (const int length : {1, 0, -1, INT_MIN})
        EXPECT_EQ(Bits{+0.0}, Bits{trapz(nullptr, nullptr, length, 5.0)}) << "length " << length;
}

struct IntegralCase {
    std::string name;
    Trace V;
    int factor;
    // Index 0 has two meanings: the trace starts above the level, or no crossing was found, as
    // idx2 shows for a trace that ends above it.
    int idx1, idx2;  // the samples above the level at the rise and the fall
    double expected;
};

// On t = 0, 1, 2, ... and, unless noted, the percentage 30: a trace from 0 to
// 10 has the level 7.0.
TEST(ComputeIntegral, TableOfCases) {
    // The area runs from idx1 to idx2 - 2, so a finite result needs idx2 at least idx1 + 3. With
    // idx1 = 1 and idx2 = 4 only samples 1 to 2 count: height 10 - 7 over one step gives 3.0. With
    // idx2 = 3 no segment is left and the result is +inf.
    const IntegralCase cases[] = {
        {"one segment, samples 1 to 2", {0, 10, 10, 10, 10, 0}, 30, 1, 4, 3.0},
        {"samples 1 to 3", {0, 10, 10, 10, 10, 10, 0}, 30, 1, 5, 6.0},
        {"starts above the level", {8, 9, 10, 9, 8, 8, 0}, 30, 0, 5, 6.5},
        {"starts above, dips below: span from the later rise", {8, 5, 10, 10, 10, 10, 0}, 30,
         2, 5, 3.0},
        {"only three samples above", {0, 10, 10, 10, 0, 0}, 30, 1, 3, kInf},
        {"ends above the level", {0, 10, 10, 10, 10, 10}, 30, 1, 0, kInf},
        {"peak at sample 0, short fall", {10, 9, 8, 7, 6, 0}, 30, 0, 2, kInf},
        {"a dip below the level counts negatively", {0, 8, 8, 0, 10, 10, 10, 10, 0}, 30, 1, 7,
         -1.0},
        {"a second excursion is outside the span", {0, 10, 10, 10, 10, 0, 10, 10, 10, 10, 0},
         30, 1, 4, 3.0},
        {"flat trace", {5, 5, 5, 5, 5, 5}, 30, 0, 0, kInf},
        {"level at the trough", {0, 10, 10, 10, 10, 10, 0}, 100, 1, 5, 20.0},
        {"level at the peak", {0, 10, 10, 10, 10, 10, 0}, 0, 0, 0, kInf},
        {"level below the trough", {0, 10, 10, 10, 10, 10, 0}, 120, 0, 0, kInf},
        {"level above the peak", {0, 10, 10, 10, 10, 10, 0}, -10, 0, 0, kInf},
        {"NaN inside the span", {0, 10, kNaN, 10, 10, 10, 10, 0}, 30, 1, 6, kNaN},
        {"NaN first sample: NaN level", {kNaN, 0, 10, 10, 10, 10, 0}, 30, 0, 0, kInf},
        {"one sample", {4}, 30, 0, 0, kInf},
    };
    for (const IntegralCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int length = static_cast<int>(c.V.size());
        const Trace t = axis(c.V.size());
        const double *V = c.V.data();
        const double V_max = array_max_double(V, length), V_min = array_min_double(V, length);
        // Dividing by 100.0 keeps the fraction, since 30 / 100 in int is 0. For a trace from 0 to
        // 10, factor 120 puts the level at -2 and -10 puts it at 11, both outside the trace.
        const double th = (1.0 - c.factor / 100.0) * (V_max - V_min) + V_min;
        // Checking both crossings separately tells a misplaced span from a wrong sum when a row
        // fails.
        EXPECT_EQ(c.idx1, get_dt_start(argmax(V, length), V, t.data(), th, length, kInf));
        EXPECT_EQ(c.idx2, get_dt_end(argmax(V, length), V, t.data(), th, length, kInf));
        EXPECT_EQ(Bits{c.expected}, Bits{compute_integral(V, t.data(), length, c.factor)});
    }
}

TEST(ComputeIntegral, BackwardTimeStepInsideTheSpan) {
    // Span samples 1..3; the step from t = 2 to 1.5 gives the term -1.5.
    const Trace V = {0, 10, 10, 10, 10, 10, 0};
    const Trace t = {0, 1, 2, 1.5, 4, 5, 6};
    // The level is 7, so the height is 3 throughout the span: 3 * 1 from the first step and 3 *
    // -0.5 from the second add up to 1.5.
    EXPECT_EQ(Bits{1.5}, Bits{compute_integral(V.data(), t.data(), 7, 30)});
}

}  // namespace
