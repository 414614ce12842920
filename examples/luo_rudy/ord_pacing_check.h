// A small CVODE pacing loop for checking the ORd model on its own: paces one
// cell at a fixed cycle length with the paper's stimulus and samples its
// last beat.  The simulator's pacing serves the studies; this one exists so
// that the model's published behaviour can be tested apart from it.
#ifndef ORD_PACING_CHECK_H
#define ORD_PACING_CHECK_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ord_model.h"

namespace ord {

struct PacingSettings {
  double bcl = 1000.0;  // cycle length, ms; the stimulus opens each cycle
  double rtol = 1e-7;
  double atol = 1e-7;        // times kStateScales, per state
  double dt_record = 0.05;   // sampling interval of the recorded beat, ms
};

// One beat sampled every dt_record ms from its stimulus (t = 0) up to, not
// including, the next one; Cai in uM.
struct SampledBeat {
  std::vector<double> t, V, Cai;
};

class PacingCheck {
 public:
  PacingCheck(const Params& params, const PacingSettings& settings);
  ~PacingCheck();
  PacingCheck(const PacingCheck&) = delete;
  PacingCheck& operator=(const PacingCheck&) = delete;

  // Paces `beats` beats from y, which ends as the state at the end of the
  // last; records that beat into `last` when given.  False when CVODE
  // failed (y is then the state it reached).
  bool pace(std::array<double, kNumStates>& y, int beats, SampledBeat* last = nullptr);

  // CVODE's internal steps and right-hand-side calls (those of its
  // difference-quotient Jacobians included) since construction.
  long steps() const { return steps_; }
  long rhs_calls() const { return rhs_calls_; }

 private:
  bool segment(double t0, double t1, double i_stim, std::array<double, kNumStates>& y,
               SampledBeat* record);

  Params params_;
  PacingSettings settings_;
  double i_stim_ = 0.0;
  long steps_ = 0, rhs_calls_ = 0;
  struct Solver;
  std::unique_ptr<Solver> solver_;
};

// What the paper reports of one beat.  APD90 is measured as the paper
// does, from the largest upstroke slope to 90 % repolarisation towards V at
// the stimulus; the library's own APD90 starts at the upstroke's crossing
// of the 10 % level instead, some 1 ms earlier.
struct BeatSummary {
  double apd90;          // ms; NaN when V does not repolarise within the beat
  double rest;           // mV, V at the stimulus
  double peak;           // mV
  double cai_diastolic;  // uM, at the stimulus
  double cai_peak;       // uM
  double cai_time_to_peak;  // ms from the stimulus
};

// All NaN for a beat of fewer than two samples.
BeatSummary summarise(const SampledBeat& beat);

inline constexpr int kPrePacedBeats = 200;

// The paper's checks: the control endocardial cell at 1 Hz (also after
// twice the beats, to show how far from steady it still is), two other
// rates, a block of IKr, IKs and ICaL each, and the other two cell types.
struct Condition {
  const char* name;
  double bcl;
  Params params;
  int beats = kPrePacedBeats;
};
std::vector<Condition> published_conditions();

struct ConditionResult {
  BeatSummary beat;
  bool ok;                  // CVODE reached the end
  double steps_per_beat;    // CVODE's internal steps
  double rhs_per_beat;      // right-hand-side calls
  double ms_per_beat;       // wall time on its thread
  std::array<double, kNumStates> state;  // at the end of the last beat
};

// Paces each condition from the published initial state for its beats, on
// up to `threads` threads, and summarises the last beat.
std::vector<ConditionResult> run_conditions(const std::vector<Condition>& conditions,
                                            const PacingSettings& settings, int threads);

// The Markdown table of docs/ord-model.md: a header, its alignment row and
// one row per condition, as the paper's quantities are printed there.
std::vector<std::string> published_table(const std::vector<Condition>& conditions,
                                         const std::vector<ConditionResult>& results);

}  // namespace ord

#endif
