// The outcome rule on synthetic beats: each class, its precedence, the
// settling and steady tests, and the EAD rise on synthetic traces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beat_features.h"
#include "outcome_rule.h"

namespace {

using lr91::BeatFeatures;
using lr91::Outcome;

// The values are matched to BeatFeatures by position, so reordering two fields of the same type
// there would still compile and quietly change what the cases below feed in.
BeatFeatures normal(double apd90 = 300.0, double peak = 45.0) {
  return {apd90, peak, 6.0, -84.0, 0.0, true, true, false};
}

// Beats whose APD90 follows `apd90`, normal otherwise.
std::vector<BeatFeatures> by_apd(const std::vector<double>& apd90) {
  std::vector<BeatFeatures> beats;
  for (double a : apd90) beats.push_back(normal(a));
  return beats;
}

// Works on its own copy of the beats, so a shared baseline such as `steady` stays unchanged and
// calls can be nested to alter two beats. The index is not checked and must be below beats.size().
// `change` is a plain function pointer, so the lambdas passed here cannot capture.
std::vector<BeatFeatures> with(std::vector<BeatFeatures> beats, std::size_t k,
                               void (*change)(BeatFeatures&)) {
  change(beats[k]);
  return beats;
}

TEST(OutcomeRule, ClassesAndTheirPrecedence) {
  // The largest step between neighbours is 0.4 ms and the whole spread, 299.6 to 300.4, is 0.8 ms,
  // so this baseline is not perfectly flat yet stays within 1 ms.
  const std::vector<BeatFeatures> steady = by_apd({300, 300, 300.4, 300, 299.6, 300, 300, 300});
  // The trend of the changes counts, not only their size. The dying swing still ends on a 7 ms
  // step (305 to 298) and is ok, while a constant 3 ms swing is alternans. In the growing swing
  // the steps alternate in sign but widen from 2 to 30 ms, which makes it irregular.
  const struct {
    const char* name;
    std::vector<BeatFeatures> beats;
    Outcome expected;
  } cases[] = {
      {"steady within 1 ms", steady, Outcome::ok},
      {"one beat", by_apd({300}), Outcome::ok},
      {"monotone approach", by_apd({360, 330, 315, 308, 304, 302, 301, 300.5}), Outcome::ok},
      {"slow monotone approach", by_apd({320, 318, 316.1, 314.3, 312.6, 311, 309.5, 308.1}),
       Outcome::ok},
      {"swing dying out", by_apd({340, 280, 320, 290, 310, 295, 305, 298}), Outcome::ok},
      {"alternans", by_apd({300, 340, 300, 340, 300, 340, 300, 340}), Outcome::alternans},
      {"small alternans", by_apd({300, 303, 300, 303, 300, 303, 300, 303}), Outcome::alternans},
      {"alternans, peak only",
       [] {
         // APD90 stays at 300 here, so only the peak, switching between 45 and 40 mV, can lead to
         // the alternans verdict.
         std::vector<BeatFeatures> b;
         for (int k = 0; k < 8; ++k) b.push_back(normal(300, k % 2 ? 40.0 : 45.0));
         return b;
       }(),
       Outcome::alternans},
      {"growing swing", by_apd({300, 302, 298, 305, 295, 310, 290, 320}), Outcome::irregular},
      {"period 3", by_apd({300, 320, 350, 300, 320, 350, 300, 320}), Outcome::irregular},
      {"period 4", by_apd({300, 320, 350, 330, 300, 320, 350, 330}), Outcome::irregular},
      {"EAD on one beat", with(steady, 5, [](BeatFeatures& b) { b.ead = true; }),
       Outcome::irregular},
      {"a skipped beat", with(steady, 3, [](BeatFeatures& b) { b.responded = false; }),
       Outcome::irregular},
      {"not repolarised once", with(steady, 7, [](BeatFeatures& b) { b.repolarised = false; }),
       Outcome::not_repolarised},
      {"not repolarised wins over EAD",
       with(with(steady, 1, [](BeatFeatures& b) { b.ead = true; }), 2,
            [](BeatFeatures& b) { b.repolarised = false; }),
       Outcome::not_repolarised},
      {"no response",
       [] {
         // Every beat lacks a response, unlike the single skipped beat above, which is merely
         // irregular.
         std::vector<BeatFeatures> b(6, normal());
         for (auto& x : b) x.responded = false;
         return b;
       }(),
       Outcome::no_response},
  };
  for (const auto& c : cases) EXPECT_EQ(lr91::judge(c.beats), c.expected) << c.name;
}

// A 2:1 cell judged over any window of two or more beats, whichever beat
// comes last.
TEST(OutcomeRule, TwoToOneIsTheSameClassAtEitherParity) {
  // The two kinds of beat fail in different ways: the answered one has not repolarised and the
  // skipped one has no response. The expected class shows that the former takes precedence in a
  // mixed window.
  BeatFeatures answered = normal(1000.0), skipped = normal(200.0);
  answered.repolarised = false;
  skipped.responded = false;
  // Starts at 2 because a window of one beat would hold only one of the two kinds.
  for (std::size_t n = 2; n <= 8; ++n)
    for (int first = 0; first < 2; ++first) {
      std::vector<BeatFeatures> beats;
      // `first` shifts the parity: for n = 3, 0 gives answered, skipped, answered and 1 gives
      // skipped, answered, skipped.
      for (std::size_t k = 0; k < n; ++k) beats.push_back((k + first) % 2 ? skipped : answered);
      EXPECT_EQ(lr91::judge(beats), Outcome::not_repolarised) << n << " beats, " << first;
    }
}

TEST(OutcomeRule, JudgedBeatsSkipTheTransient) {
  // Pairs of beats paced and beats judged. From 3 beats on, the first two are left out (9 gives 7)
  // until the count reaches its cap of 8; shorter runs still judge one beat.
  const int expected[][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 7}, {10, 8}, {200, 8}};
  for (const auto& [paced, judged] : expected) EXPECT_EQ(lr91::judged_beats(paced), judged) << paced;
}

