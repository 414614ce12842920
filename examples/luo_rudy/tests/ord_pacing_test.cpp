// The ORd model paced as in the paper: the endocardial cell after
// kPrePacedBeats beats from the published initial state, against the
// paper's values, the effects of blocking IKr, IKs and ICaL, the rate
// dependence, and the page that prints these numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ord_pacing_check.h"

namespace {

class OrdPaced : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conditions_ = ord::published_conditions();
    results_ = ord::run_conditions(conditions_, ord::PacingSettings{}, 4);
  }

  static const ord::BeatSummary& beat(std::string_view name, int beats = ord::kPrePacedBeats) {
    for (std::size_t c = 0; c < conditions_.size(); ++c)
      if (name == conditions_[c].name && beats == conditions_[c].beats) {
        EXPECT_TRUE(results_[c].ok) << name;
        return results_[c].beat;
      }
    ADD_FAILURE() << "no condition " << name;
    return results_[0].beat;
  }

  static std::vector<ord::Condition> conditions_;
  static std::vector<ord::ConditionResult> results_;
};

std::vector<ord::Condition> OrdPaced::conditions_;
std::vector<ord::ConditionResult> OrdPaced::results_;

// The paper: endocardial APD90 about 270 ms at 1 Hz, rest near -88 mV.
// Measured 269.1 ms after 200 beats; 1000 beats give 267.8, as the slow
// rise of [Na]i shortens it further.
TEST_F(OrdPaced, ControlActionPotentialMatchesThePaper) {
  const auto& b = beat("control, CL 1000 ms");
  EXPECT_NEAR(b.apd90, 270.0, 5.0);
  EXPECT_GT(b.rest, -88.5);
  EXPECT_LT(b.rest, -87.0);
  EXPECT_GT(b.peak, 30.0);
  EXPECT_LT(b.peak, 50.0);
}

// Not yet steady: [Na]i still rises over hundreds of beats and shortens
// APD90 slowly (measured 269.1 ms after 200 beats, 268.1 after 400), while
// the rest potential has settled.
TEST_F(OrdPaced, TwiceThePrePacingMovesLittle) {
  const auto& b200 = beat("control, CL 1000 ms");
  const auto& b400 = beat("control, CL 1000 ms", 2 * ord::kPrePacedBeats);
  EXPECT_LT(b400.apd90, b200.apd90);
  EXPECT_GT(b400.apd90, b200.apd90 - 2.0);
  EXPECT_NEAR(b400.rest, b200.rest, 0.05);
  EXPECT_NEAR(b400.cai_peak, b200.cai_peak, 0.02 * b200.cai_peak);
}

// The calcium transient at 1 Hz: diastolic Cai below 0.1 uM, a peak some
// four times higher some 60 ms after the stimulus (measured 0.086 uM,
// 0.364 uM, 57.7 ms).
TEST_F(OrdPaced, CalciumTransientAtOneHertz) {
  const auto& b = beat("control, CL 1000 ms");
  EXPECT_GT(b.cai_diastolic, 0.07);
  EXPECT_LT(b.cai_diastolic, 0.10);
  EXPECT_GT(b.cai_peak, 0.30);
  EXPECT_LT(b.cai_peak, 0.45);
  EXPECT_GT(b.cai_time_to_peak, 40.0);
  EXPECT_LT(b.cai_time_to_peak, 80.0);
}

// Blocks: IKr is the main repolarising current (half of it: +44 %
// measured), IKs barely matters at 1 Hz (all of it: +6.5 %), and ICaL
// carries the plateau (half of it: -14 %, and the transient falls by half).
TEST_F(OrdPaced, BlockingIKrIKsAndICaL) {
  const auto& control = beat("control, CL 1000 ms");
  const auto& ikr = beat("IKr 50 % block");
  const auto& iks = beat("IKs full block");
  const auto& ical = beat("ICaL 50 % block");
  EXPECT_GT(ikr.apd90, 1.30 * control.apd90);
  EXPECT_LT(ikr.apd90, 1.60 * control.apd90);
  EXPECT_GT(iks.apd90, control.apd90);
  EXPECT_LT(iks.apd90, 1.10 * control.apd90);
  EXPECT_LT(ical.apd90, 0.92 * control.apd90);
  EXPECT_GT(ical.apd90, 0.75 * control.apd90);
  EXPECT_LT(ical.cai_peak, 0.6 * control.cai_peak);
}

