// The cost vector: get_num_cost_terms, cost_terms_trace, full_cost_terms,
// fill_cost_array_with_inf.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "term_layout.h"
#include "trace_fixtures.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using Trace = std::vector<double>;
using Terms = std::array<double, COST_TERMS_TERMS_PER_TRACE>;
using cost_terms_layout::kTraceTerms;
using cost_terms_layout::Measure;

// The layout written out term by term from the exported measures, in slot
// order: the one test that pins the layout on purpose (a new term is added
// here too).
std::vector<double> measures_in_slot_order(const Trace &V, const Trace &t) {
    const int n = static_cast<int>(V.size());
    const double *v = V.data(), *tt = t.data();
    // One scratch array serves all the measures in turn, so each receives whatever the previous
    // one left in it. It needs one double per sample.
    std::vector<double> scratch(V.size());
    double *b = scratch.data();
    std::vector<double> r;
    r.push_back(array_max_double(v, n));
    r.push_back(array_min_double(v, n));
    r.push_back(argmax(v, n));
    r.push_back(dv_dt_max(v, tt, n));
    // Gives 17 values, for 10, 15, and so on to 90. After the four terms above they fill slots 4
    // to 20.
    for (int factor = 10; factor <= 90; factor += 5) r.push_back(apd(v, tt, factor, n, b));
    // The six rising pairs from 20, 40, 60 and 80 take slots 21 to 26, ordered by lower and then
    // upper percentage.
    r.push_back(apd_up_xy(v, tt, 20, 40, n, b));
    r.push_back(apd_up_xy(v, tt, 20, 60, n, b));
    r.push_back(apd_up_xy(v, tt, 20, 80, n, b));
    r.push_back(apd_up_xy(v, tt, 40, 60, n, b));
    r.push_back(apd_up_xy(v, tt, 40, 80, n, b));
    r.push_back(apd_up_xy(v, tt, 60, 80, n, b));
    // Here the length comes before the percentages, while the apd calls take it after them. All
    // are plain integers, so a swapped pair would still compile.
    r.push_back(compute_integral(v, tt, n, 30));
    r.push_back(time_up(v, tt, n, 20, 80, b));
    r.push_back(time_down(v, tt, n, 20, 80, b));
    return r;
}

// The slots of one measure, in table order.
std::vector<int> slots_of(Measure m) {
    // Collects slots by scanning the layout table, so tests that use this follow the table when
    // slots move.
    std::vector<int> slots;
    for (int i = 0; i < COST_TERMS_TERMS_PER_TRACE; ++i)
        if (kTraceTerms[i].measure == m) slots.push_back(i);
    return slots;
}

