/*
 * Classifies a run of beats by comparing the features of beats a fixed lag apart against
 * tolerances. judge first rules out beats that failed to repolarise or respond, then asks period
 * for the smallest repeating lag and settling whether the remaining changes die away. borderline
 * reports whether a run lies close to one of the limits, and steady applies the same lag test to
 * the latest beats only.
 */
#include "outcome_rule.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lr91 {

namespace {

// The limits are inclusive, and a NaN feature makes two beats unlike.
bool alike(const BeatFeatures& a, const BeatFeatures& b, const Tolerances& tol) {
  return std::fabs(a.apd90 - b.apd90) <= tol.apd90 && std::fabs(a.peak - b.peak) <= tol.peak &&
         std::fabs(a.ca_peak - b.ca_peak) <= tol.ca_peak &&
         std::fabs(a.diastolic - b.diastolic) <= tol.diastolic;
}

// True when no pair of beats lies p apart, so callers must bound p.
bool periodic(std::span<const BeatFeatures> beats, std::size_t p, const Tolerances& tol) {
  for (std::size_t b = 0; b + p < beats.size(); ++b)
    if (!alike(beats[b], beats[b + p], tol)) return false;
  return true;
}

// A change that is small, or smaller than the one before and of its sign,
// or of the other sign and at most kSettlingRatio times as large.
bool shrinks(double before, double after, double tol) {
  if (std::fabs(after) <= tol) return true;
  const bool same_sign = (before > 0) == (after > 0);
  // With before = -10 and after = 9, the change passes only if kSettlingRatio is at least 0.9;
  // with after = -9 it passes regardless.
  return std::fabs(after) <= (same_sign ? 1.0 : kSettlingRatio) * std::fabs(before);
}

}  // namespace

const char* outcome_name(Outcome o) {
  // Indexed by the enumerator's value, so the order must follow Outcome.
  static constexpr const char* names[kNumOutcomes] = {
      "ok", "not_repolarised", "alternans", "solver_failure", "irregular", "no_response",
      "not_settled"};
  return names[static_cast<int>(o)];
}

int judged_beats(int paced) {
  // A run no longer than the transient still has one beat judged.
  return std::clamp(paced - kTransientBeats, 1, kJudgedBeats);
}

int period(std::span<const BeatFeatures> beats, const Tolerances& tol) {
  const std::size_t n = beats.size();
  if (n < 2) return 1;
  // The smallest lag wins, and 2 * p <= n leaves at least p pairs to compare: five beats test lags
  // 1 and 2. A result of 0 means no lag fits.
  for (std::size_t p = 1; 2 * p <= n; ++p)
    if (periodic(beats, p, tol)) return static_cast<int>(p);
  return 0;
}

bool settling(std::span<const BeatFeatures> beats, const Tolerances& tol) {
  // Checks each three successive beats; fewer than three count as settling.
  for (std::size_t b = 2; b < beats.size(); ++b) {
    const BeatFeatures &x = beats[b - 2], &y = beats[b - 1], &z = beats[b];
    if (!shrinks(y.apd90 - x.apd90, z.apd90 - y.apd90, tol.apd90) ||
        !shrinks(y.peak - x.peak, z.peak - y.peak, tol.peak) ||
        !shrinks(y.ca_peak - x.ca_peak, z.ca_peak - y.ca_peak, tol.ca_peak) ||
        !shrinks(y.diastolic - x.diastolic, z.diastolic - y.diastolic, tol.diastolic))
      return false;
  }
  return true;
}

Outcome judge(std::span<const BeatFeatures> beats) {
  const auto all = [&](auto pred) { return std::all_of(beats.begin(), beats.end(), pred); };
  const auto any = [&](auto pred) { return std::any_of(beats.begin(), beats.end(), pred); };
  if (!all([](const BeatFeatures& b) { return b.repolarised; })) return Outcome::not_repolarised;
  // Must precede the irregular test, which a run without any response would also meet. An empty
  // run ends here, as no_response.
  if (!any([](const BeatFeatures& b) { return b.responded; })) return Outcome::no_response;
  if (any([](const BeatFeatures& b) { return b.ead || !b.responded; })) return Outcome::irregular;
  const int p = period(beats, kPeriodTolerances);
  // Settling is tested before alternans, so an alternation that is dying out counts as ok.
  if (p == 1 || settling(beats, kPeriodTolerances)) return Outcome::ok;
  return p == 2 ? Outcome::alternans : Outcome::irregular;
}

namespace {

// The largest change at lag p over the beats, in units of its tolerance.
double largest_change(std::span<const BeatFeatures> beats, std::size_t p, const Tolerances& tol) {
  // A result of at most 1 corresponds to periodic at the same lag; the tolerances are divisors and
  // must not be zero.
  double r = 0.0;
  for (std::size_t b = 0; b + p < beats.size(); ++b) {
    const BeatFeatures &x = beats[b], &y = beats[b + p];
    r = std::max({r, std::fabs(x.apd90 - y.apd90) / tol.apd90, std::fabs(x.peak - y.peak) / tol.peak,
                  std::fabs(x.ca_peak - y.ca_peak) / tol.ca_peak,
                  std::fabs(x.diastolic - y.diastolic) / tol.diastolic});
  }
  return r;
}

}  // namespace

bool borderline(std::span<const BeatFeatures> beats) {
  for (const BeatFeatures& b : beats)
    if ((b.ead_rise >= 0.5 * kEadRise && b.ead_rise < 2.0 * kEadRise) ||
        std::fabs(b.diastolic - kRepolarisedBelow) < kBorderlineMargin ||
        std::fabs(b.peak - kRespondedAbove) < kBorderlineMargin)
      return true;
  for (std::size_t p = 1; p <= 2; ++p) {
    const double r = largest_change(beats, p, kPeriodTolerances);
    // Within a factor of two of the limit, which lies at r = 1.
    if (r > 0.5 && r < 2.0) return true;
  }
  return false;
}

bool steady(std::span<const BeatFeatures> beats, int window, const Tolerances& tol) {
  const auto n = beats.size(), w = static_cast<std::size_t>(window);
  for (std::size_t p = 1; 2 * p <= kJudgedBeats; ++p) {
    // Larger lags need still more beats, hence break.
    if (n < w + p) break;
    // The last w + p beats give exactly w pairs: a window of 3 at lag 2 compares three pairs among
    // the last five beats.
    if (periodic(beats.subspan(n - w - p), p, tol)) return true;
  }
  return false;
}

Tolerances steady_tolerances(double bcl) {
  // Rows by the longest cycle length they serve.  Measured on the default
  // population at rtol 1e-6 (docs/population.md): APD90 within 0.05 ms of
  // beat 200 at 1000 ms and 400 ms.
  struct Row {
    double up_to_bcl;
    Tolerances tol;
  };
  static constexpr Row rows[] = {
      {500.0, {0.02, 0.02, 0.002, 0.02}},
      {INFINITY, {0.05, 0.05, 0.005, 0.05}},
  };
  // The first row that fits wins, so rows must ascend: 500 takes the first, 1000 the second.
  for (const Row& r : rows)
    if (bcl <= r.up_to_bcl) return r.tol;
  // Reached only for a NaN cycle length, which fails every comparison.
  return rows[std::size(rows) - 1].tol;
}

}  // namespace lr91
