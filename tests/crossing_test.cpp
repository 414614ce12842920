// Threshold crossing search: get_t_start, get_t_end, get_dt_start, get_dt_end.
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

constexpr double kNone = -1.0;  // the default handed to the time variants

struct Found {
    int dt_start;
    double t_start;
    int dt_end;
    double t_end;
};

Found search(int max_idx, const std::vector<double> &V, const std::vector<double> &T,
             double th) {
    const int length = static_cast<int>(V.size());
    return {get_dt_start(max_idx, V.data(), T.data(), th, length, kInf),
            get_t_start(max_idx, V.data(), T.data(), th, length, kNone),
            get_dt_end(max_idx, V.data(), T.data(), th, length, kInf),
            get_t_end(max_idx, V.data(), T.data(), th, length, kNone)};
}

void expect_start(const Found &expected, const Found &actual) {
    EXPECT_EQ(expected.dt_start, actual.dt_start);
    EXPECT_EQ(Bits{expected.t_start}, Bits{actual.t_start});
}

void expect_end(const Found &expected, const Found &actual) {
    EXPECT_EQ(expected.dt_end, actual.dt_end);
    EXPECT_EQ(Bits{expected.t_end}, Bits{actual.t_end});
}

const std::vector<double> kT = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
const std::vector<double> kV = {0.0, 0.0, 3.0, 1.0, 0.0, 0.0};

struct Row {
    double th;
    Found found;
};

// Peak at sample 2.  The interpolation is the reciprocal slope times
// (th - intercept); the familiar t_u + (th - v_u) * dt / dv would give
// 0.1, 0.11666666666666667, 0.35 and 0.16666666666666669 in rows 1, 2, 2, 4.
const Row kWorkedRows[] = {
    {0.0, {2, 0.10000000000000002, 3, 0.4}},
    {0.5, {2, 0.11666666666666668, 3, 0.35000000000000003}},
    {1.0, {2, 0.13333333333333333, 2, 0.3}},
    {2.0, {2, 0.16666666666666666, 2, 0.25}},
    {3.0, {0, kNone, 0, kNone}},  // the level of the peak is not crossed
};

TEST(Crossing, WorkedTable) {
    for (const Row &r : kWorkedRows) {
        SCOPED_TRACE("th " + std::to_string(r.th));
        const Found f = search(2, kV, kT, r.th);
        expect_start(r.found, f);
        expect_end(r.found, f);
    }
}

// A peak index at or before sample 1 leaves the start search nothing and
// starts the end search at the pair (0, 1); one at or past the last sample
// lets the start search cover the trace and leaves the end search nothing.
TEST(Crossing, OutOfRangePeakIndex) {
    const Found none = {0, kNone, 0, kNone};
    for (const Row &r : kWorkedRows) {
        for (const int max_idx : {INT_MIN, -5, 0, 1}) {
            SCOPED_TRACE("th " + std::to_string(r.th) + ", max_idx " + std::to_string(max_idx));
            const Found f = search(max_idx, kV, kT, r.th);
            expect_start(none, f);
            expect_end(r.found, f);
        }
        for (const int max_idx : {5, 6, 100, INT_MAX}) {
            SCOPED_TRACE("th " + std::to_string(r.th) + ", max_idx " + std::to_string(max_idx));
            const Found f = search(max_idx, kV, kT, r.th);
            expect_start(r.found, f);
            expect_end(none, f);
        }
    }
}

