// The cost vector: get_num_cost_terms, cost_terms_trace, full_cost_terms,
// fill_cost_array_with_inf.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "trace_fixtures.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using Trace = std::vector<double>;
using Terms = std::array<double, 30>;

// The layout written out slot by slot from the exported measures.
Terms measures_in_slot_order(const Trace &V, const Trace &t) {
    const int n = static_cast<int>(V.size());
    const double *v = V.data(), *tt = t.data();
    std::vector<double> scratch(V.size());
    double *b = scratch.data();
    Terms r;
    r[0] = array_max_double(v, n);
    r[1] = array_min_double(v, n);
    r[2] = argmax(v, n);
    r[3] = dv_dt_max(v, tt, n);
    for (int k = 0; k <= 16; ++k) r[4 + k] = apd(v, tt, 10 + 5 * k, n, b);
    r[21] = apd_up_xy(v, tt, 20, 40, n, b);
    r[22] = apd_up_xy(v, tt, 20, 60, n, b);
    r[23] = apd_up_xy(v, tt, 20, 80, n, b);
    r[24] = apd_up_xy(v, tt, 40, 60, n, b);
    r[25] = apd_up_xy(v, tt, 40, 80, n, b);
    r[26] = apd_up_xy(v, tt, 60, 80, n, b);
    r[27] = compute_integral(v, tt, n, 30);
    r[28] = time_up(v, tt, n, 20, 80, b);
    r[29] = time_down(v, tt, n, 20, 80, b);
    return r;
}

Terms terms_of(const Trace &V, const Trace &t) {
    Terms r;
    cost_terms_trace(r.data(), V.data(), t.data(), static_cast<int>(V.size()));
    return r;
}

struct Named {
    std::string name;
    Trace V, t;
};

Trace axis(int length, double t0 = 0.0) { return trace_fixtures::time_axis(length, 1.0, t0); }

std::vector<Named> traces() {
    using namespace trace_fixtures;
    const Trace worked = {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0};
    Trace nan_first = worked, nan_inner = worked;
    nan_first[0] = kNaN;
    nan_inner[4] = kNaN;
    const Trace ms = time_axis(500, 1.0), fine = time_axis(1600, 0.25),
                far = time_axis(800, 0.5, 1.0e4);
    Trace equal_steps = ms, backward = ms;
    for (size_t i = 200; i < equal_steps.size(); ++i) equal_steps[i] -= 1.0;  // t[199] == t[200]
    backward[300] = backward[298];
    return {
        {"action potential, 1 ms steps", action_potential(ms, 3), ms},
        {"calcium transient, 1 ms steps", calcium_transient(ms, 3), ms},
        {"action potential, 0.25 ms steps", action_potential(fine, 1), fine},
        {"calcium transient, axis far from zero", calcium_transient(far, 2), far},
        {"action potential, axis far from zero", action_potential(far, 2), far},
        {"action potential, two samples at one time", action_potential(equal_steps), equal_steps},
        {"action potential, a backward time step", action_potential(backward), backward},
        {"worked trace", worked, axis(11)},
        {"worked trace far from zero", worked, axis(11, 100.0)},
        {"window fractions see different peaks", {0, 0, 50, 100, 80, 60, 150, 20, 10, 0, 0},
         axis(11)},
        {"NaN first sample", nan_first, axis(11)},
        {"NaN inner sample", nan_inner, axis(11)},
        {"flat", Trace(9, -85.0), axis(9)},
        {"one sample", {3.0}, {0.5}},
        {"two samples", {1.0, 4.0}, {0.0, 0.5}},
    };
}

TEST(CostVector, NumberOfTermsIsSixty) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(60, get_num_cost_terms());
}

TEST(CostVector, SlotsHoldTheMeasuresInLayoutOrder) {
    for (const Named &c : traces()) {
        const Terms expected = measures_in_slot_order(c.V, c.t);
        const Terms actual = terms_of(c.V, c.t);
        EXPECT_TRUE(bit_exact::identical_bits(expected.data(), actual.data(), 30)) << c.name;
    }
}

// On an action potential the six upstroke durations all differ and the
// area at 30 % differs from those at 20 % and 80 %, so the comparison above
// pins the pair order of slots 21..26 and the percentage of slot 27.
TEST(CostVector, LayoutIsDistinguishableOnAnActionPotential) {
    const Trace t = trace_fixtures::time_axis(500, 1.0);
    const Trace V = trace_fixtures::action_potential(t);
    const Terms r = terms_of(V, t);
    for (int i = 21; i <= 26; ++i)
        for (int j = i + 1; j <= 26; ++j) EXPECT_NE(r[i], r[j]) << "slots " << i << ", " << j;
    EXPECT_NE(r[27], compute_integral(V.data(), t.data(), 500, 20));
    EXPECT_NE(r[27], compute_integral(V.data(), t.data(), 500, 80));
    for (int i = 4; i < 20; ++i) EXPECT_LT(r[i], r[i + 1]) << "apd grows with the percentage";
}

