// Array extrema, index reductions, integer clamps and sub_abs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using bit_exact::kPayloadNaN;
using bit_exact::Selected;

// One input with the answers of all four reductions. length is kept apart from x.size() because
// some rows ask for fewer elements than x has, or for a count of zero or less.
struct ReductionCase {
    std::string name;
    std::vector<double> x;  // exactly as long as the function may read
    int length;
    double max;
    int max_idx;
    double min;
    int min_idx;
};

// Built on the first call and shared by both reduction tests; the reference stays valid because
// the table is static.
const std::vector<ReductionCase> &reduction_cases() {
    // The NaN rows follow from strict comparisons, which are false when either side is NaN. In {5,
    // NaN, 7} the NaN never replaces 5 and 7 then does, giving index 2; a leading NaN is never
    // replaced at all.
    static const std::vector<ReductionCase> cases = {
        {"count 0 reads only x[0]", {4.0}, 0, 4.0, 0, 4.0, 0},
        {"count -1 reads only x[0]", {4.0}, -1, 4.0, 0, 4.0, 0},
        {"count INT_MIN reads only x[0]", {4.0}, INT_MIN, 4.0, 0, 4.0, 0},
        {"count 0 ignores a larger x[1]", {4.0, 9.0}, 0, 4.0, 0, 4.0, 0},
        {"first of equal maxima", {1.0, 3.0, 3.0, 2.0}, 4, 3.0, 1, 1.0, 0},
        {"first of equal minima", {2.0, 1.0, 1.0}, 3, 2.0, 0, 1.0, 1},
        {"-0.0 before +0.0", {-0.0, +0.0}, 2, -0.0, 0, -0.0, 0},
        {"+0.0 before -0.0", {+0.0, -0.0}, 2, +0.0, 0, +0.0, 0},
        {"NaN first sticks, payload and all", {kPayloadNaN, 5.0, 7.0}, 3, kPayloadNaN, 0,
         kPayloadNaN, 0},
        {"inner NaN skipped", {5.0, kNaN, 7.0}, 3, 7.0, 2, 5.0, 0},
        {"NaN last skipped", {5.0, 7.0, kNaN}, 3, 7.0, 1, 5.0, 0},
        {"count 2 of 3", {1.0, 9.0, 5.0}, 2, 9.0, 1, 1.0, 0},
        {"count 1 of 3", {1.0, 9.0, 5.0}, 1, 1.0, 0, 1.0, 0},
        {"infinities", {-kInf, kInf, -kInf, kInf}, 4, kInf, 1, -kInf, 0},
        // A lane-parallel max returns +0.0 here; the first of the tied zeros wins.
        {"signed-zero tie across lanes", {-5, -0.0, -7, -7, +0.0, -7, -7, -7}, 8, -0.0, 1, -7,
         2},
        {"signed-zero tie, minimum across lanes", {5, +0.0, 7, 7, -0.0, 7, 7, 7, 7}, 9, 7, 2,
         +0.0, 1},
        {"equal maxima far apart",
         {0, 1, 2, 3, 4, 5, 6, 9, 1, 1, 1, 1, 9, 2, 2, 2, 2, 2, 9, 0}, 20, 9, 7, 0, 0},
        {"extreme in the last of 17", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4}, 17, 4,
         16, 3, 0},
    };
    return cases;
}

TEST(Reductions, TableOfCases) {
    for (const ReductionCase &c : reduction_cases()) {
        SCOPED_TRACE(c.name);
        const double *x = c.x.data();
        EXPECT_EQ(Selected{c.max}, Selected{array_max_double(x, c.length)});
        EXPECT_EQ(c.max_idx, argmax(x, c.length));
        EXPECT_EQ(Selected{c.min}, Selected{array_min_double(x, c.length)});
        EXPECT_EQ(c.min_idx, argmin(x, c.length));
    }
}

// The value and index reductions make the same decisions, so the element at
// the index is the value, bit for bit, for every prefix.
TEST(Reductions, IndexAndValueAgreeOnEveryPrefix) {
    for (const ReductionCase &c : reduction_cases()) {
        // Runs over the real size of x and ignores c.length, so the rows with a short count are
        // also tested at full length. It starts at 1 because the non-positive counts are covered
        // by the table test.
        for (int n = 1; n <= static_cast<int>(c.x.size()); ++n) {
            SCOPED_TRACE(c.name + ", count " + std::to_string(n));
            const double *x = c.x.data();
            EXPECT_EQ(Selected{x[argmax(x, n)]}, Selected{array_max_double(x, n)});
            EXPECT_EQ(Selected{x[argmin(x, n)]}, Selected{array_min_double(x, n)});
        }
    }
}

TEST(IntClamps, SignedComparisonAndTies) {
    struct Case {
        int x1, x2, max, min;
    };
    const Case cases[] = {
        {1, -5, 1, -5},  // max_int(1, max_idx) with a negative peak index
        {5, 9, 9, 5},    // min_int(length - 1, max_idx) past the end
        {-1, 1, 1, -1},  // signed, not unsigned
        {INT_MIN, INT_MAX, INT_MAX, INT_MIN},
        {7, 7, 7, 7},
        {0, -0, 0, 0},
    };
    // Each pair is tried in both orders, so an answer that depends on the argument position is
    // caught.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x1) + ", " + std::to_string(c.x2));
        EXPECT_EQ(c.max, max_int(c.x1, c.x2));
        EXPECT_EQ(c.max, max_int(c.x2, c.x1));
        EXPECT_EQ(c.min, min_int(c.x1, c.x2));
        EXPECT_EQ(c.min, min_int(c.x2, c.x1));
    }
}

