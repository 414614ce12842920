/*
 * Integrates one cell beat by beat with CVODE and reduces the last beat to a few numbers, for one
 * condition or for a list spread over threads. run_conditions builds a separate PacingCheck for
 * each condition, pace splits every beat into a stimulated and an unstimulated segment, and
 * segment advances the solver and takes the samples. The cell's state travels between segments in
 * the caller's array, while the solver's own vector is refilled at each start. summarise then
 * reads the samples, and published_table pairs results with conditions by index, so both lists
 * must keep the same order.
 */
#include "ord_pacing_check.h"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace ord {

// Owns the SUNDIALS handles. They start null so that a constructor that throws halfway still
// releases what it had made: solver_ is already built by then, and its destructor runs although
// ~PacingCheck does not.
struct PacingCheck::Solver {
  SUNContext context = nullptr;
  N_Vector y = nullptr, atol = nullptr, sample = nullptr;
  SUNMatrix matrix = nullptr;
  SUNLinearSolver linear = nullptr;
  void* mem = nullptr;

  // The context goes last because the other objects were created with it.
  ~Solver() {
    if (mem) CVodeFree(&mem);
    if (linear) SUNLinSolFree(linear);
    if (matrix) SUNMatDestroy(matrix);
    if (sample) N_VDestroy(sample);
    if (atol) N_VDestroy(atol);
    if (y) N_VDestroy(y);
    if (context) SUNContext_Free(&context);
  }
};

namespace {

// Pointers rather than copies, so that rhs reads the current stimulus and adds to the owner's call
// count.
struct RhsData {
  const Params* params;
  const double* i_stim;
  long* calls;
};

int rhs(realtype, N_Vector y, N_Vector dydt, void* data) {
  const RhsData& d = *static_cast<const RhsData*>(data);
  ++*d.calls;
  double* out = N_VGetArrayPointer(dydt);
  derivatives(N_VGetArrayPointer(y), out, *d.params, *d.i_stim);
  for (int k = 0; k < kNumStates; ++k)
    if (!std::isfinite(out[k])) return 1;  // recoverable: CVODE retries a shorter step
  return 0;
}

// Replaces CVODE's default handler, which prints its messages; failures still reach the caller
// through the return codes.
void silent(int, const char*, const char*, char*, void*) {}

}  // namespace

PacingCheck::PacingCheck(const Params& params, const PacingSettings& settings)
    : params_(params), settings_(settings), solver_(std::make_unique<Solver>()) {
  Solver& s = *solver_;
  if (SUNContext_Create(nullptr, &s.context) != 0) throw std::runtime_error("no SUNDIALS context");
  s.y = N_VNew_Serial(kNumStates, s.context);
  s.atol = N_VNew_Serial(kNumStates, s.context);
  s.sample = N_VNew_Serial(kNumStates, s.context);
  s.mem = CVodeCreate(CV_BDF, s.context);
  if (!s.y || !s.atol || !s.sample || !s.mem) throw std::runtime_error("cannot set up CVODE");
  const auto start = initial_state(params.celltype);
  for (int k = 0; k < kNumStates; ++k) {
    N_VGetArrayPointer(s.y)[k] = start[k];
    // One tolerance per state: a single value suited to V in mV would be far too loose for calcium
    // near 1e-4 mM.
    N_VGetArrayPointer(s.atol)[k] = settings.atol * kStateScales[k];
  }
  s.matrix = SUNDenseMatrix(kNumStates, kNumStates, s.context);
  if (s.matrix) s.linear = SUNLinSol_Dense(s.y, s.matrix, s.context);
  // CVodeInit has to come before the tolerances and the linear solver, and the || chain stops at
  // the first failure. A failed matrix shows up here as a null s.linear. No Jacobian function is
  // given, so CVODE forms the dense matrix by difference quotients through rhs.
  if (!s.linear || CVodeInit(s.mem, rhs, 0.0, s.y) != CV_SUCCESS ||
      CVodeSVtolerances(s.mem, settings.rtol, s.atol) != CV_SUCCESS ||
      CVodeSetLinearSolver(s.mem, s.linear, s.matrix) != CV_SUCCESS ||
      CVodeSetErrHandlerFn(s.mem, silent, nullptr) != CV_SUCCESS ||
      CVodeSetMaxNumSteps(s.mem, 200000) != CV_SUCCESS)
    throw std::runtime_error("cannot set up CVODE");
}