TEST(CostVector, PeakIndexIsTheFirstMaximum) {
    Trace V(20, 1.0);
    V[7] = V[12] = 5.0;
    EXPECT_EQ(Bits{7.0}, Bits{terms_of(V, axis(20))[2]});
}

// Measures that cannot be formed leave their own value; every slot is written.
TEST(CostVector, UnformableMeasuresKeepTheirValues) {
    auto expected_for = [](double peak, double trough, double slope, double t0) {
        Terms r;
        r[0] = peak;
        r[1] = trough;
        r[2] = 0.0;
        r[3] = slope;
        for (int i = 4; i <= 20; ++i) r[i] = kInf;  // apd: no fall
        for (int i = 21; i <= 26; ++i) r[i] = 0.0;  // apd_up_xy: no rise
        r[27] = kInf;                               // area: no span
        r[28] = t0;                                 // time_up: t[max_idx]
        r[29] = 0.0;                                // time_down: no fall
        return r;
    };
    struct Case {
        std::string name;
        Trace V, t;
        Terms expected;
    };
    const Case cases[] = {
        {"flat", {3, 3, 3, 3}, {0.5, 1.5, 2.5, 3.5}, expected_for(3.0, 3.0, +0.0, 0.5)},
        {"one sample", {3}, {0.5}, expected_for(3.0, 3.0, +0.0, 0.5)},
        {"NaN first sample", {kNaN, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0}, axis(11, 1.0),
         expected_for(kNaN, kNaN, 50.0, 1.0)},
    };
    for (const Case &c : cases) {
        const Terms actual = terms_of(c.V, c.t);
        EXPECT_TRUE(bit_exact::same_bits(c.expected.data(), actual.data(), 30)) << c.name;
    }
}

// Nothing is read from R and nothing is written past the slots.
TEST(CostVector, WritesExactlyItsSlots) {
    const Trace t = trace_fixtures::time_axis(300, 1.0);
    const Trace V = trace_fixtures::action_potential(t);
    const Trace Ca = trace_fixtures::calcium_transient(t);
    const double sentinel = -1234.5;
    std::vector<double> a(61, kNaN), b(61, 0.0);
    a[30] = b[30] = sentinel;
    cost_terms_trace(a.data(), V.data(), t.data(), 300);
    cost_terms_trace(b.data(), V.data(), t.data(), 300);
    EXPECT_TRUE(bit_exact::identical_bits(a.data(), b.data(), 30));
    EXPECT_EQ(Bits{sentinel}, Bits{a[30]});

    std::fill(a.begin(), a.end(), kNaN);
    std::fill(b.begin(), b.end(), 0.0);
    a[60] = b[60] = sentinel;
    full_cost_terms(a.data(), V.data(), Ca.data(), t.data(), 300);
    full_cost_terms(b.data(), V.data(), Ca.data(), t.data(), 300);
    EXPECT_TRUE(bit_exact::identical_bits(a.data(), b.data(), 60));
    EXPECT_EQ(Bits{sentinel}, Bits{a[60]});

    fill_cost_array_with_inf(a.data());
    EXPECT_EQ(Bits{sentinel}, Bits{a[60]});
}

TEST(FullCostTerms, VoltageThenCalcium) {
    const Trace t = trace_fixtures::time_axis(400, 1.0);
    const Trace V = trace_fixtures::action_potential(t, 5);
    const Trace Ca = trace_fixtures::calcium_transient(t, 5);
    std::array<double, 60> r;
    full_cost_terms(r.data(), V.data(), Ca.data(), t.data(), 400);
    const Terms rv = terms_of(V, t), rca = terms_of(Ca, t);
    EXPECT_TRUE(bit_exact::identical_bits(rv.data(), r.data(), 30));
    EXPECT_TRUE(bit_exact::identical_bits(rca.data(), r.data() + 30, 30));
    EXPECT_EQ(Bits{r[2]}, Bits{static_cast<double>(argmax(V.data(), 400))});
    EXPECT_EQ(Bits{r[32]}, Bits{static_cast<double>(argmax(Ca.data(), 400))});
}

TEST(FullCostTerms, SameTraceTwiceGivesEqualHalves) {
    for (const Named &c : traces()) {
        std::array<double, 60> r;
        full_cost_terms(r.data(), c.V.data(), c.V.data(), c.t.data(), static_cast<int>(c.V.size()));
        EXPECT_TRUE(bit_exact::identical_bits(r.data(), r.data() + 30, 30)) << c.name;
    }
}

TEST(FillCostArrayWithInf, OverwritesEverySlot) {
    std::array<double, 60> r;
    r.fill(kNaN);
    r[0] = -kInf;
    r[59] = -0.0;
    fill_cost_array_with_inf(r.data());
    for (int i = 0; i < 60; ++i) EXPECT_EQ(Bits{kInf}, Bits{r[i]}) << "slot " << i;
}

}  // namespace