// On an axis far from zero the intercept form cancels heavily; the result is
// still that exact sequence (the familiar form gives 1000.1666666666667 for
// the start crossing of 2.0).
TEST(Crossing, TimeAxisFarFromZero) {
    std::vector<double> T(6);
    for (int i = 0; i < 6; ++i) T[i] = 1000.0 + i * 0.1;
    const Row rows[] = {
        {0.5, {2, 0x1.f40eeeeeeeeefp+9, 3, 0x1.f42ccccccccccp+9}},
        {1.0, {2, 0x1.f411111111111p+9, 2, 0x1.f426666666666p+9}},
        {2.0, {2, 0x1.f415555555555p+9, 2, 0x1.f420000000000p+9}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("th " + std::to_string(r.th));
        const Found f = search(2, kV, T, r.th);
        expect_start(r.found, f);
        expect_end(r.found, f);
    }
}

TEST(Crossing, Scenarios) {
    struct Case {
        std::string name;
        std::vector<double> V, T;
        int max_idx;
        double th;
        Found found;
    };
    const std::vector<double> T5 = {0, 1, 2, 3, 4};
    const Case cases[] = {
        {"start search takes the first rise, not the last before the peak",
         {0, 2, 0, 3, 5}, T5, 4, 1.0, {1, 0.5, 0, kNone}},
        {"above from sample 0 to the peak: no upward crossing",
         {5, 6, 7, 3, 0}, T5, 2, 1.0, {0, kNone, 3, 3.6666666666666665}},
        {"above from the peak to the last sample: no downward crossing",
         {0, 5, 6, 4}, {0, 1, 2, 3}, 2, 1.0, {1, 0.2, 0, kNone}},
        {"end search takes the first fall from the peak on",
         {0, 5, 0, 5, 0}, T5, 1, 1.0, {1, 0.2, 1, 1.8}},
        {"a sample equal to the level counts as below it",
         {1, 1, 3, 1}, {0, 1, 2, 3}, 2, 1.0, {2, 1.0, 2, 3.0}},
        {"equal times at the crossing pair give NaN, not the default",
         {0, 0, 2, 0}, {0, 1, 1, 1}, 2, 1.0, {2, kNaN, 2, kNaN}},
        {"pairs touching a NaN sample are passed over",
         {0, kNaN, 0, 2, 0}, T5, 3, 1.0, {3, 2.5, 3, 3.5}},
        {"a NaN after the peak hides the fall",
         {0, 2, kNaN, 0}, {0, 1, 2, 3}, 1, 1.0, {1, 0.5, 0, kNone}},
        {"a NaN level is never crossed", kV, kT, 2, kNaN, {0, kNone, 0, kNone}},
        // get_dt_end gives 0 here although it found the crossing; the time
        // variant tells the two apart.
        {"downward crossing at the pair (0, 1)",
         {2, 0, 0}, {0, 1, 2}, 0, 1.0, {0, kNone, 0, 0.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Found f = search(c.max_idx, c.V, c.T, c.th);
        expect_start(c.found, f);
        expect_end(c.found, f);
    }
}

// A length of 1 or less finds nothing and reads nothing, whatever the peak
// index: length - 1 must not wrap INT_MIN into a bound of INT_MAX.  The
// arrays hold one sample, so a sanitizer sees any read past it.
TEST(Crossing, NonPositiveOrUnitLengthFindsNothing) {
    const std::vector<double> V = {0.0}, T = {0.0};
    for (const int length : {1, 0, -1, INT_MIN}) {
        for (const int max_idx : {INT_MIN, -1, 0, 1, 2, 5, INT_MAX}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", max_idx " +
                         std::to_string(max_idx));
            EXPECT_EQ(0, get_dt_start(max_idx, V.data(), T.data(), -1.0, length, 0.0));
            EXPECT_EQ(Bits{7.5}, Bits{get_t_start(max_idx, V.data(), T.data(), -1.0, length, 7.5)});
            EXPECT_EQ(0, get_dt_end(max_idx, V.data(), T.data(), -1.0, length, 0.0));
            EXPECT_EQ(Bits{7.5}, Bits{get_t_end(max_idx, V.data(), T.data(), -1.0, length, 7.5)});
        }
    }
}

// Every read stays below `length` even when the peak index points past it:
// the arrays are exactly `length` long.
TEST(Crossing, ReadsStayWithinLength) {
    for (int length = 2; length <= 9; ++length) {
        std::vector<double> V(static_cast<size_t>(length), 5.0), T(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) T[i] = i;
        for (const int max_idx : {-3, 0, 1, length - 1, length, length + 7, INT_MAX}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", max_idx " +
                         std::to_string(max_idx));
            // A flat trace above the level: nothing to find, every pair examined.
            const Found f = search(max_idx, V, T, 1.0);
            expect_start({0, kNone, 0, kNone}, f);
            expect_end({0, kNone, 0, kNone}, f);
        }
    }
}

// The index variants read V only: neither T nor the sixth argument matters.
TEST(Crossing, IndexVariantsIgnoreTimeAxisAndDefault) {
    for (const Row &r : kWorkedRows) {
        SCOPED_TRACE("th " + std::to_string(r.th));
        for (const double sixth : {kInf, kNaN, -3.0}) {
            EXPECT_EQ(r.found.dt_start, get_dt_start(2, kV.data(), nullptr, r.th, 6, sixth));
            EXPECT_EQ(r.found.dt_end, get_dt_end(2, kV.data(), nullptr, r.th, 6, sixth));
        }
    }
}

}  // namespace