TEST(OutcomeRule, SteadyAtSomeLagOverTheWindow) {
  // by_apd keeps every other feature constant, so only the APD90 tolerance can decide the cases
  // below.
  const lr91::Tolerances tol = {0.01, 0.01, 0.001, 0.01};
  // A window of 5 means five comparisons, so lag 1 needs six beats and five are too few. Each beat
  // is compared with the one a lag earlier, not with the first: steps of 0.005 ms pass although
  // they add up to 0.025. Drifting alternans fails because it still changes by 1 ms at lag 2.
  // Steady therefore does not mean normal, since pure alternans passes.
  const struct {
    const char* name;
    std::vector<double> apd90;
    int window;
    bool steady;
  } cases[] = {
      {"flat", {300, 300, 300, 300, 300, 300}, 5, true},
      {"too few beats for the window", {300, 300, 300, 300, 300}, 5, false},
      {"changes within tolerance", {300, 300.005, 300.01, 300.015, 300.02, 300.025}, 5, true},
      {"a change just too large", {300, 300, 300, 300.02, 300.02, 300.02}, 5, false},
      {"only the window counts", {250, 270, 300, 300, 300, 300, 300, 300}, 5, true},
      {"alternans at lag 2", {300, 340, 300, 340, 300, 340, 300, 340}, 5, true},
      {"period 3", {300, 320, 350, 300, 320, 350, 300, 320, 350}, 5, true},
      {"drifting alternans", {300, 340, 301, 341, 302, 342, 303, 343}, 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lr91::steady(by_apd(c.apd90), c.window, tol), c.steady) << c.name;
}

TEST(OutcomeRule, SteadyTolerancesByCycleLength) {
  // The tolerance may not shrink as the cycle length grows, and the next two checks pin it as
  // constant from 300 to 500 ms and from 1000 ms upwards.
  EXPECT_LE(lr91::steady_tolerances(400.0).apd90, lr91::steady_tolerances(1000.0).apd90);
  EXPECT_EQ(lr91::steady_tolerances(500.0).apd90, lr91::steady_tolerances(300.0).apd90);
  EXPECT_EQ(lr91::steady_tolerances(1e6).apd90, lr91::steady_tolerances(1000.0).apd90);
}

// A synthetic action potential sampled every 0.5 ms: upstroke to 40 mV,
// fall to the plateau at `plateau`, then `bump` mV up and down again around
// 200 ms, repolarisation to -85 mV at 300 ms.
BeatFeatures synthetic(double plateau, double bump) {
  std::vector<double> t, V;
  // Steps of 0.5 are exact in binary, so the samples fall exactly on the breakpoints below and `s`
  // gathers no rounding error.
  for (double s = 0.0; s <= 1000.0; s += 0.5) {
    double v;
    // Rises 125 mV in 2 ms. The sample at s = 2 falls to the next branch, which gives exactly 40
    // there, so the peak can be compared with EXPECT_EQ.
    if (s < 2.0) v = -85.0 + 62.5 * s;
    else if (s < 20.0) v = 40.0 + (plateau - 40.0) * (s - 2.0) / 18.0;
    else if (s < 180.0) v = plateau - 10.0 * (s - 20.0) / 160.0;
    else if (s < 200.0) v = plateau - 10.0 + bump * (s - 180.0) / 20.0;
    else if (s < 220.0) v = plateau - 10.0 + bump * (220.0 - s) / 20.0;
    else if (s < 300.0) v = plateau - 10.0 + (-85.0 - plateau + 10.0) * (s - 220.0) / 80.0;
    else v = -85.0;
    t.push_back(s);
    V.push_back(v);
  }
  return lr91::beat_features(t, V, 6.0, 1000.0);
}

TEST(BeatFeatures, EadRiseBetweenThe30And90PercentLevels) {
  // Levels: 30 % at 2.5 mV, 90 % at -72.5 mV for a beat from -85 to 40.
  const struct {
    // The bump starts 10 mV below `plateau`. With 12 its foot is at 2 mV, just under the 30 %
    // level, and it climbs to 17 mV, so a rise that leaves the band still counts. With 4 the foot
    // is at -6 mV and the rise is too small, although it can also cross that level.
    const char* name;
    double plateau, bump;
    bool ead;
  } cases[] = {
      {"no bump", -10.0, 0.0, false},
      {"a small bump", -10.0, lr91::kEadRise - 1.0, false},
      {"an EAD", -10.0, lr91::kEadRise + 1.0, true},
      {"a rise back above the 30 % level", 12.0, 15.0, true},
      {"a small rise back above it", 4.0, lr91::kEadRise - 1.0, false},
  };
  for (const auto& c : cases) {
    const BeatFeatures f = synthetic(c.plateau, c.bump);
    EXPECT_EQ(f.ead, c.ead) << c.name << ", rise " << f.ead_rise;
    EXPECT_TRUE(f.responded && f.repolarised) << c.name;
    EXPECT_EQ(f.peak, 40.0) << c.name;
    EXPECT_EQ(f.diastolic, -85.0) << c.name;
  }
  // Repolarisation runs from -20 mV at 220 ms to -85 mV at 300 ms and meets -72.5 mV at about
  // 284.615 ms. That lies between the samples at 284.5 and 285, so the 1e-9 tolerance holds only
  // if the crossing is interpolated.
  EXPECT_NEAR(synthetic(-10.0, 0.0).apd90, 220.0 + 80.0 * (-72.5 + 20.0) / (-85.0 + 20.0), 1e-9);
}

}  // namespace

