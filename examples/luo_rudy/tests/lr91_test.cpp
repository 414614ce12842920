// The simulator's own checks: sampling instants, step-size convergence,
// failure detection, the .npy header and thread-independent output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cost_terms.h"
#include "lr91_pacing.h"
#include "npy_file.h"
#include "parameter_sampling.h"
#include "population_run.h"

namespace {

using lr91::Outcome;

struct Beat {
  std::vector<double> t, V, Ca;
  Outcome outcome;
};

Beat run(const lr91::Conductances& g, const lr91::Protocol& p, const lr91::StepControl& c = {}) {
  Beat b{lr91::record_times(p), {}, {}, Outcome::ok};
  b.V.resize(b.t.size());
  b.Ca.resize(b.t.size());
  b.outcome = lr91::pace(g, p, b.t, b.V, b.Ca, c);
  return b;
}

double apd90(const Beat& b) {
  std::vector<double> scratch(b.t.size());
  return apd(b.V.data(), b.t.data(), 90, static_cast<int>(b.t.size()), scratch.data());
}

TEST(RecordTimes, FineOverTheUpstrokeThenCoarse) {
  const lr91::Protocol p;  // 0.01 ms for 10 ms, then 0.5 ms up to 1000 ms
  const std::vector<double> t = lr91::record_times(p);
  ASSERT_EQ(t.size(), 1000u + 1980u);
  EXPECT_EQ(t[0], 0.0);
  EXPECT_EQ(t[999], 999 * 0.01);
  EXPECT_EQ(t[1000], 10.0);
  EXPECT_EQ(t.back(), 999.5);
  for (std::size_t k = 1; k < t.size(); ++k) ASSERT_LT(t[k - 1], t[k]) << "at " << k;

  lr91::Protocol uniform;
  uniform.dt_upstroke = 0.0;
  uniform.bcl = 300.0;
  uniform.dt_record = 0.1;  // 300 / 0.1 rounds to 2999.9999999999995
  const std::vector<double> u = lr91::record_times(uniform);
  ASSERT_EQ(u.size(), 3000u);
  EXPECT_EQ(u[2999], 2999 * 0.1);
}

TEST(Model, RemovableSingularitiesAreContinuous) {
  // alpha_m is 0/0 at V = -47.13 and the IK inactivation at V = -77.
  for (double v : {-47.13, -77.0}) {
    lr91::State at = lr91::resting_state(), near = at;
    at.V = v;
    near.V = v + 1e-6;
    const double i_at = lr91::ionic_current(at, {}), i_near = lr91::ionic_current(near, {});
    EXPECT_NEAR(i_at, i_near, 1e-5) << "V = " << v;
    lr91::State stepped = at, stepped_near = near;
    lr91::step(stepped, {}, 0.0, 0.01);
    lr91::step(stepped_near, {}, 0.0, 0.01);
    EXPECT_TRUE(lr91::is_finite(stepped)) << "V = " << v;
    EXPECT_NEAR(stepped.m, stepped_near.m, 1e-8) << "V = " << v;
  }
}

TEST(Pacing, StepControlHasConverged) {
  lr91::Protocol p;
  p.beats = 2;
  const Beat coarse = run({}, p);
  const Beat fine = run({}, p, {0.01, 0.0001, 0.01});
  ASSERT_EQ(coarse.outcome, Outcome::ok);
  ASSERT_EQ(fine.outcome, Outcome::ok);
  const int n = static_cast<int>(coarse.t.size());
  EXPECT_NEAR(apd90(coarse), apd90(fine), 0.1);
  EXPECT_NEAR(array_max_double(coarse.V.data(), n), array_max_double(fine.V.data(), n), 0.3);
  EXPECT_NEAR(array_min_double(coarse.V.data(), n), array_min_double(fine.V.data(), n), 0.01);
  const double slope_fine = dv_dt_max(fine.V.data(), fine.t.data(), n);
  EXPECT_NEAR(dv_dt_max(coarse.V.data(), coarse.t.data(), n), slope_fine, 0.01 * slope_fine);
  EXPECT_NEAR(array_max_double(coarse.Ca.data(), n), array_max_double(fine.Ca.data(), n), 0.005);
}

TEST(Pacing, FailuresAreReported) {
  lr91::Protocol p;
  p.beats = 1;
  lr91::Conductances long_plateau;  // far more Isi than IK can end within a cycle
  long_plateau.g_si = 4.0;
  long_plateau.g_k = 0.25;
  const Beat stuck = run(long_plateau, p);
  EXPECT_EQ(stuck.outcome, Outcome::not_repolarised);
  EXPECT_GE(stuck.V.back(), lr91::kRepolarisedBelow);
  EXPECT_TRUE(std::isfinite(stuck.V.back()));  // the last beat was recorded in full

  p.beats = 3;  // a failure before the last beat leaves nothing recorded
  const Beat early = run(long_plateau, p);
  EXPECT_EQ(early.outcome, Outcome::not_repolarised);
  EXPECT_TRUE(std::isnan(early.V.front()) && std::isnan(early.Ca.back()));

  lr91::Conductances broken;
  broken.g_na = NAN;
  EXPECT_EQ(run(broken, p).outcome, Outcome::non_finite);
  broken.g_na = INFINITY;
  EXPECT_EQ(run(broken, p).outcome, Outcome::non_finite);
}

TEST(Sampling, ControlFirstThenLogUniformAndReproducible) {
  const auto a = lr91::sample_population(200, 7);
  const auto b = lr91::sample_population(200, 7);
  const auto c = lr91::sample_population(200, 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (double s : a[0]) EXPECT_EQ(s, 1.0);
  int below_one = 0;
  for (std::size_t n = 1; n < a.size(); ++n)
    for (double s : a[n]) {
      ASSERT_GE(s, 0.5);
      ASSERT_LE(s, 2.0);
      below_one += s < 1.0;
    }
  // Log-uniform on [0.5, 2]: half of the draws lie below 1.
  EXPECT_NEAR(below_one, 199 * 6 / 2, 60);
}

TEST(Npy, HeaderIsAlignedAndDescribesTheArray) {
  const std::string h = npy::header("<f8", {4, 2, 2980});
  EXPECT_EQ(h.size() % 64, 0u);
  EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  EXPECT_EQ(static_cast<unsigned char>(h[8]) + 256u * static_cast<unsigned char>(h[9]),
            h.size() - 10);
  EXPECT_EQ(h.substr(10, h.find('}') - 9),
            "{'descr': '<f8', 'fortran_order': False, 'shape': (4, 2, 2980), }");
  EXPECT_EQ(h.back(), '\n');
  EXPECT_NE(npy::header("|u1", {5}).find("'shape': (5,), }"), std::string::npos);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Population, OutputDoesNotDependOnTheThreadCount) {
  lr91::Protocol p;
  p.beats = 1;
  p.bcl = 400.0;  // short enough that some sets fail
  p.dt_record = 1.0;
  const auto sets = lr91::sample_population(12, 3);
  const auto times = lr91::record_times(p);
  const auto dir =
      std::filesystem::temp_directory_path() / ("lr91_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  std::vector<std::vector<std::uint8_t>> masks;
  for (unsigned threads : {1u, 4u}) {
    const auto path = dir / ("traces_" + std::to_string(threads) + ".npy");
    npy::Float64Writer out(path, {sets.size(), 2, times.size()});
    masks.push_back(lr91::simulate_population(sets, p, times, threads, out).mask);
    out.close();
    files.push_back(slurp(path));
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(masks[0], masks[1]);
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0].size(),
            npy::header("<f8", {12, 2, times.size()}).size() + 12 * 2 * times.size() * 8);
  int failed = 0;
  for (auto m : masks[0]) failed += m;
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 12);
}

}  // namespace