// Rate dependence: APD90 grows with the cycle length, and [Ca]i's peak
// falls (the paper's positive force-frequency relation); measured 239.4,
// 269.1 and 288.2 ms at CL 500, 1000 and 2000 ms.
TEST_F(OrdPaced, RateDependence) {
  const auto& fast = beat("CL 500 ms");
  const auto& control = beat("control, CL 1000 ms");
  const auto& slow = beat("CL 2000 ms");
  EXPECT_LT(fast.apd90, control.apd90 - 15.0);
  EXPECT_GT(slow.apd90, control.apd90 + 10.0);
  EXPECT_NEAR(fast.apd90, 240.0, 10.0);
  EXPECT_NEAR(slow.apd90, 290.0, 10.0);
  EXPECT_GT(fast.cai_peak, control.cai_peak);
  EXPECT_LT(slow.cai_peak, control.cai_peak);
}

// Transmural heterogeneity: the epicardial AP is the shortest, the M
// cell's the longest (measured 229.8, 269.1 and 337.2 ms), and both
// outer types have larger Ca transients than the endocardial cell.
TEST_F(OrdPaced, CellTypes) {
  const auto& endo = beat("control, CL 1000 ms");
  const auto& epi = beat("epicardial, CL 1000 ms");
  const auto& mid = beat("M cell, CL 1000 ms");
  EXPECT_LT(epi.apd90, endo.apd90 - 20.0);
  EXPECT_GT(epi.apd90, 200.0);
  EXPECT_GT(mid.apd90, endo.apd90 + 40.0);
  EXPECT_LT(mid.apd90, 370.0);
  EXPECT_GT(epi.cai_peak, endo.cai_peak);
  EXPECT_GT(mid.cai_peak, epi.cai_peak);
}

// docs/ord-model.md prints what these conditions give, as ord_values
// writes it.
TEST_F(OrdPaced, PagePrintsTheseValues) {
  std::ifstream in(ORD_MODEL_PAGE);
  ASSERT_TRUE(in) << ORD_MODEL_PAGE;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string begin = "<!-- ord-model:published:begin -->\n";
  const auto from = s.find(begin), to = s.find("<!-- ord-model:published:end -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string expected;
  for (const auto& line : ord::published_table(conditions_, results_)) expected += line + '\n';
  EXPECT_EQ(s.substr(from + begin.size(), to - from - begin.size()), expected)
      << "rewrite it with: ord_values --write docs/ord-model.md";
}

// The default tolerance against a tight solve over the first beats, where
// the state changes fastest.
TEST(OrdSolver, DefaultToleranceAgreesWithATightSolve) {
  ord::PacingSettings tight;
  tight.rtol = tight.atol = 1e-10;
  std::vector<ord::BeatSummary> beats;
  for (const auto& settings : {ord::PacingSettings{}, tight}) {
    ord::PacingCheck check({}, settings);
    auto y = ord::initial_state();
    ord::SampledBeat last;
    ASSERT_TRUE(check.pace(y, 10, &last));
    beats.push_back(ord::summarise(last));
  }
  EXPECT_NEAR(beats[0].apd90, beats[1].apd90, 0.05);
  EXPECT_NEAR(beats[0].cai_peak, beats[1].cai_peak, 1e-3 * beats[1].cai_peak);
  EXPECT_NEAR(beats[0].rest, beats[1].rest, 1e-3);
}

// A beat that does not repolarise has no APD90; a beat with no samples
// (zero beats paced) has no summary at all.
TEST(OrdSummary, UnrepolarisedAndEmptyBeats) {
  ord::SampledBeat plateau;
  for (int k = 0; k < 100; ++k) {
    plateau.t.push_back(k * 1.0);
    plateau.V.push_back(k < 2 ? -88.0 : 20.0);
    plateau.Cai.push_back(0.1);
  }
  const auto s = ord::summarise(plateau);
  EXPECT_TRUE(std::isnan(s.apd90));
  EXPECT_EQ(s.rest, -88.0);
  EXPECT_EQ(s.peak, 20.0);

  ord::PacingCheck check({}, {});
  auto y = ord::initial_state();
  const auto before = y;
  ord::SampledBeat none;
  EXPECT_TRUE(check.pace(y, 0, &none));
  EXPECT_EQ(y, before);
  const auto empty = ord::summarise(none);
  EXPECT_TRUE(std::isnan(empty.apd90) && std::isnan(empty.rest) && std::isnan(empty.cai_peak));
}

}  // namespace
