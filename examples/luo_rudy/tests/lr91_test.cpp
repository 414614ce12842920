// The simulator's own checks: sampling instants, the right-hand side, the
// solvers against a tight solution, beat features and outcome classes,
// pacing to a steady state, given scalings, the .npy header and
// thread-independent output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cost_terms.h"
#include "lr91_model.h"
#include "lr91_pacing.h"
#include "npy_file.h"
#include "outcome_rule.h"
#include "population_run.h"
#include "scalings_file.h"

namespace {

using lr91::Outcome;

// V and Ca hold the recorded beats back to back, while t holds the instants of a single beat, so
// V.size() is t.size() times the protocol's recorded_beats.
struct Beat {
  std::vector<double> t, V, Ca;
  Outcome outcome;
  int beats;
};

// Paces one cell through the same model interface and Pacer for every pacing test here. Empty
// braces for g give the control cell, and a defaulted solver gives the default tolerances.
Beat run(const lr91::Conductances& g, const lr91::Protocol& p,
         const lr91::SolverSettings& solver = {}) {
  Beat b{lr91::record_times(p), {}, {}, Outcome::ok, 0};
  // The buffers need their full size before pace() is called, since it is handed them to fill.
  // With the default 2980 instants and two recorded beats that is 5960 values each.
  const std::size_t length = b.t.size() * static_cast<std::size_t>(p.recorded_beats);
  b.V.resize(length);
  b.Ca.resize(length);
  // The scalings are positional from here on: GNa, Gsi, GK, GK1, GKp, Gb, the same order as the
  // header of the scalings file. Swapping two would still compile and silently scale the wrong
  // current.
  const lr91::Scalings scalings = {g.g_na, g.g_si, g.g_k, g.g_k1, g.g_kp, g.g_b};
  const auto cell = cellmodel::default_model().make_cell(scalings, 0);
  const lr91::Paced paced = lr91::Pacer(solver).pace(*cell, p, b.t, b.V, b.Ca);
  b.outcome = paced.outcome;
  b.beats = paced.beats;
  return b;
}

// Spread-out scalings for tests that need many different cells; populations
// themselves are drawn by the driver.
std::vector<lr91::Scalings> test_scalings(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Drawing the exponent uniformly makes halving as likely as doubling: -1 gives a factor of 0.5,
  // 0 gives 1, and values near 1 approach 2.
  std::uniform_real_distribution<double> log2_scale(-1.0, 1.0);
  std::vector<lr91::Scalings> sets(count, lr91::Scalings(lr91::kNumConductances));
  for (auto& set : sets)
    for (double& s : set) s = std::exp2(log2_scale(rng));
  return sets;
}

// Passes t.size() as the length, so only the first recorded beat is measured even when V holds
// several.
double apd90(const Beat& b) {
  std::vector<double> scratch(b.t.size());
  return apd(b.V.data(), b.t.data(), 90, static_cast<int>(b.t.size()), scratch.data());
}

TEST(RecordTimes, FineOverTheUpstrokeThenCoarse) {
  const lr91::Protocol p;  // 0.01 ms for 10 ms, then 0.5 ms up to 1000 ms
  const std::vector<double> t = lr91::record_times(p);
  // 10 ms / 0.01 ms gives 1000 fine samples and (1000 - 10) ms / 0.5 ms gives 1980 coarse ones.
  // The end of the cycle is excluded, so the last instant is 10 + 1979 * 0.5 = 999.5 ms.
  ASSERT_EQ(t.size(), 1000u + 1980u);
  EXPECT_EQ(t[0], 0.0);
  // Exact equality holds only if instants are computed as index times step; adding 0.01 repeatedly
  // would accumulate rounding error.
  EXPECT_EQ(t[999], 999 * 0.01);
  EXPECT_EQ(t[1000], 10.0);
  EXPECT_EQ(t.back(), 999.5);
  for (std::size_t k = 1; k < t.size(); ++k) ASSERT_LT(t[k - 1], t[k]) << "at " << k;

  lr91::Protocol uniform;
  // A zero upstroke step switches the fine section off, leaving one uniform grid over the whole
  // cycle.
  uniform.dt_upstroke = 0.0;
  uniform.bcl = 300.0;
  uniform.dt_record = 0.1;  // 300 / 0.1 rounds to 2999.9999999999995
  const std::vector<double> u = lr91::record_times(uniform);
  // Truncating the quotient would give 2999 samples and lose the last one, so the count has to be
  // rounded to the nearest integer.
  ASSERT_EQ(u.size(), 3000u);
  EXPECT_EQ(u[2999], 2999 * 0.1);
}

TEST(Model, RemovableSingularitiesAreContinuous) {
  // alpha_m is 0/0 at V = -47.13 and the IK inactivation at V = -77.
  const lr91::Cell cell = lr91::make_cell({});
  for (double v : {-47.13, -77.0}) {
    lr91::State at = lr91::resting_state(), near = at;
    at.V = v;
    near.V = v + 1e-6;
    // A NaN from an unhandled 0/0 fails this comparison too, so it checks that the value at the
    // singular voltage is finite as well as close to its neighbour 1e-6 mV away.
    EXPECT_NEAR(lr91::ionic_current(at, cell), lr91::ionic_current(near, cell), 1e-5) << v;
    const auto rate_at = lr91::to_array(lr91::derivatives(at, cell, 0.0));
    const auto rate_near = lr91::to_array(lr91::derivatives(near, cell, 0.0));
    // The tolerance is absolute for small rates and relative for large ones, because the states'
    // derivatives can differ widely in size.
    for (int k = 0; k < lr91::kNumStates; ++k)
      EXPECT_NEAR(rate_at[k], rate_near[k], 1e-5 * (1.0 + std::fabs(rate_near[k])))
          << "V = " << v << ", state " << k;
  }
}

TEST(Model, VariantsShareTheirNernstPotentialsUpToNai) {
  const lr91::Cell paper = lr91::make_cell({}), later = lr91::make_cell({}, lr91::Variant::later);
  // RT/F ln(18 / 10): the only reversal potential Nai moves much.
  EXPECT_NEAR(later.e_na - paper.e_na, 26.7112 * std::log(1.8), 1e-3);
  EXPECT_EQ(paper.e_k1, later.e_k1);
  // The later Esi is the paper's at Cai / 1.8 mM.
  for (double cai : {1e-4, 2e-4, 7e-3}) {
    // As ln(cai / 1.8) = ln(cai) - ln(1.8), agreement at several concentrations needs equal slopes
    // and offsets that differ by slope * ln(1.8).
    const double later_esi = later.esi_offset - later.esi_slope * std::log(cai);
    EXPECT_NEAR(later_esi, paper.esi_offset - paper.esi_slope * std::log(cai / 1.8), 1e-12);
  }
}

TEST(Model, VariantNamesRoundTrip) {
  for (const lr91::Variant v : {lr91::Variant::paper, lr91::Variant::later})
    EXPECT_EQ(lr91::variant_named(lr91::variant_name(v)), v);
  EXPECT_STREQ(lr91::variant_name(lr91::Variant::later), "later");
  // The lookup is case-sensitive, and an unknown or empty name yields an empty result instead of a
  // default variant.
  EXPECT_FALSE(lr91::variant_named("Paper"));
  EXPECT_FALSE(lr91::variant_named(""));
}

// The control cell's second beat against a CVODE run at far tighter
// tolerances: the defaults are within 0.1 ms and 0.1 mV.
TEST(Pacing, DefaultTolerancesConvergeToTheTightSolution) {
  lr91::Protocol p;
  p.beats = 2;
  const Beat b = run({}, p), reference = run({}, p, {1e-9, 1e-9, lr91::Method::cvode});
  // These stop the test early because a failed solve records NaN, which would make the comparisons
  // below meaningless.
  ASSERT_EQ(b.outcome, Outcome::ok);
  ASSERT_EQ(reference.outcome, Outcome::ok);
  const int n = static_cast<int>(b.t.size());
  EXPECT_NEAR(apd90(b), apd90(reference), 0.1);
  EXPECT_NEAR(array_max_double(b.V.data(), n), array_max_double(reference.V.data(), n), 0.1);
  // The upstroke slope is compared relatively, to 0.1 %, whereas the peaks and the APD90 have
  // absolute limits.
  const double slope = dv_dt_max(reference.V.data(), reference.t.data(), n);
  EXPECT_NEAR(dv_dt_max(b.V.data(), b.t.data(), n), slope, 1e-3 * slope);
  EXPECT_NEAR(array_max_double(b.Ca.data(), n), array_max_double(reference.Ca.data(), n), 1e-3);
}

// Scalings from the population of seed 1: a cell whose first beat from rest
// ends unrepolarised and whose next beats swing towards a steady state, and
// one that settles into 2:1 alternation.
constexpr lr91::Conductances kLateFirstBeat = {1.680464129065567,  1.5566954761187912,
                                               0.5984504463983518, 1.6402372294416114,
                                               0.5728161103392237, 1.2910349492124942};
constexpr lr91::Conductances kTwoToOne = {0.90503557137027668, 1.4808201986466485,
                                          0.91800012482206861, 0.79736593523953425,
                                          1.7767637700913612,  0.8163432231403156};

// The 2:1 cell shows how the class depends on the beats available: with two beats the judged one
// is unanswered, with three it is answered, and from four the alternation itself is classed as
// not_repolarised.
TEST(Pacing, OutcomesOfSimulatedCells) {
  lr91::Conductances long_plateau;  // far more Isi than IK can end within a cycle
  long_plateau.g_si = 4.0;
  long_plateau.g_k = 0.25;
  lr91::Conductances absurd;
  // Finite, unlike the NaN and infinite cases below, so a check of the inputs for finiteness alone
  // would not produce the expected solver_failure.
  absurd.g_na = 1e300;
  struct Case {
    const char* name;
    lr91::Conductances g;
    int beats;
    Outcome expected;
  };
  const Case cases[] = {
      {"late first beat", kLateFirstBeat, 1, Outcome::not_repolarised},
      {"late first beat, later beats fine", kLateFirstBeat, 5, Outcome::ok},
      {"2:1, judged on its one unanswered beat", kTwoToOne, 2, Outcome::no_response},
      {"2:1, judged on its one answered beat", kTwoToOne, 3, Outcome::ok},
      {"2:1", kTwoToOne, 4, Outcome::not_repolarised},
      {"long plateau", long_plateau, 3, Outcome::not_repolarised},
      {"no INa", {0, 1, 1, 1, 1, 1}, 4, Outcome::no_response},
      {"absurd GNa", absurd, 3, Outcome::solver_failure},
      {"NaN scaling", {NAN, 1, 1, 1, 1, 1}, 1, Outcome::solver_failure},
      {"infinite scaling", {1, 1, INFINITY, 1, 1, 1}, 1, Outcome::solver_failure},
  };
  for (const Case& c : cases) {
    lr91::Protocol p;
    p.beats = c.beats;
    const Beat b = run(c.g, p);
    EXPECT_EQ(b.outcome, c.expected) << c.name;
    // Both flags start true and are narrowed sample by sample. A trace that is only partly NaN
    // leaves both false and therefore fails whichever outcome was expected.
    bool all_nan = true, all_finite = true;
    for (std::size_t k = 0; k < b.V.size(); ++k) {
      all_nan = all_nan && std::isnan(b.V[k]) && std::isnan(b.Ca[k]);
      all_finite = all_finite && std::isfinite(b.V[k]) && std::isfinite(b.Ca[k]);
    }
    // Only a solver failure loses its recorded beat.
    EXPECT_TRUE(c.expected == Outcome::solver_failure ? all_nan : all_finite) << c.name;
  }
}

// Past the transient the class does not depend on the number of beats, nor
// on its parity.
TEST(Pacing, OutcomesDoNotDependOnTheBeatCount) {
  const struct {
    const char* name;
    lr91::Conductances g;
    Outcome expected;
  } cells[] = {{"control", {}, Outcome::ok},
               {"late first beat", kLateFirstBeat, Outcome::ok},
               {"2:1", kTwoToOne, Outcome::not_repolarised}};
  for (const auto& cell : cells)
    for (int beats = 4; beats <= 13; ++beats) {
      lr91::Protocol p;
      p.beats = beats;
      // Sampling every 5 ms without the fine upstroke is enough here, as only the outcome is
      // checked and no trace is measured.
      p.dt_upstroke = 0.0;
      p.dt_record = 5.0;
      EXPECT_EQ(run(cell.g, p).outcome, cell.expected) << cell.name << ", " << beats << " beats";
    }
}

TEST(Pacing, AutoStopsOnceSteadyAndRecordsTheLastBeats) {
  lr91::Protocol p;
  // In this mode beats is an upper limit instead of an exact count.
  p.auto_beats = true;
  p.beats = 300;
  p.recorded_beats = 2;
  p.dt_upstroke = 0.0;
  p.dt_record = 1.0;
  const Beat control = run({}, p);
  EXPECT_EQ(control.outcome, Outcome::ok);
  EXPECT_GE(control.beats, lr91::kFewestAutoBeats + 2);
  // Staying strictly below the limit shows that pacing ended because the cell was steady, not
  // because the beats ran out.
  EXPECT_LT(control.beats, 300);
  // Steady: the two recorded beats agree to well within the tolerances.
  const std::size_t L = control.t.size();
  const double first = *std::max_element(control.V.begin(), control.V.begin() + L);
  const double second = *std::max_element(control.V.begin() + L, control.V.end());
  EXPECT_NEAR(first, second, 0.05);

  // A fixed count that is the same beat gives the same recording.
  lr91::Protocol fixed = p;
  // Replaying the count that auto mode reached must give identical bits, so watching for the
  // steady state may not disturb the integration or the choice of recorded beats.
  fixed.auto_beats = false;
  fixed.beats = control.beats;
  const Beat again = run({}, fixed);
  for (std::size_t k = 0; k < again.V.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(again.V[k]), std::bit_cast<std::uint64_t>(control.V[k]))
        << k;

  // Too few beats allowed to settle.
  p.beats = lr91::kFewestAutoBeats + 2;
  // Tolerances this tight cannot be met in so few beats, so the run uses its whole allowance and
  // reports not_settled.
  p.steady_tolerance = {1e-9, 1e-9, 1e-9, 1e-9};
  const Beat short_run = run({}, p);
  EXPECT_EQ(short_run.outcome, Outcome::not_settled);
  EXPECT_EQ(short_run.beats, p.beats);
}

TEST(Pacing, S2AtTheCycleLengthIsPlainPacingAndEarlyS2sFindRefractoriness) {
  lr91::Protocol plain;
  plain.beats = 6;
  plain.dt_upstroke = 0.0;
  plain.dt_record = 1.0;
  lr91::Protocol s2 = plain;
  // An S2 at the cycle length falls exactly where the next regular stimulus would, so the two runs
  // must agree bit for bit.
  s2.s2_interval = plain.bcl;
  const Beat a = run({}, plain), b = run({}, s2);
  ASSERT_EQ(a.outcome, Outcome::ok);
  EXPECT_EQ(b.outcome, Outcome::ok);
  for (std::size_t k = 0; k < a.V.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.V[k]), std::bit_cast<std::uint64_t>(b.V[k])) << k;

