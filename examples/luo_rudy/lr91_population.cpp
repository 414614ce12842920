// lr91_population: paces a population of Luo-Rudy 1991 cells with scaled
// conductances and writes the last beat of each as a trace block.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "lr91_pacing.h"
#include "npy_file.h"
#include "parameter_sampling.h"
#include "population_run.h"
#include "scalings_file.h"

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
  std::optional<std::filesystem::path> params;
  lr91::Simulation simulation;
  std::filesystem::path out = "out";
  unsigned threads = usable_cores();
  bool quiet = false;
  bool progress = false;
};

void print_usage() {
  std::printf(
      "usage: lr91_population [--sets N] [--seed S] [--params FILE.csv] [--beats B] [--bcl MS]\n"
      "                       [--dt-record MS] [--dt-upstroke MS] [--rtol R] [--atol A]\n"
      "                       [--variant paper|later] [--out DIR] [--threads T] [--progress]\n"
      "                       [--quiet]\n"
      "Paces Luo-Rudy 1991 cells from rest for B beats of MS ms (stimulus 80 uA/cm^2 for\n"
      "0.5 ms) and records the last beat every dt-record ms, every dt-upstroke ms over its\n"
      "first 10 ms (0: uniform).\n"
      "  --sets N, --seed S   N sets: set 0 is the control cell, the others scale GNa, Gsi,\n"
      "                       GK, GK1, GKp and Gb log-uniformly in [0.5, 2]\n"
      "  --params FILE.csv    instead (--sets, --seed unused), exactly the sets of FILE, in\n"
      "                       order: the header GNa,Gsi,GK,GK1,GKp,Gb, then one row of\n"
      "                       scalings per set\n"
      "  --rtol R, --atol A   tolerances of CVODE (BDF, dense Newton solver): relative, and\n"
      "                       absolute for V in mV, the gates, and Cai in uM\n"
      "  --variant            paper: GNa 23, Nai 18 mM, Esi = 7.7 - 13.0287 ln(Cai);\n"
      "                       later: GNa 16, Nai 10 mM, Esi = 7.7 - 13.0287 ln(Cai / 1.8 mM)\n"
      "  --progress           lines 'progress DONE TOTAL' on stderr as sets finish\n"
      "Defaults: --sets 1000 --seed 1 --beats 5 --bcl 1000 --dt-record 0.5 --dt-upstroke 0.01\n"
      "--rtol %g --atol %g --variant paper --out out --threads <cores>.\n"
      "Writes traces.npy (N,2,L: V mV, Ca uM), t.npy (L, ms), outcome.npy (N, uint8),\n"
      "mask.npy (N, uint8, 1 = outcome not 0), params.npy (N,6), params_header.txt and\n"
      "simulation.json (settings and the count of each outcome).\n"
      "Outcomes, judged on the recorded (last) beat after pacing through any earlier\n"
      "failure: 0 ok; 1 not repolarised (V >= %g mV at its end); 2 alternans: over the\n"
      "last %d beats the repolarisation time (below %g mV) or the peak goes up then down,\n"
      "or down then up, by more than %g ms or %g mV at each change, the second change at\n"
      "least %g times the first (a swing dying out is not alternans); 3 non-finite (or\n"
      "the solver gave up), the only outcome whose traces are NaN.\n",
      lr91::SolverSettings{}.rtol, lr91::SolverSettings{}.atol, lr91::kRepolarisedBelow,
      lr91::kAlternansBeats, lr91::kRepolarisedBelow, lr91::kAlternansRepolarisationMs,
      lr91::kAlternansPeakMv, lr91::kAlternansPersistence);
}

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
  lr91::Protocol& p = o.simulation.protocol;
  lr91::SolverSettings& solver = o.simulation.solver;
  bool sampling_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      print_usage();
      std::exit(0);
    }
    if (flag == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (flag == "--progress") {
      o.progress = true;
      continue;
    }
    if (i + 1 >= argc) usage_error(flag + ": missing value");
    const char* value = argv[++i];
    const std::string_view text = value;
    if (flag == "--sets") {
      o.sets = whole_number(flag, value, 1);
      sampling_given = true;
    } else if (flag == "--seed") {
      o.seed = whole_number(flag, value, 0);
      sampling_given = true;
    } else if (flag == "--params") {
      o.params = value;
    } else if (flag == "--beats") {
      p.beats = static_cast<int>(std::min<unsigned long long>(whole_number(flag, value, 1), 1u << 30));
    } else if (flag == "--bcl") {
      p.bcl = number(flag, value, false);
    } else if (flag == "--dt-record") {
      p.dt_record = number(flag, value, false);
    } else if (flag == "--dt-upstroke") {
      p.dt_upstroke = number(flag, value, true);
    } else if (flag == "--rtol") {
      solver.rtol = number(flag, value, false);
      if (solver.rtol >= 1.0 || solver.rtol < 1e-14) usage_error("--rtol: expected 1e-14 to 1");
    } else if (flag == "--atol") {
      solver.atol = number(flag, value, false);
      if (solver.atol >= 1.0 || solver.atol < 1e-20) usage_error("--atol: expected 1e-20 to 1");
    } else if (flag == "--variant") {
      const std::optional<lr91::Variant> variant = lr91::variant_named(text);
      if (!variant) usage_error("--variant: expected paper or later");
      o.simulation.variant = *variant;
    } else if (flag == "--out") {
      o.out = value;
    } else if (flag == "--threads") {
      o.threads = static_cast<unsigned>(std::min<unsigned long long>(whole_number(flag, value, 1), 4096));
    } else {
      usage_error("unknown option " + flag);
    }
  }
  if (o.params && sampling_given && !o.quiet)
    std::fputs("lr91_population: --params gives the sets; --sets and --seed are not used\n", stderr);
  if (p.beats > 10000) usage_error("--beats: at most 10000");
  if (p.bcl <= p.stim_duration) usage_error("--bcl: must exceed the 0.5 ms stimulus");
  if (p.dt_record > p.bcl / 2) usage_error("--dt-record: at most half the cycle length");
  if (p.dt_upstroke > p.dt_record) usage_error("--dt-upstroke: at most --dt-record");
  if (p.dt_upstroke > 0 && p.upstroke_window > p.bcl / 2)
    usage_error("--bcl: at least twice the 10 ms upstroke window, or --dt-upstroke 0");
  const double samples =
      p.bcl / p.dt_record + (p.dt_upstroke > 0 ? p.upstroke_window / p.dt_upstroke : 0);
  if (samples > 1e8) usage_error("more than 1e8 samples per trace: raise --dt-record");
  return o;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string json_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string json_string(std::string_view s) {
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      q += buf;
    } else {
      q += c;
    }
  }
  return q + '"';
}

