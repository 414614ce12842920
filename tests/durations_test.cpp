// Durations between level crossings: apd, apd_up_xy, time_up, time_down.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using Trace = std::vector<double>;

enum class Measure { apd, apd_up_xy, time_up, time_down };

const char *name_of(Measure m) {
    switch (m) {
    case Measure::apd: return "apd";
    case Measure::apd_up_xy: return "apd_up_xy";
    case Measure::time_up: return "time_up";
    case Measure::time_down: return "time_down";
    }
    return "?";
}

// One call with its own scratch array of exactly `length` doubles.  For apd
// only p1 is used.
double measure(Measure m, const Trace &V, const Trace &t, int p1, int p2 = 0) {
    const int length = static_cast<int>(V.size());
    std::vector<double> buf(V.size());
    switch (m) {
    case Measure::apd: return apd(V.data(), t.data(), p1, length, buf.data());
    case Measure::apd_up_xy: return apd_up_xy(V.data(), t.data(), p1, p2, length, buf.data());
    case Measure::time_up: return time_up(V.data(), t.data(), length, p1, p2, buf.data());
    case Measure::time_down: return time_down(V.data(), t.data(), length, p1, p2, buf.data());
    }
    return kNaN;
}

Trace axis(int length, double t0 = 0.0) {
    Trace t(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) t[i] = t0 + i;
    return t;
}

struct Case {
    std::string name;
    Measure m;
    int p1, p2;
    double expected;
};

void check(const Trace &V, const Trace &t, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(name_of(c.m)) + "(" + std::to_string(c.p1) + ", " +
                     std::to_string(c.p2) + "): " + c.name);
        EXPECT_EQ(Bits{c.expected}, Bits{measure(c.m, V, t, c.p1, c.p2)});
    }
}

// Peak 100 at sample 3, trough 0.  Window fraction 0.5: T_half 5, window
// samples 0..4; four fifths: T_half 8, window samples 0..7.
const Trace kWorked = {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0};

TEST(Durations, WorkedTrace) {
    check(kWorked, axis(11), {
        {"level 50, crossings 2.0 and 5.5", Measure::apd, 50, 0, 3.5},
        {"level 9.999999999999998, crossings 1.2 and 8.0", Measure::apd, 90, 0, 6.8},
        {"level exactly the trough, crossings 1.0 and 9.0", Measure::apd, 100, 0, 8.0},
        {"level equal to the peak is never crossed", Measure::apd, 0, 0, kInf},
        {"crossings 2.6 and 1.4000000000000001", Measure::apd_up_xy, 20, 80, 1.2},
        {"crossings 1.4000000000000001 and 2.6", Measure::time_up, 20, 80, 1.2},
        // The fall through 19.999999999999996 lies between t = 7 and 8: the
        // sample 20 is above that level.
        {"falls at 4.0 and 7.0", Measure::time_down, 20, 80, 3.0},
        {"percentages swapped: the sign flips", Measure::time_up, 80, 20, -1.2},
        {"level below the trough is never crossed", Measure::apd, 120, 0, kInf},
    });
}

// The 150 at sample 6 lies past the half window but inside four fifths.
TEST(Durations, WindowFractionsSeeDifferentPeaks) {
    const Trace V = {0, 0, 50, 100, 80, 60, 150, 20, 10, 0, 0};
    check(V, axis(11), {
        {"peak 100; the fall is sought past the window", Measure::apd, 50, 0, 4.76923076923077},
        {"peak 100", Measure::apd_up_xy, 20, 80, 1.2},
        {"peak 150, levels 120.0 and 29.999999999999993", Measure::time_up, 20, 80,
         4.066666666666666},
        {"peak 150", Measure::time_down, 20, 80, 0.6923076923076925},
        // Level 110.00000000000001, above the window's peak: no rise, and the
        // only fall is the one from 150, past the window.
        {"negative percentage", Measure::apd, -10, 0, 6.307692307692308},
    });
}

// The trough is taken over the whole trace: the -100 lies past every window.
TEST(Durations, TroughIsTakenPastTheWindow) {
    check({0, 0, 50, 100, 80, 60, 40, 20, 10, 0, -100}, axis(11), {
        {"level 0.0, crossings 1.0 and 9.0", Measure::apd, 50, 0, 8.0},
        {"level of 80 below every sample before the peak", Measure::apd_up_xy, 20, 80, 0.0},
        {"", Measure::time_up, 20, 80, 2.2},
        {"", Measure::time_down, 20, 80, 4.6},
    });
}