Terms terms_of(const Trace &V, const Trace &t) {
    // Left uninitialised, so callers rely on cost_terms_trace writing every slot. V and t must
    // have the same length, because only V's size is passed.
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
    // Small enough to follow by hand: the peak of 100 is at index 3, with two steps of 50 leading
    // up to it.
    const Trace worked = {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0};
    Trace nan_first = worked, nan_inner = worked;
    nan_first[0] = kNaN;
    nan_inner[4] = kNaN;
    const Trace ms = time_axis(500, 1.0), fine = time_axis(1600, 0.25),
                far = time_axis(800, 0.5, 1.0e4);
    Trace equal_steps = ms, backward = ms;
    // Every sample from 200 on moves back by 1 ms, so the repeated time is the only irregular step
    // and later steps remain 1 ms.
    for (size_t i = 200; i < equal_steps.size(); ++i) equal_steps[i] -= 1.0;  // t[199] == t[200]
    // The times run 298, 299, 298, 301: one step of -1 ms followed by one of 3 ms.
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

TEST(CostVector, NumberOfTermsIsTwiceThoseOfATrace) {
    const Trace V = {0, 1, 0};
    const size_t per_trace = measures_in_slot_order(V, axis(3)).size();
    ASSERT_EQ(per_trace, size_t{COST_TERMS_TERMS_PER_TRACE})
        << "the layout's terms, term by term, against the header's count";
    // Asked three times, to see that the answer does not change from call to call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<int>(2 * per_trace), get_num_cost_terms());
}

TEST(CostVector, SlotsHoldTheMeasuresInLayoutOrder) {
    for (const Named &c : traces()) {
        const std::vector<double> expected = measures_in_slot_order(c.V, c.t);
        // Must be an assertion that stops the test, since the comparison below reads a full
        // trace's worth of slots from expected.
        ASSERT_EQ(expected.size(), size_t{COST_TERMS_TERMS_PER_TRACE});
        const Terms actual = terms_of(c.V, c.t);
        EXPECT_TRUE(bit_exact::identical_bits(expected.data(), actual.data(),
                                              COST_TERMS_TERMS_PER_TRACE))
            << c.name;
    }
}

// On an action potential the upstroke durations all differ and the area at
// 30 % differs from those at 20 % and 80 %, so the comparison above pins the
// pair order of the upstroke slots and the percentage of the area's.
TEST(CostVector, LayoutIsDistinguishableOnAnActionPotential) {
    const Trace t = trace_fixtures::time_axis(500, 1.0);
    const Trace V = trace_fixtures::action_potential(t);
    const Terms r = terms_of(V, t);
    const std::vector<int> up = slots_of(Measure::upstroke), apds = slots_of(Measure::apd);
    // Compares each pair of upstroke slots once. If two were equal, swapping them in the layout
    // would go unnoticed by the slot-order test.
    for (size_t i = 0; i < up.size(); ++i)
        for (size_t j = i + 1; j < up.size(); ++j)
            EXPECT_NE(r[up[i]], r[up[j]]) << "slots " << up[i] << ", " << up[j];
    const double area = r[COST_TERMS_SLOT_AREA_30];
    EXPECT_NE(area, compute_integral(V.data(), t.data(), 500, 20));
    EXPECT_NE(area, compute_integral(V.data(), t.data(), 500, 80));
    // Writing the bound as i + 1 keeps it valid for an empty list, where size() - 1 would wrap
    // around. Strict growth also means no two of these slots can be swapped unseen.
    for (size_t i = 0; i + 1 < apds.size(); ++i)
        EXPECT_LT(r[apds[i]], r[apds[i + 1]]) << "apd grows with the percentage";
}

TEST(CostVector, PeakIndexIsTheFirstMaximum) {
    Trace V(20, 1.0);
    // The maximum occurs at 7 and again at 12; a search that accepted equal values would return
    // 12.
    V[7] = V[12] = 5.0;
    EXPECT_EQ(Bits{7.0}, Bits{terms_of(V, axis(20))[COST_TERMS_SLOT_PEAK_INDEX]});
}

// Measures that cannot be formed leave their own value; every slot is written.
TEST(CostVector, UnformableMeasuresKeepTheirValues) {
    // Builds the expected vector by measure, not by slot number, so another percentage of an
    // existing measure needs no change here. The parameters are the values that differ between the
    // cases; the rest are the same for all three.
    auto expected_for = [](double peak, double trough, double slope, double t0) {
        auto value = [&](Measure m) {
            switch (m) {
                case Measure::peak: return peak;
                case Measure::trough: return trough;
                case Measure::peak_index: return 0.0;
                case Measure::slope: return slope;
                case Measure::apd: return kInf;     // no fall
                case Measure::upstroke: return 0.0; // no rise
                case Measure::area: return kInf;    // no span
                case Measure::rise: return t0;      // t[max_idx]
                case Measure::decay: return 0.0;    // no fall
            }
            // Reached only for a measure the switch does not list. Unless the library also gives
            // NaN there, the comparison then fails and shows that a case is needed.
            return kNaN;
        };
        Terms r;
        for (int i = 0; i < COST_TERMS_TERMS_PER_TRACE; ++i) r[i] = value(kTraceTerms[i].measure);
        return r;
    };
    struct Case {
        std::string name;
        Trace V, t;
        Terms expected;
    };
    // With a NaN first sample the peak and trough are NaN and the peak index stays 0, so the rise
    // slot holds t[0], which is 1.0 on this axis. The slope is still 50, from the steps 0 to 50
    // and 50 to 100 over 1 ms each. The other two cases require a slope of +0.0, as -0.0 has
    // different bits.
    const Case cases[] = {
        {"flat", {3, 3, 3, 3}, {0.5, 1.5, 2.5, 3.5}, expected_for(3.0, 3.0, +0.0, 0.5)},
        {"one sample", {3}, {0.5}, expected_for(3.0, 3.0, +0.0, 0.5)},
        {"NaN first sample", {kNaN, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0}, axis(11, 1.0),
         expected_for(kNaN, kNaN, 50.0, 1.0)},
    };
    for (const Case &c : cases) {
        const Terms actual = terms_of(c.V, c.t);
        // Uses the comparison in which any NaN matches any other, because these expected values
        // are written by hand and the sign and payload of a NaN are not fixed.
        EXPECT_TRUE(bit_exact::same_bits(c.expected.data(), actual.data(),
                                         COST_TERMS_TERMS_PER_TRACE))
            << c.name;
    }
}

// Nothing is read from R and nothing is written past the slots.
TEST(CostVector, WritesExactlyItsSlots) {
    const Trace t = trace_fixtures::time_axis(300, 1.0);
    const Trace V = trace_fixtures::action_potential(t);
    const Trace Ca = trace_fixtures::calcium_transient(t);
    const double sentinel = -1234.5;
    constexpr int trace = COST_TERMS_TERMS_PER_TRACE, set = COST_TERMS_TERMS_PER_SET;
    // The two outputs start with different contents, NaN and 0, so a slot left unwritten or
    // computed from its old value would differ between them. The extra element holds the sentinel.
    std::vector<double> a(set + 1, kNaN), b(set + 1, 0.0);
    a[trace] = b[trace] = sentinel;
    cost_terms_trace(a.data(), V.data(), t.data(), 300);
    cost_terms_trace(b.data(), V.data(), t.data(), 300);
    EXPECT_TRUE(bit_exact::identical_bits(a.data(), b.data(), trace));
    EXPECT_EQ(Bits{sentinel}, Bits{a[trace]});

    // The calls above left equal values in the first half of both arrays, which would hide an
    // unwritten slot. Refilling makes them differ again and also clears the sentinel that now lies
    // inside the range.
    std::fill(a.begin(), a.end(), kNaN);
    std::fill(b.begin(), b.end(), 0.0);
    a[set] = b[set] = sentinel;
    full_cost_terms(a.data(), V.data(), Ca.data(), t.data(), 300);
    full_cost_terms(b.data(), V.data(), Ca.data(), t.data(), 300);
    EXPECT_TRUE(bit_exact::identical_bits(a.data(), b.data(), set));
    EXPECT_EQ(Bits{sentinel}, Bits{a[set]});

    // The sentinel just past the last slot is still in place from the previous check, so it serves
    // this call too.
    fill_cost_array_with_inf(a.data());
    EXPECT_EQ(Bits{sentinel}, Bits{a[set]});
}

TEST(FullCostTerms, VoltageThenCalcium) {
    const Trace t = trace_fixtures::time_axis(400, 1.0);
    const Trace V = trace_fixtures::action_potential(t, 5);
    const Trace Ca = trace_fixtures::calcium_transient(t, 5);
    constexpr int trace = COST_TERMS_TERMS_PER_TRACE;
    std::array<double, COST_TERMS_TERMS_PER_SET> r;
    full_cost_terms(r.data(), V.data(), Ca.data(), t.data(), 400);
    // Each half is compared with a separate single-trace call: V's terms come first, and Ca's
    // start at offset trace.
    const Terms rv = terms_of(V, t), rca = terms_of(Ca, t);
    EXPECT_TRUE(bit_exact::identical_bits(rv.data(), r.data(), trace));
    EXPECT_TRUE(bit_exact::identical_bits(rca.data(), r.data() + trace, trace));
    // Each peak index counts from the start of its own trace, so Ca's is not shifted by the length
    // of V.
    EXPECT_EQ(Bits{r[COST_TERMS_SLOT_PEAK_INDEX]},
              Bits{static_cast<double>(argmax(V.data(), 400))});
    EXPECT_EQ(Bits{r[trace + COST_TERMS_SLOT_PEAK_INDEX]},
              Bits{static_cast<double>(argmax(Ca.data(), 400))});
}

TEST(FullCostTerms, SameTraceTwiceGivesEqualHalves) {
    for (const Named &c : traces()) {
        std::array<double, COST_TERMS_TERMS_PER_SET> r;
        // Passing one trace as both arguments shows that nothing carries over from the first half
        // into the second, including on the NaN and irregular-axis traces.
        full_cost_terms(r.data(), c.V.data(), c.V.data(), c.t.data(), static_cast<int>(c.V.size()));
        EXPECT_TRUE(bit_exact::identical_bits(r.data(), r.data() + COST_TERMS_TERMS_PER_TRACE,
                                              COST_TERMS_TERMS_PER_TRACE))
            << c.name;
    }
}

TEST(FillCostArrayWithInf, OverwritesEverySlot) {
    std::array<double, COST_TERMS_TERMS_PER_SET> r;
    // No starting value equals +inf, so a skipped slot shows. The first and last slots get values
    // of their own, and -inf differs from the expected result only in its sign.
    r.fill(kNaN);
    r.front() = -kInf;
    r.back() = -0.0;
    fill_cost_array_with_inf(r.data());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(Bits{kInf}, Bits{r[i]}) << "slot " << i;
}

}  // namespace