constexpr std::array<const char*, 4> kOutcomeNames = {"ok", "not_repolarised", "alternans",
                                                      "non_finite"};

std::string simulation_json(const Options& o, std::size_t sets, std::size_t samples,
                            const std::array<std::size_t, 4>& counts, unsigned threads,
                            double seconds) {
  const lr91::Protocol& p = o.simulation.protocol;
  const lr91::SolverSettings& s = o.simulation.solver;
  std::string quoted;
  for (std::string_view n : lr91::kConductanceNames)
    quoted += (quoted.empty() ? "" : ", ") + json_string(n);
  std::ostringstream json;
  json << "{\n  \"model\": \"Luo-Rudy 1991\",\n"
       << "  \"variant\": " << json_string(lr91::variant_name(o.simulation.variant)) << ",\n"
       << "  \"sets\": " << sets << ",\n";
  if (o.params)
    json << "  \"params_file\": " << json_string(o.params->string()) << ",\n"
         << "  \"seed\": null,\n";
  else
    json << "  \"seed\": " << o.seed << ",\n";
  json << "  \"beats\": " << p.beats << ",\n"
       << "  \"bcl_ms\": " << json_number(p.bcl) << ",\n"
       << "  \"stimulus\": {\"amplitude_uA_per_cm2\": " << json_number(p.stim_amplitude)
       << ", \"duration_ms\": " << json_number(p.stim_duration) << "},\n"
       << "  \"dt_record_ms\": " << json_number(p.dt_record) << ",\n"
       << "  \"dt_upstroke_ms\": " << json_number(p.dt_upstroke) << ",\n"
       << "  \"upstroke_window_ms\": " << json_number(p.upstroke_window) << ",\n"
       << "  \"samples\": " << samples << ",\n"
       << "  \"solver\": {\"name\": \"CVODE BDF, dense\", \"rtol\": " << json_number(s.rtol)
       << ", \"atol\": " << json_number(s.atol) << "},\n"
       << "  \"units\": {\"t\": \"ms\", \"V\": \"mV\", \"Ca\": \"uM\"},\n"
       << "  \"parameters\": [" << quoted << "],\n"
       << "  \"outcome_codes\": {";
  for (std::size_t k = 0; k < kOutcomeNames.size(); ++k)
    json << (k ? ", " : "") << json_string(kOutcomeNames[k]) << ": " << k;
  json << "},\n  \"outcomes\": {";
  for (std::size_t k = 0; k < kOutcomeNames.size(); ++k)
    json << (k ? ", " : "") << json_string(kOutcomeNames[k]) << ": " << counts[k];
  json << "},\n  \"failed\": {";
  for (std::size_t k = 1; k < kOutcomeNames.size(); ++k)
    json << (k > 1 ? ", " : "") << json_string(kOutcomeNames[k]) << ": " << counts[k];
  json << "},\n"
       << "  \"repolarised_below_mV\": " << json_number(lr91::kRepolarisedBelow) << ",\n"
       << "  \"alternans\": {\"beats\": " << lr91::kAlternansBeats
       << ", \"repolarisation_ms\": " << json_number(lr91::kAlternansRepolarisationMs)
       << ", \"peak_mV\": " << json_number(lr91::kAlternansPeakMv)
       << ", \"persistence\": " << json_number(lr91::kAlternansPersistence) << "},\n"
       << "  \"threads\": " << threads << ",\n"
       << "  \"seconds\": " << json_number(seconds) << "\n}\n";
  return json.str();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<lr91::Scalings> sets;
  try {
    sets = o.params ? lr91::read_scalings_csv(*o.params) : lr91::sample_population(o.sets, o.seed);
  } catch (const lr91::BadScalingsFile& e) {
    std::fprintf(stderr, "lr91_population: %s\n", e.what());
    return 2;
  }
  try {
    const std::size_t count = sets.size();
    std::filesystem::create_directories(o.out);
    const std::vector<double> t = lr91::record_times(o.simulation.protocol);
    const std::size_t length = t.size();

    const auto start = std::chrono::steady_clock::now();
    npy::Float64Writer traces(o.out / "traces.npy", {count, 2, length});
    const bool bar = !o.quiet && !o.progress && isatty(STDERR_FILENO);
    std::function<void(std::size_t)> progress;
    if (o.progress)
      progress = [&](std::size_t done) { std::fprintf(stderr, "progress %zu %zu\n", done, count); };
    else if (bar)
      progress = [&](std::size_t done) {
        std::fprintf(stderr, "\rsimulating: %zu/%zu sets", done, count);
      };
    const auto period = std::chrono::milliseconds(o.progress ? 50 : 250);
    const std::vector<lr91::Outcome> outcomes =
        lr91::simulate_population(sets, o.simulation, t, o.threads, traces, progress, period);
    traces.close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bar) std::fputc('\n', stderr);

    std::vector<double> params;
    params.reserve(count * lr91::kNumConductances);
    for (const auto& s : sets) params.insert(params.end(), s.begin(), s.end());
    std::vector<std::uint8_t> outcome(count), mask(count);
    std::array<std::size_t, 4> counts{};
    for (std::size_t n = 0; n < count; ++n) {
      outcome[n] = static_cast<std::uint8_t>(outcomes[n]);
      mask[n] = outcome[n] != 0;
      ++counts[outcome[n]];
    }
    npy::write(o.out / "t.npy", std::span<const double>(t), {length});
    npy::write(o.out / "outcome.npy", std::span<const std::uint8_t>(outcome), {count});
    npy::write(o.out / "mask.npy", std::span<const std::uint8_t>(mask), {count});
    npy::write(o.out / "params.npy", std::span<const double>(params),
               {count, std::size_t{lr91::kNumConductances}});
    write_text(o.out / "params_header.txt", lr91::scalings_header() + "\n");

    const unsigned threads =
        std::max(1u, static_cast<unsigned>(std::min<std::size_t>(o.threads, count)));
    write_text(o.out / "simulation.json",
               simulation_json(o, count, length, counts, threads, seconds));
    if (!o.quiet)
      std::fprintf(stderr,
                   "simulated %zu sets in %.2f s on %u threads: %zu ok, %zu not repolarised, "
                   "%zu alternans, %zu non-finite\n",
                   count, seconds, threads, counts[0], counts[1], counts[2], counts[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lr91_population: %s\n", e.what());
    return 1;
  }
  return 0;
}
