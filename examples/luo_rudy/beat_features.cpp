#include "beat_features.h"

#include <algorithm>
#include <cstddef>

namespace lr91 {

namespace {

// The first fall through `level` (from above it to at or below it) at or
// after step `from`: its index (the step at or below) and time; the end of
// the beat if none.
struct Crossing {
  std::size_t index;
  double t;
};

Crossing fall_below(const std::vector<double>& t, const std::vector<double>& V, std::size_t from,
                    double level, double bcl) {
  for (std::size_t k = std::max<std::size_t>(from, 1); k < V.size(); ++k)
    if (V[k - 1] > level && V[k] <= level)
      return {k, t[k - 1] + (t[k] - t[k - 1]) * (V[k - 1] - level) / (V[k - 1] - V[k])};
  return {V.size(), bcl};
}

}  // namespace

BeatFeatures beat_features(const std::vector<double>& t, const std::vector<double>& V,
                           double ca_peak_um, double bcl) {
  BeatFeatures f{bcl, V.front(), ca_peak_um, V.back(), 0.0, false, false, false};
  const auto peak_at = static_cast<std::size_t>(std::max_element(V.begin(), V.end()) - V.begin());
  const double low = *std::min_element(V.begin(), V.end());
  f.peak = V[peak_at];
  const double span = f.peak - low;
  const Crossing c30 = fall_below(t, V, peak_at + 1, f.peak - 0.3 * span, bcl);
  const Crossing c90 = fall_below(t, V, peak_at + 1, f.peak - 0.9 * span, bcl);
  f.apd90 = c90.t;
  double lowest = c30.index < V.size() ? V[c30.index] : 0.0;
  for (std::size_t k = c30.index; k < c90.index; ++k) {
    lowest = std::min(lowest, V[k]);
    f.ead_rise = std::max(f.ead_rise, V[k] - lowest);
  }
  f.ead = f.ead_rise >= kEadRise;
  f.responded = f.peak > kRespondedAbove && f.peak - V.front() >= kUpstrokeRise;
  f.repolarised = f.diastolic < kRepolarisedBelow;
  return f;
}

void BeatTrack::begin(double V, double Ca_um) {
  t_.assign(1, 0.0);
  V_.assign(1, V);
  ca_peak_um_ = Ca_um;
}

void BeatTrack::step(double t, double V, double Ca_um) {
  t_.push_back(t);
  V_.push_back(V);
  ca_peak_um_ = std::max(ca_peak_um_, Ca_um);
}

BeatFeatures BeatTrack::features(double V_end, double bcl) const {
  // The last step ends at the cycle length: the integrator stops there.
  BeatFeatures f = beat_features(t_, V_, ca_peak_um_, bcl);
  f.diastolic = V_end;
  f.repolarised = V_end < kRepolarisedBelow;
  return f;
}

}  // namespace lr91