TEST(Durations, PeakOnTheSampleNearestTHalfIsOutsideTheWindow) {
    // T_half 3.0: window samples 0..2, peak 50; 25 is crossed upwards at 1.5
    // but never downwards.
    check({0, 0, 50, 100, 80, 60, 40}, axis(7), {{"", Measure::apd, 50, 0, kInf}});
}

TEST(Durations, EquallyNearSamplesTakeTheEarliest) {
    // T_half 5.0 lies midway between 4 and 6: the window is samples 0 and 1,
    // so the peak is 10 (with sample 2 inside it would be 100).
    check({0, 10, 100, 0, 0, 0}, {0, 2, 4, 6, 8, 10}, {{"", Measure::apd, 50, 0, 4.9}});
}

TEST(Durations, EqualMaximaTakeTheFirst) {
    // Peak at sample 1, not 3: the fall of 5 is found at sample 2.
    check({0, 10, 5, 10, 0, 0, 0, 0, 0, 0, 0}, axis(11), {{"", Measure::apd, 50, 0, 1.5}});
}

// On 100..110 the window holds sample 0 alone: every level is 0.0.
TEST(Durations, TimeAxisFarFromZero) {
    check(kWorked, axis(11, 100.0), {
        {"no rise, so t_start is 0.0; the fall ends at 109", Measure::apd, 50, 0, 109.0},
        {"", Measure::apd_up_xy, 20, 80, 0.0},
        {"t[0] - 0.0", Measure::time_up, 20, 80, 100.0},
        {"", Measure::time_down, 20, 80, 0.0},
    });
}

TEST(Durations, FallsThroughTheHighLevelOnly) {
    const Trace V = {0, 0, 50, 100, 80, 60, 40, 30, 30, 30, 30};
    check(V, axis(11), {
        {"t_end_up 2.6 minus t_start_down 4.0", Measure::time_down, 20, 80, -1.4},
        {"never falls to 20", Measure::apd, 80, 0, kInf},
    });
}

TEST(Durations, FlatAndSingleSampleTraces) {
    const std::vector<Case> cases = {
        {"", Measure::apd, 50, 0, kInf},
        {"", Measure::apd_up_xy, 20, 80, 0.0},
        {"t[0]", Measure::time_up, 20, 80, 0.5},
        {"", Measure::time_down, 20, 80, 0.0},
    };
    check({3, 3, 3, 3}, {0.5, 1.5, 2.5, 3.5}, cases);
    check({3}, {0.5}, cases);
}

TEST(Durations, NaNSamples) {
    Trace V = kWorked;
    V[1] = kNaN;
    // The pairs around sample 1 are no crossings: 50 is still crossed at 2.0,
    // the low level of 90 no longer is, so t_start falls back to 0.0.
    check(V, axis(11), {
        {"inner NaN", Measure::apd, 50, 0, 3.5},
        {"inner NaN hides the rise", Measure::apd, 90, 0, 8.0},
    });
    V = kWorked;
    V[0] = kNaN;  // peak and trough NaN: every level NaN
    check(V, axis(11, 1.0), {
        {"NaN first", Measure::apd, 50, 0, kInf},
        {"NaN first", Measure::apd_up_xy, 20, 80, 0.0},
        {"NaN first: t[max_idx]", Measure::time_up, 20, 80, 1.0},
        {"NaN first", Measure::time_down, 20, 80, 0.0},
    });
}

// T_max is 3.0: four fifths of it is 2.4 (times 0.8 would be
// 2.4000000000000004).  Samples 2 and 3 are equally near 2.4, so the window
// is samples 0 and 1; nearer 2.4000000000000004 it would take in the 100.
TEST(Durations, FourFifthsIsTimesFourThenDividedByFive) {
    const Trace t = {0.0, 1.0, 2.4 - 0.5, 2.4 + 0.5, 3.0};
    const Trace V = {0, 10, 100, 0, 0};
    check(V, t, {
        {"peak 10", Measure::time_up, 20, 80, 0.6000000000000001},
        {"peak 10", Measure::time_down, 20, 80, 0.06000000000000005},
    });
}

