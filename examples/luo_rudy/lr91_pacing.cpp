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

std::vector<double> recording_times(const Protocol& p) {
  const std::vector<double> one = record_times(p);
  std::vector<double> times;
  times.reserve(one.size() * static_cast<std::size_t>(p.recorded_beats));
  for (int r = 0; r < p.recorded_beats; ++r)
    for (const double t : one) times.push_back(static_cast<double>(r) * p.bcl + t);
  return times;
}

Protocol for_model(const cellmodel::Model& model) {
  Protocol p;
  p.stim_amplitude = model.stim_amplitude;
  p.stim_duration = model.stim_duration;
  return p;
}

namespace {

// One beat of `length` ms from its stimulus: the stimulus, then the rest of
// the cycle, with a sample at each of `times`.  False when the run failed.
bool beat(Integrator& integrator, std::vector<double>& s, std::vector<double>& at,
          const cellmodel::Model& model, const cellmodel::Cell& cell, const Protocol& p,
          double length, std::span<const double> times, std::span<double> V, std::span<double> Ca,
          BeatTrack& track) {
  struct Stretch {
    double from, to, i_stim;
  };
  const Stretch stretches[] = {{0.0, p.stim_duration, -p.stim_amplitude},
                               {p.stim_duration, length, 0.0}};
  const auto v = static_cast<std::size_t>(model.v_index), ca = static_cast<std::size_t>(model.ca_index);
  track.begin(s[v], s[ca] * model.ca_to_um);
  std::size_t k = 0;
  for (const Stretch& stretch : stretches) {
    integrator.start(cell, stretch.i_stim, stretch.from, s.data(), stretch.to, &track);
    for (; k < times.size() && times[k] < stretch.to; ++k) {
      at = s;
      if (times[k] > stretch.from && !integrator.advance(times[k], at.data())) return false;
      V[k] = at[v];
      Ca[k] = at[ca] * model.ca_to_um;
    }
    if (!integrator.advance(stretch.to, s.data())) return false;
  }
  return true;
}

}  // namespace

Pacer::Pacer(const SolverSettings& settings, const cellmodel::Model& model, int variant)
    : model_(model), settings_(settings), initial_(model.initial_state(variant)),
      integrator_(make_integrator(model, settings)) {}

Paced Pacer::pace(const cellmodel::Cell& cell, const Protocol& p, std::span<const double> times,
                  std::span<double> V, std::span<double> Ca) {
  // Below this a tighter solve is no more accurate: rounding dominates.
  constexpr double kTightestRtol = 1e-12;
  const Paced first = pace_with(*integrator_, cell, p, times, V, Ca);
  if (!first.borderline || settings_.recheck_factor <= 0.0 ||
      settings_.rtol * settings_.recheck_factor < kTightestRtol ||
      first.outcome == Outcome::solver_failure)
    return first;
  if (!recheck_) {
    SolverSettings tight = settings_;
    tight.rtol *= settings_.recheck_factor;
    tight.atol *= settings_.recheck_factor;
    recheck_ = make_integrator(model_, tight);
  }
  Paced second = pace_with(*recheck_, cell, p, times, V, Ca);
  if (second.outcome == Outcome::solver_failure) {
    // The tighter solve gave up where the first did not: keep the first.
    pace_with(*integrator_, cell, p, times, V, Ca);
    Paced kept = first;
    kept.rechecked = true;
    return kept;
  }
  second.rechecked = true;
  second.changed = second.outcome != first.outcome;
  return second;
}

Paced Pacer::pace_with(Integrator& integrator, const cellmodel::Cell& cell, const Protocol& p,
                       std::span<const double> times, std::span<double> V, std::span<double> Ca) {
  integrator.reset();
  std::vector<double> s = initial_, at(s.size());
  const double& V_now = s[static_cast<std::size_t>(model_.v_index)];
  std::vector<BeatFeatures> history;
  BeatTrack track;
  const std::size_t length = times.size();
  const int recorded = p.recorded_beats;
  // With an S2, the beat before the recorded one is cut short at the S2.
  const int short_beat = p.s2_interval > 0.0 ? 1 : 0;
  // The first recorded beat: fixed for a given count, found for auto.
  int record_from = p.auto_beats ? -1 : p.beats - recorded;
  bool settled = false;
  for (int b = 0; record_from < 0 || b < record_from + recorded; ++b) {
    const bool recording = record_from >= 0 && b >= record_from;
    const bool cut = short_beat && b == record_from - 1;
    const double beat_length = cut ? p.s2_interval : p.bcl;
    const std::size_t offset = recording ? static_cast<std::size_t>(b - record_from) * length : 0;
    if (!beat(integrator, s, at, model_, cell, p, beat_length,
              recording ? times : std::span<const double>{}, V.subspan(offset),
              Ca.subspan(offset), track)) {
      std::fill(V.begin(), V.end(), std::numeric_limits<double>::quiet_NaN());
      std::fill(Ca.begin(), Ca.end(), std::numeric_limits<double>::quiet_NaN());
      return {Outcome::solver_failure, b + 1, false};
    }
    history.push_back(track.features(V_now, beat_length));
    if (record_from < 0) {
      const int paced = b + 1;
      if (paced >= kFewestAutoBeats && steady(history, p.steady_window, p.steady_tolerance)) {
        settled = true;
        record_from = paced + short_beat;
      } else if (paced == p.beats - recorded - short_beat) {
        record_from = paced + short_beat;
      }
    }
  }
  // The S1 beats are judged; the S2 beat only by whether it answered and
  // ended repolarised.
  const int paced = static_cast<int>(history.size());
  const int s1 = std::max(1, paced - 2 * short_beat);
  const std::span<const BeatFeatures> judged(history.data() + s1 - judged_beats(s1),
                                             static_cast<std::size_t>(judged_beats(s1)));
  Outcome outcome = judge(judged);
  if (p.auto_beats && !settled && outcome == Outcome::ok) outcome = Outcome::not_settled;
  if (short_beat && outcome == Outcome::ok) {
    const BeatFeatures& s2 = history.back();
    if (!s2.repolarised) outcome = Outcome::not_repolarised;
    else if (!s2.responded) outcome = Outcome::no_response;
  }
  return {outcome, paced, borderline(judged)};
}

}  // namespace lr91