  // The control cell's APD90 is some 360 ms: an S2 at 300 ms meets a
  // refractory cell, one at 500 ms a shorter action potential.
  s2.s2_interval = 300.0;
  EXPECT_EQ(run({}, s2).outcome, Outcome::no_response);
  s2.s2_interval = 500.0;
  const Beat early = run({}, s2);
  EXPECT_EQ(early.outcome, Outcome::ok);
  // The 10 ms margin demands a real shortening after the early S2, well beyond the 1 ms sampling
  // step.
  EXPECT_LT(apd90(early), apd90(a) - 10.0);
}

TEST(Npy, HeaderIsAlignedAndDescribesTheArray) {
  const std::string h = npy::header("<f8", {4, 2, 2980});
  // The size counts the magic, the length field and the padding, so the array data that follow
  // start on a 64-byte boundary.
  EXPECT_EQ(h.size() % 64, 0u);
  // The explicit length is needed because the version's second byte is zero, which would otherwise
  // end the literal after seven characters.
  EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // Bytes 8 and 9 store the length of what follows them, low byte first. A header of 128 bytes in
  // all stores 118.
  EXPECT_EQ(static_cast<unsigned char>(h[8]) + 256u * static_cast<unsigned char>(h[9]),
            h.size() - 10);
  // The text starts at byte 10, so a closing brace at position p gives p - 9 characters, brace
  // included.
  EXPECT_EQ(h.substr(10, h.find('}') - 9),
            "{'descr': '<f8', 'fortran_order': False, 'shape': (4, 2, 2980), }");
  EXPECT_EQ(h.back(), '\n');
  // A one-dimensional shape keeps its trailing comma, as Python reads (5) as a number and (5,) as
  // a tuple.
  EXPECT_NE(npy::header("|u1", {5}).find("'shape': (5,), }"), std::string::npos);
}