PacingCheck::~PacingCheck() = default;

// Integrates from t0 to t1 under a constant stimulus. y is copied in and, even after a failure,
// copied back out.
bool PacingCheck::segment(double t0, double t1, double i_stim, std::array<double, kNumStates>& y,
                          SampledBeat* record) {
  Solver& s = *solver_;
  // Lives only for this call, which is why the user data is set again on every segment before
  // CVODE runs.
  RhsData data{&params_, &i_stim_, &rhs_calls_};
  i_stim_ = i_stim;
  double* state = N_VGetArrayPointer(s.y);
  for (int k = 0; k < kNumStates; ++k) state[k] = y[k];
  // The stimulus switches at t0 and t1: a fresh start on each side, and a
  // stop time so that no step crosses the switch.
  bool ok = CVodeReInit(s.mem, t0, s.y) == CV_SUCCESS &&
            CVodeSetUserData(s.mem, &data) == CV_SUCCESS &&
            CVodeSetStopTime(s.mem, t1) == CV_SUCCESS;
  double reached = t0;
  // Sample numbers run on through the beat's segments.
  long sample = record ? static_cast<long>(record->t.size()) : 0;
  while (ok && reached < t1) {
    // One step at a time, so that samples can be interpolated between calls. Arrival at the stop
    // time returns a positive code, hence >= 0 and not a test for CV_SUCCESS.
    ok = CVode(s.mem, t1, s.y, &reached, CV_ONE_STEP) >= 0;
    ++steps_;
    if (!ok || !record) continue;
    // Samples strictly before t1 belong to this segment.
    for (double ts = sample * settings_.dt_record; ts <= reached && ts < t1;
         ts = ++sample * settings_.dt_record) {
      // CVODE interpolates only within the step just taken, so the samples it covers must be drawn
      // before the next one. With dt_record 0.05, the stimulus segment takes samples 0 to 9 (0 to
      // 0.45 ms), and sample 10 at 0.5 ms is left to the next segment.
      ok = CVodeGetDky(s.mem, ts, 0, s.sample) == CV_SUCCESS;
      if (!ok) break;
      const double* x = N_VGetArrayPointer(s.sample);
      record->t.push_back(ts);
      record->V.push_back(x[kV]);
      record->Cai.push_back(x[kCai] * 1e3);
    }
  }
  for (int k = 0; k < kNumStates; ++k) y[k] = state[k];
  return ok;
}

// With no beats it returns true and leaves y and last untouched.
bool PacingCheck::pace(std::array<double, kNumStates>& y, int beats, SampledBeat* last) {
  for (int beat = 0; beat < beats; ++beat) {
    SampledBeat* record = beat + 1 == beats ? last : nullptr;
    // Emptied first because segment takes its next sample number from the record's size.
    if (record) *record = {};
    // Each beat on its own clock: the model is autonomous, and small times
    // keep the sampling instants exact.
    if (!segment(0.0, kStimDuration, kStimAmplitude, y, record) ||
        !segment(kStimDuration, settings_.bcl, 0.0, y, record))
      return false;
  }
  return true;
}

}  // namespace ord

