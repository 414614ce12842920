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

// The peak of V and the moment it next falls below kRepolarisedBelow
// (linear between step ends; the cycle length if it does not), from the
// integrator's own steps, so that beats that are not recorded cost no
// interpolation.
class BeatShape final : public StepWatch {
 public:
  BeatShape(double t, double V, double bcl) : peak_(V), last_t_(t), last_V_(V), bcl_(bcl) {
    repolarised_at_ = bcl;
  }

  void step(double t, double V) override {
    if (V > peak_) {
      peak_ = V;
      repolarised_at_ = bcl_;
    } else if (repolarised_at_ == bcl_ && V < kRepolarisedBelow && !(last_V_ < kRepolarisedBelow)) {
      repolarised_at_ = last_t_ + (t - last_t_) * (last_V_ - kRepolarisedBelow) / (last_V_ - V);
    }
    last_t_ = t;
    last_V_ = V;
  }

  double peak() const { return peak_; }
  double repolarised_at() const { return repolarised_at_; }

 private:
  double peak_, repolarised_at_, last_t_, last_V_, bcl_;
};

bool alternates(double a, double b, double c, double tolerance) {
  const double first = b - a, second = c - b;
  const bool swings = (first > tolerance && second < -tolerance) ||
                      (first < -tolerance && second > tolerance);
  return swings && std::fabs(second) >= kAlternansPersistence * std::fabs(first);
}

// One beat from the start of the cycle: the stimulus, then the rest of the
// cycle, with a sample at each of `times`.  False when the run failed.
bool beat(Integrator& integrator, State& s, const Cell& cell, const Protocol& p,
          std::span<const double> times, std::span<double> V, std::span<double> Ca,
          BeatShape& shape) {
  struct Stretch {
    double from, to, i_stim;
  };
  const Stretch stretches[] = {{0.0, p.stim_duration, -p.stim_amplitude},
                               {p.stim_duration, p.bcl, 0.0}};
  std::size_t k = 0;
  for (const Stretch& stretch : stretches) {
    integrator.start(cell, stretch.i_stim, stretch.from, s, stretch.to, &shape);
    for (; k < times.size() && times[k] < stretch.to; ++k) {
      State at = s;
      if (times[k] > stretch.from && !integrator.advance(times[k], at)) return false;
      V[k] = at.V;
      Ca[k] = at.Cai * kMillimolarToMicromolar;
    }
    if (!integrator.advance(stretch.to, s)) return false;
  }
  return true;
}

}  // namespace

Pacer::Pacer(const SolverSettings& settings) : integrator_(make_integrator(settings)) {}

Outcome Pacer::pace(const Cell& cell, const Protocol& p, std::span<const double> times,
                    std::span<double> V, std::span<double> Ca) {
  State s = resting_state();
  struct Swing {
    double peak, repolarised_at;
  } last[kAlternansBeats] = {};
  for (int b = 0; b < p.beats; ++b) {
    const bool recorded = b == p.beats - 1;
    BeatShape shape(0.0, s.V, p.bcl);
    if (!beat(*integrator_, s, cell, p, recorded ? times : std::span<const double>{}, V, Ca,
              shape)) {
      std::fill(V.begin(), V.end(), std::numeric_limits<double>::quiet_NaN());
      std::fill(Ca.begin(), Ca.end(), std::numeric_limits<double>::quiet_NaN());
      return Outcome::non_finite;
    }
    const int from_end = p.beats - 1 - b;
    if (from_end < kAlternansBeats)
      last[kAlternansBeats - 1 - from_end] = {shape.peak(), shape.repolarised_at()};
  }
  if (!(s.V < kRepolarisedBelow)) return Outcome::not_repolarised;
  static_assert(kAlternansBeats == 3);
  if (p.beats >= kAlternansBeats &&
      (alternates(last[0].repolarised_at, last[1].repolarised_at, last[2].repolarised_at,
                  kAlternansRepolarisationMs) ||
       alternates(last[0].peak, last[1].peak, last[2].peak, kAlternansPeakMv)))
    return Outcome::alternans;
  return Outcome::ok;
}

}  // namespace lr91