namespace {

TEST(OutcomeRule, BorderlineBeatsAreThoseNearAClassBoundary) {
  // Exactly flat, so whatever a case changes is the only thing that can make it borderline.
  const std::vector<BeatFeatures> steady = by_apd({300, 300, 300, 300, 300, 300, 300, 300});
  // Borderline is a band around a threshold, open to both sides: rises of 6 and 19 mV are inside
  // it, 4 and 25 mV outside. These cases set `ead_rise` and leave `ead` false, so the verdict
  // follows the size of the rise and not the flag. Likewise a swing of 0.8 ms is near the limit
  // for alternans, while 0.4 and 3 ms are clear of it.
  const struct {
    const char* name;
    std::vector<BeatFeatures> beats;
    bool borderline;
  } cases[] = {
      {"steady, far from every threshold", steady, false},
      {"a 4 mV rise: under half the EAD threshold", with(steady, 3, [](BeatFeatures& b) { b.ead_rise = 4.0; }), false},
      {"a 6 mV rise", with(steady, 3, [](BeatFeatures& b) { b.ead_rise = 6.0; }), true},
      {"a 19 mV rise (an EAD)", with(steady, 3, [](BeatFeatures& b) { b.ead_rise = 19.0; }), true},
      {"a 25 mV rise: a clear EAD", with(steady, 3, [](BeatFeatures& b) { b.ead_rise = 25.0; }), false},
      {"V at the stimulus 4 mV below the repolarised threshold",
       with(steady, 7, [](BeatFeatures& b) { b.diastolic = -74.0; }), true},
      {"a peak of 3 mV", with(steady, 0, [](BeatFeatures& b) { b.peak = 3.0; }), true},
      {"changes of 0.8 ms", by_apd({300, 300.8, 300, 300.8, 300, 300.8, 300, 300.8}), true},
      {"changes of 0.4 ms", by_apd({300, 300.4, 300, 300.4, 300, 300.4, 300, 300.4}), false},
      {"changes of 3 ms at lag 1, none at lag 2: clear alternans",
       by_apd({300, 303, 300, 303, 300, 303, 300, 303}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lr91::borderline(c.beats), c.borderline) << c.name;
}

}  // namespace