// Reads in binary mode so that the comparison sees the exact bytes; a file that cannot be opened
// comes back as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Population, OutputDoesNotDependOnTheThreadCount) {
  lr91::Protocol p;
  p.beats = 1;
  p.bcl = 400.0;  // short enough that some sets fail
  p.dt_record = 1.0;
  const auto sets = test_scalings(12, 3);
  const auto times = lr91::recording_times(p);
  const auto dir =
      std::filesystem::temp_directory_path() / ("lr91_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  std::vector<std::vector<Outcome>> outcomes;
  lr91::Simulation simulation;
  simulation.protocol = p;
  for (unsigned threads : {1u, 4u}) {
    const auto path = dir / ("traces_" + std::to_string(threads) + ".npy");
    npy::Float64Writer out(path, {sets.size(), 2, times.size()});
    std::vector<Outcome> each;
    for (const lr91::Paced& paced : lr91::simulate_population(sets, simulation, threads, out))
      each.push_back(paced.outcome);
    outcomes.push_back(each);
    // Closed before reading back, so that the comparison sees the complete file.
    out.close();
    files.push_back(slurp(path));
  }
  // The contents are already in memory, so removing the directory before the checks leaves nothing
  // behind when one fails.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0].size(),
            npy::header("<f8", {12, 2, times.size()}).size() + 12 * 2 * times.size() * 8);
  // Both failing and successful cells must occur; otherwise the comparison between thread counts
  // would cover only one kind of result.
  int failed = 0;
  for (Outcome o : outcomes[0]) failed += o != Outcome::ok;
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 12);
}

