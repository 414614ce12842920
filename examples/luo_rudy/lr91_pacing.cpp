#include "lr91_pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lr91 {

std::vector<double> record_times(const Protocol& p) {
  // The slack keeps an end that is a multiple of the interval up to
  // rounding (bcl = 1000, dt = 0.1) from adding one more sample.
  constexpr double kSlack = 1e-9;
  std::vector<double> times;
  double coarse_from = 0.0;
  if (p.dt_upstroke > 0.0 && p.upstroke_window > 0.0) {
    for (std::size_t k = 0; static_cast<double>(k) * p.dt_upstroke < p.upstroke_window - kSlack;
         ++k)
      times.push_back(static_cast<double>(k) * p.dt_upstroke);
    coarse_from = p.upstroke_window;
  }
  for (std::size_t k = 0; coarse_from + static_cast<double>(k) * p.dt_record < p.bcl - kSlack; ++k)
    times.push_back(coarse_from + static_cast<double>(k) * p.dt_record);
  return times;
}

namespace {

constexpr double kMillimolarToMicromolar = 1000.0;

// One beat from the start of the cycle, recording sample k at times[k]
// (nothing when `times` is empty).
Outcome beat(State& s, const Conductances& g, const Protocol& p, const StepControl& c,
             std::span<const double> times, std::span<double> V, std::span<double> Ca) {
  std::size_t k = 0;
  double t = 0.0;
  const double stim = -p.stim_amplitude;
  double dVdt = voltage_rate(s, g, stim);
  while (true) {
    if (k < times.size() && t == times[k]) {
      V[k] = s.V;
      Ca[k] = s.Cai * kMillimolarToMicromolar;
      ++k;
    }
    if (t >= p.bcl) break;
    // The next instant a step must land on: stimulus end, sample, cycle end.
    double target = p.bcl;
    if (t < p.stim_duration) target = std::min(target, p.stim_duration);
    if (k < times.size()) target = std::min(target, times[k]);
    const double rate = std::fabs(dVdt);
    double dt = rate > 0.0 ? std::clamp(c.max_dv / rate, c.dt_min, c.dt_max) : c.dt_max;
    const bool lands = t + dt >= target;
    if (lands) dt = target - t;
    const bool in_stimulus = t < p.stim_duration;
    dVdt = step(s, g, in_stimulus ? stim : 0.0, dt);
    t = lands ? target : t + dt;
    if (!is_finite(s)) return Outcome::non_finite;
    // The stimulus switches off: the last rate says nothing about the next step.
    if (in_stimulus && t >= p.stim_duration) dVdt = voltage_rate(s, g, 0.0);
  }
  return s.V < kRepolarisedBelow ? Outcome::ok : Outcome::not_repolarised;
}

}  // namespace

Outcome pace(const Conductances& g, const Protocol& p, std::span<const double> times,
             std::span<double> V, std::span<double> Ca, const StepControl& control) {
  std::fill(V.begin(), V.end(), std::numeric_limits<double>::quiet_NaN());
  std::fill(Ca.begin(), Ca.end(), std::numeric_limits<double>::quiet_NaN());
  State s = resting_state();
  for (int b = 0; b < p.beats; ++b) {
    const bool last = b == p.beats - 1;
    const Outcome o =
        last ? beat(s, g, p, control, times, V, Ca) : beat(s, g, p, control, {}, {}, {});
    if (o != Outcome::ok) return o;
  }
  return Outcome::ok;
}

}  // namespace lr91
