// lr91_population: paces a population of Luo-Rudy 1991 cells with scaled
// conductances and writes the last beat of each as a trace block.
//
//   lr91_population --sets N --seed S --beats B --bcl MS --dt-record MS --out DIR
//
// DIR receives traces.npy (N, 2, L) float64 (V in mV, then Ca in uM);
// t.npy (L,), ms from the last stimulus, finer over the upstroke; mask.npy
// (N,) uint8, 1 = failed simulation; params.npy (N, 6), the conductance
// scalings; params_header.txt, their names comma-separated; and
// simulation.json, the run's settings and outcome.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "lr91_pacing.h"
#include "npy_file.h"
#include "parameter_sampling.h"
#include "population_run.h"

namespace {

// Cores this process may run on (taskset, cgroups), not all of the machine's.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Options {
  std::size_t sets = 1000;
  std::uint64_t seed = 1;
  lr91::Protocol protocol;
  std::filesystem::path out = "out";
  unsigned threads = usable_cores();
  bool quiet = false;
};

constexpr const char* kUsage =
    "usage: lr91_population [--sets N] [--seed S] [--beats B] [--bcl MS] [--dt-record MS]\n"
    "                       [--dt-upstroke MS] [--out DIR] [--threads T] [--quiet]\n"
    "Paces N Luo-Rudy 1991 cells (set 0 is the control cell; the others scale GNa, Gsi,\n"
    "GK, GK1, GKp and Gb log-uniformly in [0.5, 2]) for B beats of MS ms and records\n"
    "the last beat every dt-record ms, every dt-upstroke ms over its first 10 ms\n"
    "(0: uniform).  Defaults: --sets 1000 --seed 1 --beats 5 --bcl 1000\n"
    "--dt-record 0.5 --dt-upstroke 0.01 --out out --threads <cores>.\n"
    "Writes traces.npy (N,2,L: V mV, Ca uM), t.npy (L, ms), mask.npy (N, uint8,\n"
    "1 = failed), params.npy (N,6), params_header.txt and simulation.json.\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "lr91_population: %s (--help lists the options)\n", message.c_str());
  std::exit(2);
}

double number(const std::string& flag, const char* text, bool zero_allowed) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  const bool in_range = zero_allowed ? v >= 0.0 : v > 0.0;
  if (end == text || *end != '\0' || !in_range || !(v <= 1e7))
    usage_error(flag + (zero_allowed ? ": expected a number of at least 0"
                                     : ": expected a positive number"));
  return v;
}

