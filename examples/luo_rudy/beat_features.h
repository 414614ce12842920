// What each paced beat is judged by: a few numbers taken from the
// integrator's own steps, so that beats that are not recorded cost no
// interpolation.
#ifndef BEAT_FEATURES_H
#define BEAT_FEATURES_H

#include <vector>

#include "integrator.h"

namespace lr91 {

// A beat ends repolarised when V is below this at its end, the next stimulus.
inline constexpr double kRepolarisedBelow = -70.0;  // mV
// A beat responds when its peak is above kRespondedAbove and at least
// kUpstrokeRise above V at its stimulus; the stimulus alone lifts V by
// some 40 mV.
inline constexpr double kRespondedAbove = 0.0;  // mV
inline constexpr double kUpstrokeRise = 50.0;   // mV
// An early afterdepolarisation: V rises by at least kEadRise above its
// lowest value since the first fall through the 30 % level after the peak,
// before the first fall through the 90 % level: the package's one EAD rule
// (python/cost_terms/beats/eads.py, count_eads), with a beat judged
// irregular when that count is at least 1.  Deliberate differences, each
// checked by examples/tests/test_outcome_classes.py against count_eads:
// - the amount: 10 mV here, where the package's EAD_MIN_RISE is 3 mV,
//   which counts the model's early-plateau dome, no EAD: 75 of the 861 ok
//   cells of the default population at 20 beats, none at 10 mV;
// - the peak is the beat's largest V on the integrator's steps (the
//   package takes it from the first half of the beat's axis, which holds
//   the upstroke of a paced beat), and the levels are formed as
//   peak - f·span, not the library's (1 - f)·span + low: they differ by
//   rounding only.
inline constexpr double kEadRise = 10.0;  // mV

struct BeatFeatures {
  double apd90;      // ms from the stimulus to the fall below the 90 % level; the cycle length if none
  double peak;       // mV, the largest V
  double ca_peak;    // uM, the largest Cai
  double diastolic;  // mV, V at the end of the beat
  double ead_rise;   // mV, the largest rise between the 30 % and 90 % crossings
  bool responded;
  bool repolarised;
  bool ead;
};

// Levels x % of the way down from the peak to the lowest V of the beat.
// Times are linear between step ends.
BeatFeatures beat_features(const std::vector<double>& t, const std::vector<double>& V,
                           double ca_peak_um, double bcl);

// Collects a beat's steps for beat_features.
class BeatTrack final : public StepWatch {
 public:
  void begin(double V, double Ca_um);
  void step(double t, double V, double Ca_um) override;
  BeatFeatures features(double V_end, double bcl) const;

 private:
  std::vector<double> t_, V_;
  double ca_peak_um_ = 0.0;
};

}  // namespace lr91

#endif