// Each test works on one temporary path, named after the process so that concurrent runs do not
// collide. Every write() replaces the previous contents, and TearDown() removes the file even
// after a failed assertion.
class ScalingsFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  const std::filesystem::path& write(const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the path is returned.
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("lr91_scalings_" + std::to_string(::getpid()) + ".csv");
};

TEST_F(ScalingsFile, SeventeenDigitsComeBackBitForBit) {
  const auto sets = test_scalings(50, 11);
  // The header ends in CRLF and the rows in LF, so the reader has to accept both, even mixed in
  // one file.
  std::string text = "GNa,Gsi,GK,GK1,GKp,Gb\r\n";
  for (const auto& row : sets) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      char field[32];
      // Seventeen significant digits are enough to identify any double uniquely, which makes the
      // bitwise comparison below a fair demand.
      std::snprintf(field, sizeof field, "%.17g", row[k]);
      text += (k ? "," : "") + std::string(field);
    }
    text += "\n";
  }
  // The extra newline adds a blank last line, which is allowed; only a blank line followed by
  // another row is a fault.
  const auto read = lr91::read_scalings_csv(write(text + "\n"));
  ASSERT_EQ(read.size(), sets.size());
  for (std::size_t n = 0; n < sets.size(); ++n)
    for (std::size_t k = 0; k < sets[n].size(); ++k)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(read[n][k]), std::bit_cast<std::uint64_t>(sets[n][k]))
          << n << "," << k;
}

