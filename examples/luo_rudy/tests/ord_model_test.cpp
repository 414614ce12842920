// The ORd model's own checks at single states: its tables, each current's
// reversal and scaling, the cell types' factors, the GHK currents through
// V = 0, and how the stimulus enters the derivatives.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "ord_model.h"

namespace {

using ord::CellType;
using ord::Currents;
namespace st = ord::state;

constexpr double kRTF = 8314.0 * 310.0 / 96485.0;

// The published initial state with every gate half open, so that no
// current is zero for want of a gate.
std::array<double, ord::kNumStates> half_open(double V) {
  auto y = ord::initial_state();
  for (int k = st::m; k <= st::xk1; ++k) y[k] = 0.5;
  y[st::V] = V;
  y[st::CaMKt] = 0.02;
  return y;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(OrdTables, StateNamesUnitsAndInitialState) {
  EXPECT_EQ(ord::kStateNames[ord::kV], "V");
  EXPECT_EQ(ord::kStateNames[ord::kCai], "cai");
  EXPECT_EQ(ord::kStateNames[st::CaMKt], "CaMKt");
  EXPECT_EQ(ord::kStateUnits[ord::kV], "mV");
  EXPECT_EQ(ord::kStateUnits[ord::kCai], "mM");
  EXPECT_EQ(ord::kStateUnits[st::m], "1");
  const std::set<std::string_view> unique(ord::kStateNames.begin(), ord::kStateNames.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(ord::kNumStates));

  // The authors' code: V -87.5 mV, Na 7, K 145, Ca 1e-4, SR 1.2 mM; 19 gates
  // open, the rest of the gates, the release fluxes and CaMKt at 0.
  for (CellType type : {CellType::endo, CellType::epi, CellType::mid}) {
    const auto y = ord::initial_state(type);
    EXPECT_EQ(y[st::V], -87.5);
    EXPECT_EQ(y[st::nai], 7.0);
    EXPECT_EQ(y[st::nass], 7.0);
    EXPECT_EQ(y[st::ki], 145.0);
    EXPECT_EQ(y[st::kss], 145.0);
    EXPECT_EQ(y[st::cai], 1.0e-4);
    EXPECT_EQ(y[st::cass], 1.0e-4);
    EXPECT_EQ(y[st::cansr], 1.2);
    EXPECT_EQ(y[st::cajsr], 1.2);
    int ones = 0, zeros = 0;
    for (int k = st::m; k < ord::kNumStates; ++k) {
      ones += y[k] == 1.0;
      zeros += y[k] == 0.0;
    }
    EXPECT_EQ(ones, 19);
    EXPECT_EQ(zeros, ord::kNumStates - 9 - 19);
  }
}

TEST(OrdTables, ParameterNamesAndScales) {
  const std::array<double, ord::kNumParams> scales = {0.5, 1.5, 2, 3, 4, 5, 6, 7, 8};
  const ord::Params p = ord::params_from(scales, CellType::mid);
  EXPECT_EQ(p.GNa, 0.5);
  EXPECT_EQ(p.PNaK, 8.0);
  EXPECT_EQ(p.celltype, CellType::mid);
  EXPECT_EQ(ord::scales_of(p), scales);
  EXPECT_EQ(ord::kParamNames[3], "PCa");
  EXPECT_EQ(ord::kParamNames[7], "GNaCa");
  for (CellType t : {CellType::endo, CellType::epi, CellType::mid})
    EXPECT_EQ(ord::cell_type_named(ord::cell_type_name(t)), t);
  EXPECT_FALSE(ord::cell_type_named("M"));
  EXPECT_EQ(ord::kStimAmplitude, -80.0);
  EXPECT_EQ(ord::kStimDuration, 0.5);
}

// Each potassium or sodium current changes sign at its Nernst potential
// (IKs at the one with its Na permeability).
TEST(OrdCurrents, ReverseAtTheirNernstPotentials) {
  const auto y0 = ord::initial_state();
  const double EK = kRTF * std::log(5.4 / y0[st::ki]);
  const double ENa = kRTF * std::log(140.0 / y0[st::nai]);
  const double EKs = kRTF * std::log((5.4 + 0.01833 * 140.0) / (y0[st::ki] + 0.01833 * y0[st::nai]));
  struct Case {
    const char* name;
    double Currents::*current;
    double E;
  };
  const Case cases[] = {
      {"INa", &Currents::INa, ENa}, {"INaL", &Currents::INaL, ENa},
      {"Ito", &Currents::Ito, EK},  {"IKr", &Currents::IKr, EK},
      {"IK1", &Currents::IK1, EK},  {"IKb", &Currents::IKb, EK},
      {"IKs", &Currents::IKs, EKs},
  };
  for (const Case& c : cases) {
    const ord::Params p;
    const double at = ord::currents(half_open(c.E).data(), p).*c.current;
    const double above = ord::currents(half_open(c.E + 1.0).data(), p).*c.current;
    const double below = ord::currents(half_open(c.E - 1.0).data(), p).*c.current;
    EXPECT_GT(above, 0.0) << c.name;
    EXPECT_LT(below, 0.0) << c.name;
    // Outward at E + 1 mV by |above|; at E itself within rounding of V - E.
    EXPECT_LT(std::fabs(at), 1e-12 * std::fabs(above)) << c.name << " at " << c.E;
  }
}

// The GHK currents are 0/0 in their textbook form at V = 0: they are
// continuous there, and finite.
TEST(OrdCurrents, GhkCurrentsAreContinuousThroughZero) {
  const ord::Params p;
  const Currents at = ord::currents(half_open(0.0).data(), p);
  const Currents up = ord::currents(half_open(1e-7).data(), p);
  const Currents down = ord::currents(half_open(-1e-7).data(), p);
  struct Case {
    const char* name;
    double Currents::*current;
  };
  for (const Case& c : {Case{"ICaL", &Currents::ICaL}, Case{"ICaNa", &Currents::ICaNa},
                        Case{"ICaK", &Currents::ICaK}, Case{"INab", &Currents::INab},
                        Case{"ICab", &Currents::ICab}}) {
    ASSERT_TRUE(std::isfinite(at.*c.current)) << c.name;
    EXPECT_NE(at.*c.current, 0.0) << c.name;
    const double mean = 0.5 * (up.*c.current + down.*c.current);
    EXPECT_NEAR(at.*c.current, mean, 1e-9 * std::fabs(mean)) << c.name;
  }
}

// A scaling of 0.5 halves exactly the currents it names, bit for bit, and
// leaves every other current's bits as they were.
TEST(OrdCurrents, EachScalingScalesItsOwnCurrentsOnly) {
  const auto y = half_open(-20.0);
  const auto base = ord::as_array(ord::currents(y.data(), ord::Params{}));
  for (double x : base) ASSERT_NE(x, 0.0);
  struct Case {
    double ord::Params::*scaling;
    std::set<std::string_view> scaled;
  };
  const Case cases[] = {
      {&ord::Params::GNa, {"INa"}},
      {&ord::Params::GNaL, {"INaL"}},
      {&ord::Params::Gto, {"Ito"}},
      {&ord::Params::PCa, {"ICaL", "ICaNa", "ICaK"}},
      {&ord::Params::GKr, {"IKr"}},
      {&ord::Params::GKs, {"IKs"}},
      {&ord::Params::GK1, {"IK1"}},
      {&ord::Params::GNaCa, {"INaCa_i", "INaCa_ss"}},
      {&ord::Params::PNaK, {"INaK"}},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    ord::Params p;
    p.*cases[c].scaling = 0.5;
    const auto scaled = ord::as_array(ord::currents(y.data(), p));
    for (int k = 0; k < ord::kNumCurrents; ++k) {
      const bool named = cases[c].scaled.count(ord::kCurrentNames[k]) > 0;
      EXPECT_EQ(bits(scaled[k]), bits(named ? 0.5 * base[k] : base[k]))
          << ord::kParamNames[c] << " on " << ord::kCurrentNames[k];
    }
  }
}

// The transmural factors of the paper's Table: the same state, the current
// of each cell type over the endocardial one.
TEST(OrdCurrents, CellTypeFactors) {
  const auto y = half_open(-20.0);
  const auto endo = ord::as_array(ord::currents(y.data(), {}));
  ord::Params epi_p, mid_p;
  epi_p.celltype = CellType::epi;
  mid_p.celltype = CellType::mid;
  const auto epi = ord::as_array(ord::currents(y.data(), epi_p));
  const auto mid = ord::as_array(ord::currents(y.data(), mid_p));
  struct Case {
    std::string_view current;
    double epi, mid;
  };
  const Case cases[] = {
      {"INa", 1.0, 1.0},     {"INaL", 0.6, 1.0},    {"Ito", 4.0, 4.0},     {"ICaL", 1.2, 2.5},
      {"ICaNa", 1.2, 2.5},   {"ICaK", 1.2, 2.5},    {"IKr", 1.3, 0.8},     {"IKs", 1.4, 1.0},
      {"IK1", 1.2, 1.3},     {"INaCa_i", 1.1, 1.4}, {"INaCa_ss", 1.1, 1.4}, {"INaK", 0.9, 0.7},
      {"INab", 1.0, 1.0},    {"ICab", 1.0, 1.0},    {"IKb", 0.6, 1.0},     {"IpCa", 1.0, 1.0},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(ord::kNumCurrents));
  for (int k = 0; k < ord::kNumCurrents; ++k) {
    ASSERT_EQ(cases[k].current, ord::kCurrentNames[k]);
    EXPECT_NEAR(epi[k] / endo[k], cases[k].epi, 1e-14) << "epi " << cases[k].current;
    EXPECT_NEAR(mid[k] / endo[k], cases[k].mid, 1e-14) << "mid " << cases[k].current;
  }
}

// dV/dt is minus the ionic current and the stimulus; the stimulus is
// carried by K+ and touches nothing else.
TEST(OrdDerivatives, StimulusEntersVAndPotassiumOnly) {
  const auto y = half_open(-60.0);
  const ord::Params p;
  double rest[ord::kNumStates], stim[ord::kNumStates];
  ord::derivatives(y.data(), rest, p, 0.0);
  ord::derivatives(0.0, y.data(), stim, p, ord::kStimAmplitude);
  const double total = ord::currents(y.data(), p).total();
  EXPECT_EQ(bits(rest[ord::kV]), bits(-(total + 0.0)));
  EXPECT_EQ(bits(stim[ord::kV]), bits(-(total + ord::kStimAmplitude)));
  // Acap / (F vmyo), cm^2 per uL over C/mol.
  const double vcell = 1000 * 3.14 * 0.0011 * 0.0011 * 0.01;
  const double acap = 2 * (2 * 3.14 * 0.0011 * 0.0011 + 2 * 3.14 * 0.0011 * 0.01);
  const double per_current = acap / (96485.0 * 0.68 * vcell);
  EXPECT_NEAR(stim[st::ki] - rest[st::ki], -ord::kStimAmplitude * per_current,
              1e-12 * std::fabs(ord::kStimAmplitude) * per_current);
  for (int k = 0; k < ord::kNumStates; ++k)
    if (k != ord::kV && k != st::ki) EXPECT_EQ(bits(stim[k]), bits(rest[k])) << ord::kStateNames[k];
}

// At the initial state every derivative is finite, and those of the gates
// point at their steady states (closed activation gates open at -87.5 mV
// only slightly, inactivation gates stay near 1).
TEST(OrdDerivatives, FiniteAtTheInitialStateAndNotOutsideTheDomain) {
  const auto y0 = ord::initial_state();
  double dydt[ord::kNumStates];
  ord::derivatives(y0.data(), dydt, {}, 0.0);
  for (int k = 0; k < ord::kNumStates; ++k) EXPECT_TRUE(std::isfinite(dydt[k])) << ord::kStateNames[k];
  EXPECT_GT(dydt[st::m], 0.0);
  EXPECT_LE(dydt[st::hf], 0.0);
  EXPECT_GT(dydt[st::CaMKt], 0.0);

  // Where a trial step of the solver would take a concentration: the
  // Nernst potentials need nai, ki > 0, IKs's Ca factor cai >= 0.
  const std::pair<int, double> outside[] = {
      {st::nai, 0.0}, {st::nai, -1e-6}, {st::ki, 0.0}, {st::ki, -1e-6}, {st::cai, -1e-9}};
  for (const auto& [k, value] : outside) {
    auto y = y0;
    y[k] = value;
    ord::derivatives(y.data(), dydt, {}, 0.0);
    bool finite = true;
    for (double d : dydt) finite = finite && std::isfinite(d);
    EXPECT_FALSE(finite) << ord::kStateNames[k] << " = " << value;
  }
}

}  // namespace
