/*
 * Integrates a cell with explicit steps sized from the latest dV/dt, aiming at a V change of about
 * max_dv_mv per step. A call to start loads the cell, stimulus, time and state; each advance then
 * continues from where the last one stopped, so targets must not decrease.
 */
#include <algorithm>
#include <cmath>

#include "integrator.h"

namespace lr91 {
namespace {

class RushLarsen final : public Integrator {
 public:
  explicit RushLarsen(const SolverSettings& s) : settings_(s) {}

  void start(const Cell& cell, double i_stim, double t, const State& s, double) override {
    cell_ = &cell;
    i_stim_ = i_stim;
    t_ = t;
    s_ = s;
    // The step before the last discontinuity says nothing about the next one.
    dVdt_ = derivatives(s, cell, i_stim).V;
  }

  bool advance(double target, State& out) override {
    while (t_ < target) {
      const double rate = std::fabs(dVdt_);
      // With max_dv_mv = 0.2 and a rate of 100 mV/ms this asks for 0.002 ms, before the clamp.
      double dt = rate > 0.0 ? std::clamp(settings_.max_dv_mv / rate, settings_.dt_min_ms,
                                          settings_.dt_max_ms)
                             : settings_.dt_max_ms;
      const bool lands = t_ + dt >= target;
      // The landing step may be shorter than dt_min_ms; time is then set to target itself, so
      // rounding leaves no sliver to step over.
      if (lands) dt = target - t_;
      dVdt_ = rush_larsen_step(s_, *cell_, i_stim_, dt);
      t_ = lands ? target : t_ + dt;
      if (!is_finite(s_)) return false;
    }
    out = s_;
    return true;
  }

 private:
  SolverSettings settings_;
  const Cell* cell_ = nullptr;
  double i_stim_ = 0.0, t_ = 0.0, dVdt_ = 0.0;
  State s_{};
};

}  // namespace

std::unique_ptr<Integrator> make_rush_larsen(const SolverSettings& settings) {
  return std::make_unique<RushLarsen>(settings);
}

}  // namespace lr91