TEST_F(ScalingsFile, FaultsNameTheFileAndLine) {
  const std::string header = "GNa,Gsi,GK,GK1,GKp,Gb\n";
  struct Case {
    std::string text, where;
  };
  const Case cases[] = {
      {"", ": empty file"},
      {header, ": no parameter sets"},
      {"GNa,Gsi,GK,GK1,GKp\n1,1,1,1,1\n", ":1: expected the header"},
      {" GNa,Gsi,GK,GK1,GKp,Gb\n1,1,1,1,1,1\n", ":1: expected the header"},
      {header + "1,1,1,1,1\n", ":2: expected 6"},
      {header + "1,1,1,1,1,1\n1,1,1,1,1,1,\n", ":3: expected 6"},
      {header + "1,1,1,1,1,1\n1,1,1,1,1,x\n", ":3: expected 6"},
      {header + "1,1,1,1,1,1\n1,1,1, 1,1,1\n", ":3: expected 6"},
      {header + "1,1,1,1,1,nan\n", ":2: expected 6"},
      {header + "1,1,1,1,1,inf\n", ":2: expected 6"},
      {header + "1,1,1,1,1,1e999\n", ":2: expected 6"},
      {header + "1,-0.5,1,1,1,1\n", ":2: expected 6"},
      {header + "1,1,1,1,1,1\n\n1,1,1,1,1,1\n", ":4: a row after a blank line"},
  };
  for (const Case& c : cases) {
    try {
      lr91::read_scalings_csv(write(c.text));
      // Reached only when the reader throws nothing, so a wrongly accepted file counts as a
      // failure.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const lr91::BadScalingsFile& e) {
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the path, followed by the expected line and reason.
      EXPECT_EQ(std::string(e.what()).rfind(path_.string() + c.where, 0), 0u)
          << e.what() << " for " << c.text;
    }
  }
}

}  // namespace