// s is one element longer than length, with a sentinel that must survive.
std::vector<double> run_sub_abs(const std::vector<double> &x, double y) {
    // The sentinel is negative, which no absolute difference can be, so a write to the extra
    // element cannot leave it looking untouched.
    std::vector<double> s(x.size() + 1, -123.25);
    sub_abs(s.data(), x.data(), y, static_cast<int>(x.size()));
    return s;
}

TEST(SubAbs, DistancesClearTheSignBit) {
    struct Case {
        std::string name;
        std::vector<double> x;
        double y;
        std::vector<double> expected;
    };
    // In the first row -0.0 - 0.0 is -0.0, and clearing its sign gives +0.0. In the last, 0.3 -
    // 0.2 rounds to 0.09999999999999998, so the expected value is the rounded difference and not
    // 0.1.
    const Case cases[] = {
        {"signed zero becomes +0.0", {-0.0, 2.0, -5.0}, 0.0, {+0.0, 2.0, 5.0}},
        {"y equal to an element", {3.5, -2.0, 1.0}, -2.0, {5.5, +0.0, 3.0}},
        {"-0.0 minus -0.0", {-0.0}, -0.0, {+0.0}},
        {"against a negative zero y", {-0.0, +0.0}, -0.0, {+0.0, +0.0}},
        {"infinities", {kInf, -kInf, 1.0}, 1.0, {kInf, kInf, 0.0}},
        {"rounded difference", {0.1, 0.3}, 0.2, {0.1, 0.09999999999999998}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> s = run_sub_abs(c.x, c.y);
        std::vector<double> expected = c.expected;
        // With the sentinel appended, one comparison over s.size() checks the results and the
        // element behind them.
        expected.push_back(-123.25);
        EXPECT_TRUE(bit_exact::same_bits(expected.data(), s.data(), static_cast<int>(s.size())));
    }
}

// Only NaN-ness is checked, since the sign and payload of a NaN produced by arithmetic are not
// fixed across platforms. The finite element still gives |1 - inf| = +inf.
TEST(SubAbs, NaNStaysNaN) {
    const std::vector<double> s = run_sub_abs({kNaN, kInf, 1.0}, kInf);
    EXPECT_TRUE(std::isnan(s[0]));
    EXPECT_TRUE(std::isnan(s[1]));  // inf - inf
    EXPECT_EQ(Bits{kInf}, Bits{s[2]});
}

// INT_MIN is included because a count turned unsigned, or decremented before the test, would
// become a huge positive one.
TEST(SubAbs, NonPositiveCountWritesNothing) {
    const double x[1] = {5.0};
    for (const int length : {0, -1, INT_MIN}) {
        double s[1] = {-123.25};
        sub_abs(s, x, 1.0, length);
        EXPECT_EQ(Bits{-123.25}, Bits{s[0]}) << "length " << length;
    }
}

// Output and input are the same array, so each element must be read before it is replaced: |-4 -
// 1| = 5, and |-0.0 - 1| = 1.
TEST(SubAbs, InPlace) {
    std::vector<double> x = {1.0, -4.0, 2.5, -0.0};
    sub_abs(x.data(), x.data(), 1.0, 4);
    const double expected[] = {0.0, 5.0, 1.5, 1.0};
    EXPECT_TRUE(bit_exact::same_bits(expected, x.data(), 4));
}

// Each result is the next input: |1 - 3| = 2, then |2 - 3| = 1, then |1 - 3| = 2. Loading all
// inputs before writing would give 2, 3, 3 instead.
TEST(SubAbs, OutputOneElementAheadOfInput) {
    double block[] = {1.0, 0.0, 0.0, 0.0};
    sub_abs(block + 1, block, 3.0, 3);
    const double expected[] = {1.0, 2.0, 1.0, 2.0};
    EXPECT_TRUE(bit_exact::same_bits(expected, block, 4));
}

// Any overlap gives the one-at-a-time result; sweep lengths and offsets so
// that a vectorised loop is caught at every tail.
TEST(SubAbs, OverlapSweepAgainstOneAtATime) {
    for (int offset = 1; offset <= 3; ++offset) {
        for (int length = 1; length <= 40; ++length) {
            std::vector<double> block(static_cast<size_t>(length + offset));
            // The values run from -2.0 to 2.5 in steps of 0.75 and repeat every 7 elements; all
            // are exact in binary.
            for (size_t i = 0; i < block.size(); ++i) block[i] = 0.75 * static_cast<double>(i % 7) - 2.0;
            std::vector<double> expected = block;
            // The reference must go upwards one element at a time, because from i = offset on it
            // reads what it wrote earlier. With offset 1, -2.0 gives 3.5, which is read next and
            // gives 2.0.
            for (int i = 0; i < length; ++i)
                expected[i + offset] = std::fabs(expected[i] - 1.5);
            sub_abs(block.data() + offset, block.data(), 1.5, length);
            // Compares the whole block, so the first offset elements, which are input only, must
            // also be unchanged.
            EXPECT_TRUE(bit_exact::same_bits(expected.data(), block.data(),
                                             static_cast<int>(block.size())))
                << "offset " << offset << ", length " << length;
        }
    }
}

}  // namespace