namespace ord {

BeatSummary summarise(const SampledBeat& b) {
  const double nan = std::nan("");
  BeatSummary s{nan, nan, nan, nan, nan, nan};
  const std::size_t n = b.V.size();
  if (n < 2 || b.t.size() != n || b.Cai.size() != n) return s;
  std::size_t ipeak = 0, ica = 0;
  for (std::size_t k = 1; k < n; ++k) {
    // The strict comparison keeps the earliest of equal maxima.
    if (b.V[k] > b.V[ipeak]) ipeak = k;
    if (b.Cai[k] > b.Cai[ica]) ica = k;
  }
  // The sample at t = 0, before the stimulus has acted.
  s.rest = b.V[0];
  s.peak = b.V[ipeak];
  s.cai_diastolic = b.Cai[0];
  s.cai_peak = b.Cai[ica];
  s.cai_time_to_peak = b.t[ica];
  // The largest slope over the samples up to the peak: the instant of the
  // upstroke, as the paper's APD starts from it.
  std::size_t iup = 1;
  for (std::size_t k = 1; k <= ipeak; ++k)
    if (b.V[k] - b.V[k - 1] > b.V[iup] - b.V[iup - 1]) iup = k;
  // Midpoint of the steepest interval. If the peak is the first sample the search above does not
  // run and iup stays 1, a valid index since n is at least 2.
  const double upstroke = 0.5 * (b.t[iup] + b.t[iup - 1]);
  // For example, rest -88 and peak 40 give 40 - 0.9 * 128 = -75.2 mV.
  const double level = s.peak - 0.9 * (s.peak - s.rest);
  for (std::size_t k = ipeak; k + 1 < n; ++k)
    if (b.V[k] >= level && b.V[k + 1] < level) {
      // Linear interpolation; the divisor is not zero because the two samples lie on either side
      // of the level. From -75.0 at 300 ms to -75.4 at 300.05 ms, a level of -75.2 is crossed at
      // 300.025 ms. Without a crossing apd90 stays NaN.
      const double crossing = b.t[k] + (level - b.V[k]) / (b.V[k + 1] - b.V[k]) * (b.t[k + 1] - b.t[k]);
      s.apd90 = crossing - upstroke;
      break;
    }
  return s;
}

std::vector<Condition> published_conditions() {
  Params control;
  Params ikr = control, iks = control, ical = control, epi = control, mid = control;
  epi.celltype = CellType::epi;
  mid.celltype = CellType::mid;
  // The scales are the fraction left: 0.5 is a half block, 0.0 a full one.
  ikr.GKr = 0.5;
  iks.GKs = 0.0;
  ical.PCa = 0.5;
  return {
      {"control, CL 1000 ms", 1000.0, control},
      {"control, CL 1000 ms", 1000.0, control, 2 * kPrePacedBeats},
      {"CL 500 ms", 500.0, control},
      {"CL 2000 ms", 2000.0, control},
      {"IKr 50 % block", 1000.0, ikr},
      {"IKs full block", 1000.0, iks},
      {"ICaL 50 % block", 1000.0, ical},
      {"epicardial, CL 1000 ms", 1000.0, epi},
      {"M cell, CL 1000 ms", 1000.0, mid},
  };
}

std::vector<ConditionResult> run_conditions(const std::vector<Condition>& conditions,
                                            const PacingSettings& settings, int threads) {
  std::vector<ConditionResult> results(conditions.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker, and each worker writes only its own
    // slot of the presized results, so no lock is needed.
    for (std::size_t c; (c = next++) < conditions.size();) {
      PacingSettings s = settings;
      // The condition's cycle length overrides the one in settings.
      s.bcl = conditions[c].bcl;
      const auto start = std::chrono::steady_clock::now();
      PacingCheck check(conditions[c].params, s);
      auto y = initial_state(conditions[c].params.celltype);
      SampledBeat last;
      const int beats = conditions[c].beats;
      results[c].ok = check.pace(y, beats, &last);
      // A failed condition gets zeros here, not NaN, so readers must check ok first.
      results[c].beat = results[c].ok ? summarise(last) : BeatSummary{};
      results[c].state = y;
      // beats is a divisor here and below, so a condition needs at least one.
      results[c].steps_per_beat = static_cast<double>(check.steps()) / beats;
      results[c].rhs_per_beat = static_cast<double>(check.rhs_calls()) / beats;
      const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
      results[c].ms_per_beat = spent.count() / beats;
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too: 4 threads means 3 spawned.
  for (int k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return results;
}

}  // namespace ord

namespace ord {

std::vector<std::string> published_table(const std::vector<Condition>& conditions,
                                         const std::vector<ConditionResult>& results) {
  std::vector<std::string> lines = {
      "| condition | beats | APD90 (ms) | V at stimulus (mV) | peak V (mV) | Cai at stimulus (µM) | "
      "Cai peak (µM) | Cai time to peak (ms) | CVODE steps per beat |",
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|"};
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    const BeatSummary& b = results[c].beat;
    char row[256];
    // The failure row pads with six empty cells to keep the header's nine columns.
    if (!results[c].ok)
      std::snprintf(row, sizeof row, "| %s | %d | solver failure | | | | | | |",
                    conditions[c].name, conditions[c].beats);
    else
      std::snprintf(row, sizeof row, "| %s | %d | %.1f | %.2f | %.1f | %.4f | %.3f | %.1f | %.0f |",
                    conditions[c].name, conditions[c].beats, b.apd90, b.rest, b.peak, b.cai_diastolic, b.cai_peak,
                    b.cai_time_to_peak, results[c].steps_per_beat);
    lines.emplace_back(row);
  }
  return lines;
}

}  // namespace ord
