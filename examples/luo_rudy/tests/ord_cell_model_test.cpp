// ORd through the simulator's model interface: the simulator's pacing of a
// stored paced state repeats ORd's own pacing check, the outcome rule holds
// for its shapes, and the default tolerances are within 0.1 ms APD90 of a
// tight solve on a small population.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cell_model.h"
#include "lr91_pacing.h"
#include "ord_model.h"
#include "ord_paced_states.h"
#include "ord_pacing_check.h"

namespace {

const cellmodel::Model& ord_model() {
  const cellmodel::Model* m = cellmodel::find_model("ord");
  EXPECT_NE(m, nullptr);
  return *m;
}

std::vector<double> control() { return std::vector<double>(ord::kNumParams, 1.0); }

// The recorded beat of `beats` beats at `bcl`, sampled every 0.05 ms as the
// pacing check samples, summarised the same way.
struct SimulatedBeat {
  lr91::Paced paced;
  ord::BeatSummary beat;
};

SimulatedBeat simulate(std::string_view variant, const std::vector<double>& scalings, double bcl, int beats,
             lr91::SolverSettings settings) {
  const cellmodel::Model& model = ord_model();
  const int v = model.variant_index(variant);
  EXPECT_GE(v, 0) << variant;
  lr91::Protocol p = lr91::for_model(model);
  p.bcl = bcl;
  p.beats = beats;
  p.dt_record = 0.05;
  p.dt_upstroke = 0.0;
  lr91::Pacer pacer(settings, model, v);
  ord::SampledBeat beat;
  beat.t = lr91::record_times(p);
  beat.V.assign(beat.t.size(), 0.0);
  beat.Cai.assign(beat.t.size(), 0.0);
  const auto cell = model.make_cell(scalings, v);
  SimulatedBeat r{pacer.pace(*cell, p, beat.t, beat.V, beat.Cai), {}};
  r.beat = ord::summarise(beat);
  return r;
}

TEST(OrdCellModel, DescribesTheModel) {
  const cellmodel::Model& m = ord_model();
  EXPECT_EQ(m.num_states(), 41);
  EXPECT_EQ(m.num_parameters(), 9);
  EXPECT_EQ(m.parameters[4], "GKr");
  EXPECT_EQ(m.variants[0], "endo");
  EXPECT_EQ(m.stim_amplitude, 80.0);
  EXPECT_EQ(m.stim_duration, 0.5);
  EXPECT_EQ(m.states[static_cast<std::size_t>(m.ca_index)].name, "cai");
  EXPECT_EQ(m.states[static_cast<std::size_t>(m.ca_index)].atol_scale, 1e-3);
  // Plain variants start from the published state, paced ones from the stored one.
  const auto published = ord::initial_state(ord::CellType::mid);
  const auto stored = *ord::paced_state(ord::CellType::mid, 500.0);
  const auto a = m.initial_state(m.variant_index("mid"));
  const auto b = m.initial_state(m.variant_index("mid-cl500"));
  for (int k = 0; k < ord::kNumStates; ++k) {
    EXPECT_EQ(a[k], published[k]) << k;
    EXPECT_EQ(b[k], stored[k]) << k;
  }
  // The cell type reaches the equations: the same scalings, another dV/dt.
  std::vector<double> dy_endo(41), dy_epi(41);
  m.make_cell(control(), m.variant_index("endo"))->derivatives(0.0, a.data(), dy_endo.data(), 0.0);
  m.make_cell(control(), m.variant_index("epi"))->derivatives(0.0, a.data(), dy_epi.data(), 0.0);
  std::vector<double> dy_ref(41);
  ord::derivatives(a.data(), dy_ref.data(), ord::params_from({1, 1, 1, 1, 1, 1, 1, 1, 1}, ord::CellType::epi), 0.0);
  for (int k = 0; k < ord::kNumStates; ++k) EXPECT_EQ(dy_epi[k], dy_ref[k]) << k;
  EXPECT_NE(dy_endo[ord::kV], dy_epi[ord::kV]);
}

// From a stored paced state, three beats in the simulator (both integrators,
// the model's own tolerances) against three in the pacing check (CVODE,
// rtol 1e-7): APD90 within 0.3 ms, peak V within 0.5 mV, the Ca peak within 1 %.
TEST(OrdCellModel, SimulatorRepeatsThePacingCheckFromStoredStates) {
  struct Case {
    std::string_view variant;
    ord::CellType type;
    double bcl;
  };
  const Case cases[] = {{"endo-cl1000", ord::CellType::endo, 1000.0},
                        {"epi-cl1000", ord::CellType::epi, 1000.0},
                        {"mid-cl1000", ord::CellType::mid, 1000.0},
                        {"endo-cl500", ord::CellType::endo, 500.0}};
  for (const Case& c : cases) {
    ord::PacingSettings settings;
    settings.bcl = c.bcl;
    ord::PacingCheck check(ord::params_from({1, 1, 1, 1, 1, 1, 1, 1, 1}, c.type), settings);
    auto y = *ord::paced_state(c.type, c.bcl);
    ord::SampledBeat last;
    ASSERT_TRUE(check.pace(y, 3, &last));
    const ord::BeatSummary want = ord::summarise(last);
    for (const lr91::Method method : {lr91::Method::cvode, lr91::Method::ndf}) {
      const SimulatedBeat got = simulate(c.variant, control(), c.bcl, 3, {1e-6, 1e-6, method, 0.0});
      const std::string label = std::string(c.variant) + " " + lr91::method_name(method);
      EXPECT_EQ(got.paced.outcome, lr91::Outcome::ok) << label;
      EXPECT_NEAR(got.beat.apd90, want.apd90, 0.3) << label;
      EXPECT_NEAR(got.beat.peak, want.peak, 0.5) << label;
      EXPECT_NEAR(got.beat.cai_peak, want.cai_peak, 0.01 * want.cai_peak) << label;
    }
  }
}

// The outcome rule on ORd's shapes: the epicardial notch and the M cell's
// long plateau are no EAD, 50 % IKr block prolongs and stays ok, full IKr
// block does not repolarise within the cycle at 1 Hz.
TEST(OrdCellModel, OutcomeRuleHoldsForOrdShapes) {
  std::vector<double> half_ikr = control(), no_ikr = control();
  half_ikr[4] = 0.5;
  no_ikr[4] = 0.0;
  const lr91::SolverSettings cvode{1e-6, 1e-6, lr91::Method::cvode};
  for (std::string_view v : {"endo-cl1000", "epi-cl1000", "mid-cl1000", "endo"})
    EXPECT_EQ(simulate(v, control(), 1000.0, 5, cvode).paced.outcome, lr91::Outcome::ok) << v;
  const SimulatedBeat c = simulate("endo-cl1000", control(), 1000.0, 5, cvode);
  const SimulatedBeat h = simulate("endo-cl1000", half_ikr, 1000.0, 5, cvode);
  EXPECT_EQ(h.paced.outcome, lr91::Outcome::ok);
  EXPECT_GT(h.beat.apd90, 1.3 * c.beat.apd90);
  EXPECT_EQ(simulate("endo-cl1000", no_ikr, 1000.0, 5, cvode).paced.outcome,
            lr91::Outcome::not_repolarised);
}

// Eight cells with each scaling log-uniform in [0.5, 2] as the driver
// draws them (seed fixed, not tuned), five beats from the stored CL 1000
// state: the model's default tolerances within 0.1 ms APD90 of
// rtol = atol = 1e-10 for every cell that repolarises, and the same outcome.
TEST(OrdCellModel, DefaultToleranceWithinATenthOfAMillisecondOfATightSolve) {
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> log_scale(std::log(0.5), std::log(2.0));
  const cellmodel::Model& m = ord_model();
  for (int n = 0; n < 8; ++n) {
    std::vector<double> s(ord::kNumParams);
    for (double& x : s) x = std::exp(log_scale(rng));
    const SimulatedBeat tight = simulate("endo-cl1000", s, 1000.0, 5, {1e-10, 1e-10, lr91::Method::cvode, 0.0});
    for (const lr91::Method method : {lr91::Method::cvode, lr91::Method::ndf}) {
      const SimulatedBeat got = simulate("endo-cl1000", s, 1000.0, 5, {m.rtol, m.atol, method});
      const std::string label = "set " + std::to_string(n) + " " + lr91::method_name(method);
      EXPECT_EQ(got.paced.outcome, tight.paced.outcome) << label;
      if (std::isfinite(tight.beat.apd90)) EXPECT_NEAR(got.beat.apd90, tight.beat.apd90, 0.1) << label;
    }
  }
}

}  // namespace