unsigned long long whole_number(const std::string& flag, const char* text, unsigned long long min) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v < min)
    usage_error(flag + ": expected a whole number of at least " + std::to_string(min));
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (i + 1 >= argc) usage_error(flag + ": missing value");
    const char* value = argv[++i];
    if (flag == "--sets")
      o.sets = whole_number(flag, value, 1);
    else if (flag == "--seed")
      o.seed = whole_number(flag, value, 0);
    else if (flag == "--beats")
      o.protocol.beats = static_cast<int>(whole_number(flag, value, 1));
    else if (flag == "--bcl")
      o.protocol.bcl = number(flag, value, false);
    else if (flag == "--dt-record")
      o.protocol.dt_record = number(flag, value, false);
    else if (flag == "--dt-upstroke")
      o.protocol.dt_upstroke = number(flag, value, true);
    else if (flag == "--out")
      o.out = value;
    else if (flag == "--threads")
      o.threads = static_cast<unsigned>(whole_number(flag, value, 1));
    else
      usage_error("unknown option " + flag);
  }
  if (o.protocol.beats > 10000) usage_error("--beats: at most 10000");
  if (o.protocol.bcl <= o.protocol.stim_duration)
    usage_error("--bcl: must exceed the 0.5 ms stimulus");
  if (o.protocol.dt_record > o.protocol.bcl / 2)
    usage_error("--dt-record: at most half the cycle length");
  if (o.protocol.dt_upstroke > o.protocol.dt_record)
    usage_error("--dt-upstroke: at most --dt-record");
  if (o.protocol.dt_upstroke > 0 && o.protocol.upstroke_window > o.protocol.bcl / 2)
    usage_error("--bcl: at least twice the 10 ms upstroke window, or --dt-upstroke 0");
  const lr91::Protocol& p = o.protocol;
  const double samples =
      p.bcl / p.dt_record + (p.dt_upstroke > 0 ? p.upstroke_window / p.dt_upstroke : 0);
  if (samples > 1e8) usage_error("more than 1e8 samples per trace: raise --dt-record");
  return o;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string json_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    std::filesystem::create_directories(o.out);
    const auto sets = lr91::sample_population(o.sets, o.seed);
    const std::vector<double> t = lr91::record_times(o.protocol);
    const std::size_t length = t.size();

    const auto start = std::chrono::steady_clock::now();
    npy::Float64Writer traces(o.out / "traces.npy", {o.sets, 2, length});
    const bool show = !o.quiet && isatty(STDERR_FILENO);
    auto progress = [&](std::size_t done) {
      std::fprintf(stderr, "\rsimulating: %zu/%zu sets", done, o.sets);
    };
    const lr91::PopulationResult run =
        show ? lr91::simulate_population(sets, o.protocol, t, o.threads, traces, progress)
             : lr91::simulate_population(sets, o.protocol, t, o.threads, traces);
    traces.close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (show) std::fputc('\n', stderr);

    std::vector<double> params;
    params.reserve(o.sets * lr91::kNumConductances);
    for (const auto& s : sets) params.insert(params.end(), s.begin(), s.end());
    npy::write(o.out / "t.npy", std::span<const double>(t), {length});
    npy::write(o.out / "mask.npy", std::span<const std::uint8_t>(run.mask), {o.sets});
    npy::write(o.out / "params.npy", std::span<const double>(params),
               {o.sets, std::size_t{lr91::kNumConductances}});

    std::string names, quoted;
    for (std::string_view n : lr91::kConductanceNames) {
      if (!names.empty()) {
        names += ',';
        quoted += ", ";
      }
      names.append(n);
      quoted.append("\"").append(n).append("\"");
    }
    write_text(o.out / "params_header.txt", names + "\n");

    std::size_t non_finite = 0, not_repolarised = 0;
    for (lr91::Outcome r : run.outcomes) {
      non_finite += r == lr91::Outcome::non_finite;
      not_repolarised += r == lr91::Outcome::not_repolarised;
    }
    const unsigned threads =
        std::max(1u, static_cast<unsigned>(std::min<std::size_t>(o.threads, o.sets)));
    std::ostringstream json;
    json << "{\n  \"model\": \"Luo-Rudy 1991\",\n"
         << "  \"sets\": " << o.sets << ",\n"
         << "  \"seed\": " << o.seed << ",\n"
         << "  \"beats\": " << o.protocol.beats << ",\n"
         << "  \"bcl_ms\": " << json_number(o.protocol.bcl) << ",\n"
         << "  \"dt_record_ms\": " << json_number(o.protocol.dt_record) << ",\n"
         << "  \"dt_upstroke_ms\": " << json_number(o.protocol.dt_upstroke) << ",\n"
         << "  \"upstroke_window_ms\": " << json_number(o.protocol.upstroke_window) << ",\n"
         << "  \"samples\": " << length << ",\n"
         << "  \"units\": {\"t\": \"ms\", \"V\": \"mV\", \"Ca\": \"uM\"},\n"
         << "  \"parameters\": [" << quoted << "],\n"
         << "  \"failed\": {\"non_finite\": " << non_finite
         << ", \"not_repolarised\": " << not_repolarised << "},\n"
         << "  \"threads\": " << threads << ",\n"
         << "  \"seconds\": " << json_number(seconds) << "\n}\n";
    write_text(o.out / "simulation.json", json.str());
    if (!o.quiet)
      std::fprintf(stderr,
                   "simulated %zu sets (%zu failed: %zu non-finite, %zu not repolarised) in %.2f s "
                   "on %u threads\n",
                   o.sets, non_finite + not_repolarised, non_finite, not_repolarised, seconds,
                   threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lr91_population: %s\n", e.what());
    return 1;
  }
  return 0;
}