// After every call that builds a peak window the scratch array holds
// |t[i] - T_half| for i < length and nothing is written past it; what it held
// before does not matter.
TEST(Durations, ScratchArrayHoldsDistancesFromTHalf) {
    struct Axis {
        Trace t;
        double half, four_fifths;
    };
    const Axis axes[] = {
        {{1.0, 2.0, 5.0, 4.0}, 2.5, 4.0},  // T_max is the largest, not the last
        {{0.0, 1.0, 2.4 - 0.5, 2.4 + 0.5, 3.0}, 1.5, 2.4},
    };
    for (const Axis &a : axes) {
        const int length = static_cast<int>(a.t.size());
        Trace V(a.t.size(), 0.0);
        V[1] = 10.0;
        V[2] = 100.0;
        for (const Measure m : {Measure::apd, Measure::apd_up_xy, Measure::time_up,
                                Measure::time_down}) {
            const double T_half =
                m == Measure::apd || m == Measure::apd_up_xy ? a.half : a.four_fifths;
            SCOPED_TRACE(std::string(name_of(m)) + ", T_half " + std::to_string(T_half));
            double results[2];
            for (int fill = 0; fill < 2; ++fill) {
                std::vector<double> buf(a.t.size() + 1, fill == 0 ? kNaN : 1e300);
                double *b = buf.data();
                switch (m) {
                case Measure::apd: results[fill] = apd(V.data(), a.t.data(), 30, length, b); break;
                case Measure::apd_up_xy:
                    results[fill] = apd_up_xy(V.data(), a.t.data(), 20, 80, length, b);
                    break;
                case Measure::time_up:
                    results[fill] = time_up(V.data(), a.t.data(), length, 20, 80, b);
                    break;
                case Measure::time_down:
                    results[fill] = time_down(V.data(), a.t.data(), length, 20, 80, b);
                    break;
                }
                std::vector<double> expected(buf.size(), buf.back());
                for (int i = 0; i < length; ++i) expected[i] = std::fabs(a.t[i] - T_half);
                EXPECT_TRUE(bit_exact::identical_bits(expected.data(), buf.data(),
                                                      static_cast<int>(buf.size())));
            }
            EXPECT_EQ(Bits{results[0]}, Bits{results[1]});
        }
    }
}

// The guard answers before anything is read or written: the trace and axis
// may be null and the scratch array keeps its contents.  The comparison is
// signed: 1 > -1.
TEST(Durations, ApdUpXyGuard) {
    struct Case {
        int x, y;
        double expected;
    };
    for (const Case &c : {Case{60, 40, -kInf}, Case{50, 50, 0.0}, Case{1, -1, -kInf},
                          Case{-7, -7, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        double buf[3] = {1.25, kNaN, -0.0};
        const double before[3] = {1.25, kNaN, -0.0};
        EXPECT_EQ(Bits{c.expected}, Bits{apd_up_xy(nullptr, nullptr, c.x, c.y, 3, buf)});
        EXPECT_TRUE(bit_exact::identical_bits(before, buf, 3));
    }
}

// The amplitude level (1 - 41/100) * (55.829 + 78.155) - 78.155 is
// 0x1.ca86d71f36300p-1 unfused and 0x1.ca86d71f362e8p-1 with a fused
// multiply-add.  The level of 41 is crossed by the pair 0 -> 1 on 0 -> 1 s,
// where the interpolation returns the level itself; the level of -10 lies
// above the peak, so apd_up_xy returns 0.0 minus that crossing time.
TEST(Durations, AmplitudeLevelIsNotFused) {
    const double unfused = 0x1.ca86d71f36300p-1;
    ASSERT_NE(Bits{unfused}, Bits{std::fma(1.0 - 41 / 100.0, 55.829 - -78.155, -78.155)});
    const Trace V = {0.0, 1.0, 55.829, -78.155, -78.155, -78.155, -78.155,
                     -78.155, -78.155, -78.155, -78.155};
    check(V, axis(11), {{"canary", Measure::apd_up_xy, -10, 41, -unfused}});
}

}  // namespace
