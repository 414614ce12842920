// A cell's outcome, judged by period over its last beats, and the test of
// a steady state that ends pacing with --beats auto.
#ifndef OUTCOME_RULE_H
#define OUTCOME_RULE_H

#include <cstdint>
#include <span>

#include "beat_features.h"

namespace lr91 {

// The values of outcome.npy.
enum class Outcome : std::uint8_t {
  ok = 0,               // period 1 over the judged beats, or settling towards it
  not_repolarised = 1,  // some judged beat ends at or above kRepolarisedBelow
  alternans = 2,        // period 2
  solver_failure = 3,   // a state became NaN or infinite, or the integrator gave up
  irregular = 4,        // an EAD, a skipped beat, a period of 3 or more, or none
  no_response = 5,      // no judged beat responds to its stimulus
  not_settled = 6,      // --beats auto: no steady state within the most beats allowed
};
inline constexpr int kNumOutcomes = 7;
const char* outcome_name(Outcome o);

// Beats judged: the last kJudgedBeats, or all but the first
// kTransientBeats when fewer were paced (the first beats from rest may end
// late and leave the next without a response), at least the last one.
inline constexpr int kJudgedBeats = 8;
inline constexpr int kTransientBeats = 2;
// --beats auto judges a full window: it stops no earlier than this.
inline constexpr int kFewestAutoBeats = kJudgedBeats + kTransientBeats;
int judged_beats(int paced);

struct Tolerances {
  double apd90;      // ms
  double peak;       // mV
  double ca_peak;    // uM
  double diastolic;  // mV
};

// Two beats are alike when every feature differs by at most its tolerance.
inline constexpr Tolerances kPeriodTolerances = {1.0, 1.0, 0.05, 0.5};
// A sequence still settling: for every feature, each beat-to-beat change
// within the tolerance, or no larger than the one before and of its sign
// (a monotone approach), or of the other sign and at most kSettlingRatio
// times as large (a swing dying out).
inline constexpr double kSettlingRatio = 0.8;

// The smallest p (up to half the beats) such that every beat is alike the
// one p later; 0 if none.
int period(std::span<const BeatFeatures> beats, const Tolerances& tolerance);
bool settling(std::span<const BeatFeatures> beats, const Tolerances& tolerance);

// In order: not repolarised, no response, irregular (EAD or skipped beat),
// ok (period 1, or settling), alternans (period 2), irregular (period 3 or
// more, or none).  `beats` are the judged beats.
Outcome judge(std::span<const BeatFeatures> beats);

// Judged beats whose class could flip with a small change of the solution:
// some beat's EAD rise within a factor of 2 of kEadRise, its V at the next
// stimulus within kBorderlineMargin of kRepolarisedBelow, its peak within
// kBorderlineMargin of kRespondedAbove, or the largest beat-to-beat change
// at a lag of 1 or 2 beats between half and twice its alike tolerance.
// A skipped beat after a short diastole is not foreseen by these: set 88 of
// the seed-5 population (APD90 622 ms at 1000 ms) is ok at rtol 1e-6 with
// CVODE, and at 1e-8 and 1e-10 one of its judged beats does not answer;
// flagging every such diastole (under 45 % of the cycle) paced 65 % of the
// default population again at 400 ms.  The NDF integrator at the default
// tolerance gets set 88 right.
inline constexpr double kBorderlineMargin = 5.0;  // mV
bool borderline(std::span<const BeatFeatures> beats);

// --beats auto: the last `window` beat-to-beat changes at lag p, for some
// p up to kJudgedBeats / 2, all within `tolerance`.
bool steady(std::span<const BeatFeatures> beats, int window, const Tolerances& tolerance);

// Default steady-state tolerances for a cycle length (ms): shorter cycles
// settle by smaller steps and their beats cost less, so they are held to
// tighter ones.
Tolerances steady_tolerances(double bcl);

}  // namespace lr91

#endif
