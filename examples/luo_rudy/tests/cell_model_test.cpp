// The model interface on a two-state model whose solution is known in
// closed form, the registry, and the NDF integrator against a tight CVODE
// solve on LR91 cells near the outcome boundaries.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cell_model.h"
#include "cost_terms.h"
#include "integrator.h"
#include "lr91_pacing.h"

namespace {

// dV/dt = -(V - E) / tau - i_stim, dCa/dt = beta (V - E) - Ca / tau_c:
// linear, so every stretch of constant stimulus has a closed form.
constexpr double kE = -80.0, kTau = 20.0, kBeta = 2e-4, kTauC = 50.0;

constexpr cellmodel::StateInfo kTinyStates[] = {{"V", "mV"}, {"Ca", "mM", 1e-3}};
constexpr std::string_view kTinyParameters[] = {"G"};
constexpr std::string_view kTinyVariants[] = {"only"};

class TinyCell final : public cellmodel::Cell {
 public:
  explicit TinyCell(double g) : g_(g) {}
  void derivatives(double, const double* y, double* dydt, double i_stim) const override {
    dydt[0] = -g_ * (y[0] - kE) / kTau - i_stim;
    dydt[1] = kBeta * (y[0] - kE) - y[1] / kTauC;
  }

 private:
  double g_;
};

const cellmodel::Model kTiny = {
    "tiny", "two linear states", kTinyStates, kTinyParameters, kTinyVariants, 0, 1, 1000.0,
    80.0, 0.5, 1e-6, 1e-6,
    [](int) { return std::vector<double>{kE, 0.0}; },
    [](std::span<const double> s, int) -> std::unique_ptr<cellmodel::Cell> {
      return std::make_unique<TinyCell>(s[0]);
    }};

// The state t ms after (V0, Ca0) under the stimulus i_stim, with G = g.
std::array<double, 2> tiny_exact(double g, double i_stim, double V0, double Ca0, double t) {
  const double tau = kTau / g;
  const double A = -i_stim * tau, B = V0 - kE - A;  // V - E = A + B exp(-t / tau)
  const double k = 1.0 / kTauC - 1.0 / tau;
  const double C = Ca0 - kBeta * A * kTauC - kBeta * B / k;
  return {kE + A + B * std::exp(-t / tau),
          kBeta * A * kTauC + kBeta * B / k * std::exp(-t / tau) + C * std::exp(-t / kTauC)};
}

const lr91::Method kMethods[] = {lr91::Method::cvode, lr91::Method::ndf};

TEST(TinyModel, EveryIntegratorFollowsTheClosedForm) {
  struct Case {
    double g, i_stim, V0, Ca0, rtol, atol;
  };
  const Case cases[] = {
      {1.0, -80.0, kE, 0.0, 1e-6, 1e-6},      // stimulated throughout, far from rest
      {0.5, 0.0, 20.0, 3e-3, 1e-6, 1e-6},     // relaxing, Ca decaying
      {3.0, 5.0, -60.0, 1e-4, 1e-10, 1e-10},  // tight
  };
  // Global errors within 20 times the local tolerance of the exact value.
  const auto bound = [](const Case& c, double exact, double atol_scale) {
    return 20.0 * (c.rtol * std::fabs(exact) + c.atol * atol_scale);
  };
  for (const lr91::Method method : kMethods)
    for (const Case& c : cases) {
      const std::string label = std::string(lr91::method_name(method)) + " g " + std::to_string(c.g);
      const auto integrator = lr91::make_integrator(kTiny, {c.rtol, c.atol, method});
      const std::vector<double> scalings = {c.g};
      const auto cell = kTiny.make_cell(scalings, 0);
      const double y0[] = {c.V0, c.Ca0};
      integrator->reset();
      integrator->start(*cell, c.i_stim, 0.0, y0, 100.0, nullptr);
      for (const double t : {0.01, 0.3, 1.0, 7.5, 40.0, 99.99, 100.0}) {
        double y[2];
        ASSERT_TRUE(integrator->advance(t, y)) << label << " t " << t;
        const auto exact = tiny_exact(c.g, c.i_stim, c.V0, c.Ca0, t);
        EXPECT_NEAR(y[0], exact[0], bound(c, exact[0], 1.0)) << label << " t " << t;
        EXPECT_NEAR(y[1], exact[1], bound(c, exact[1], 1e-3)) << label << " t " << t;
      }
    }
}

// Pacing goes through the interface alone: the stimulus, the recording of V
// and of Ca in uM, and the step watch all come from the model's description.
TEST(TinyModel, PacedBeatIsThePiecewiseClosedForm) {
  lr91::Protocol p = lr91::for_model(kTiny);
  p.beats = 1;
  p.bcl = 200.0;
  p.dt_record = 1.0;
  p.dt_upstroke = 0.0;
  const std::vector<double> times = lr91::record_times(p);
  for (const lr91::Method method : kMethods) {
    std::vector<double> V(times.size()), Ca(times.size());
    lr91::Pacer pacer({1e-10, 1e-10, method}, kTiny);
    const std::vector<double> g = {1.0};
    const lr91::Paced paced = pacer.pace(*kTiny.make_cell(g, 0), p, times, V, Ca);
    EXPECT_EQ(paced.beats, 1);
    const auto end_of_stimulus = tiny_exact(1.0, -p.stim_amplitude, kE, 0.0, p.stim_duration);
    for (std::size_t k = 0; k < times.size(); ++k) {
      const double t = times[k];
      const auto exact = t <= p.stim_duration
                             ? tiny_exact(1.0, -p.stim_amplitude, kE, 0.0, t)
                             : tiny_exact(1.0, 0.0, end_of_stimulus[0], end_of_stimulus[1],
                                          t - p.stim_duration);
      EXPECT_NEAR(V[k], exact[0], 1e-6) << lr91::method_name(method) << " t " << t;
      EXPECT_NEAR(Ca[k], 1000.0 * exact[1], 1e-6) << lr91::method_name(method) << " t " << t;
    }
    // 80 uA/uF for 0.5 ms lifts V by under 40 mV: no response.
    EXPECT_EQ(paced.outcome, lr91::Outcome::no_response) << lr91::method_name(method);
  }
}

TEST(Registry, FindsEachModelByItsKeyAndLr91IsTheDefault) {
  EXPECT_EQ(cellmodel::default_model().key, "lr91");
  EXPECT_EQ(cellmodel::registered_models()[0], &cellmodel::default_model());
  for (const cellmodel::Model* m : cellmodel::registered_models()) {
    EXPECT_EQ(cellmodel::find_model(m->key), m);
    EXPECT_EQ(static_cast<int>(m->initial_state(0).size()), m->num_states()) << m->key;
    EXPECT_LT(m->v_index, m->num_states());
    EXPECT_LT(m->ca_index, m->num_states());
    EXPECT_FALSE(m->variants.empty());
  }
  EXPECT_EQ(cellmodel::find_model("LR91"), nullptr);
  EXPECT_EQ(cellmodel::find_model(""), nullptr);
  EXPECT_EQ(cellmodel::default_model().variant_index("later"), 1);
  EXPECT_EQ(cellmodel::default_model().variant_index("Paper"), -1);
}

TEST(Registry, MethodNamesRoundTrip) {
  for (const lr91::Method m : kMethods) EXPECT_EQ(lr91::method_named(lr91::method_name(m)), m);
  EXPECT_FALSE(lr91::method_named("CVODE"));
  EXPECT_FALSE(lr91::method_named(""));
}

// Cells across the population's range at 1000 ms and at 400 ms, where some
// do not repolarise or respond irregularly, and set 88 of the seed-5
// population, which CVODE at the default tolerance calls ok after 20 beats
// and a tight solve irregular: the NDF integrator at the defaults gives each
// the outcome of a tight CVODE solve, and every ok cell's APD90 within
// 0.1 ms of it.
TEST(Ndf, MatchesATightSolveAcrossTheOutcomeBoundaries) {
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> log2_scale(-1.0, 1.0);
  struct Case {
    double bcl;
    int beats;
    std::vector<double> scalings;
  };
  std::vector<Case> cases;
  for (const double bcl : {1000.0, 400.0})
    for (int set = 0; set < 24; ++set) {
      std::vector<double> s(6);
      for (double& x : s) x = std::exp2(log2_scale(rng));
      cases.push_back({bcl, 5, s});
    }
  cases.push_back({1000.0, 20,
                   {0.73284341678993203, 1.5472989763627438, 0.93674765538843341,
                    0.57085745668007248, 0.81241737602953978, 0.97944840924713283}});
  const cellmodel::Model& model = cellmodel::default_model();
  lr91::Pacer tight({1e-10, 1e-10, lr91::Method::cvode});
  {
    const lr91::Method method = lr91::Method::ndf;
    lr91::Pacer fast({1e-6, 1e-6, method});
    int compared = 0;
    std::array<int, lr91::kNumOutcomes> seen{};
    for (std::size_t c = 0; c < cases.size(); ++c) {
      lr91::Protocol p = lr91::for_model(model);
      p.bcl = cases[c].bcl;
      p.beats = cases[c].beats;
      const std::vector<double> t = lr91::record_times(p);
      const int n = static_cast<int>(t.size());
      const auto cell = model.make_cell(cases[c].scalings, 0);
      std::vector<double> V(t.size()), Ca(t.size()), Vt(t.size()), Cat(t.size());
      const lr91::Paced a = fast.pace(*cell, p, t, V, Ca), b = tight.pace(*cell, p, t, Vt, Cat);
      const std::string label = std::string(lr91::method_name(method)) + " case " + std::to_string(c);
      ASSERT_EQ(a.outcome, b.outcome) << label;
      ++seen[static_cast<int>(b.outcome)];
      if (a.outcome != lr91::Outcome::ok) continue;
      std::vector<double> scratch(t.size());
      EXPECT_NEAR(apd(V.data(), t.data(), 90, n, scratch.data()),
                  apd(Vt.data(), t.data(), 90, n, scratch.data()), 0.1)
          << label;
      ++compared;
    }
    EXPECT_GT(compared, 20);
    // The boundaries are in the sample.
    EXPECT_GT(seen[static_cast<int>(lr91::Outcome::not_repolarised)], 3);
    EXPECT_GE(seen[static_cast<int>(lr91::Outcome::irregular)], 1);
  }
}

// Set 7 of the default population (seed 1) at 5 beats is borderline: it is
// paced again at 0.01 times the tolerances, and that run's outcome is a
// tight solve's; with --recheck 0 it is flagged but not paced again.  The
// control cell is far from every boundary: one solve.
TEST(Recheck, ABorderlineCellIsPacedAgainAtTighterTolerances) {
  const std::vector<double> set7 = {0.5282108177625876, 1.0404290066040134, 0.94518704840397616,
                                    0.54514017771941958, 1.2164325599656933, 1.6304448888642893};
  const cellmodel::Model& model = cellmodel::default_model();
  const lr91::Protocol p = lr91::for_model(model);
  const std::vector<double> t = lr91::record_times(p);
  std::vector<double> V(t.size()), Ca(t.size());
  const auto cell = model.make_cell(set7, 0);
  for (const lr91::Method method : kMethods) {
    const std::string name = lr91::method_name(method);
    lr91::SolverSettings settings{1e-6, 1e-6, method};
    const lr91::Paced checked = lr91::Pacer(settings).pace(*cell, p, t, V, Ca);
    const lr91::Paced tight = lr91::Pacer({1e-10, 1e-10, lr91::Method::cvode}).pace(*cell, p, t, V, Ca);
    EXPECT_TRUE(checked.rechecked) << name;
    EXPECT_EQ(checked.outcome, tight.outcome) << name;
    settings.recheck_factor = 0.0;
    const lr91::Paced unchecked = lr91::Pacer(settings).pace(*cell, p, t, V, Ca);
    EXPECT_TRUE(unchecked.borderline) << name;
    EXPECT_FALSE(unchecked.rechecked) << name;
    EXPECT_FALSE(unchecked.changed) << name;
  }
  const lr91::Paced control =
      lr91::Pacer().pace(*model.make_cell(std::vector<double>(6, 1.0), 0), p, t, V, Ca);
  EXPECT_EQ(control.outcome, lr91::Outcome::ok);
  EXPECT_FALSE(control.borderline);
  EXPECT_FALSE(control.rechecked);
}

}  // namespace
