// lr91_population: paces a population of cells of a model (Luo-Rudy 1991
// by default) with scaled conductances and writes the last beat of each as
// a trace block.
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>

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

#include "cell_model.h"
#include "lr91_pacing.h"
#include "npy_file.h"
#include "population_run.h"
#include "scalings_file.h"

namespace {

// Cores this process may run on (taskset, cgroups), not all of the machine's.
unsigned usable_cores() {
  cpu_set_t set;
  // The affinity call can fail, and hardware_concurrency may return 0 when it cannot tell, so the
  // fallback is raised to at least one thread.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// What the command line asked for. parse fills it and checks the combinations, and main then reads
// it without changing it.
struct Options {
  // Empty means one control cell with all scalings at 1.
  std::optional<std::filesystem::path> params;
  lr91::Simulation simulation;
  // Kept apart from the protocol until all options are read, because the default depends on the
  // final cycle length.
  std::optional<lr91::Tolerances> steady_tolerance;
  std::filesystem::path out = "out";
  // An upper limit: main reports no more threads than there are sets.
  unsigned threads = usable_cores();
  bool quiet = false;
  bool progress = false;
};

// Takes the place of the protocol's own beat count when --beats auto comes without --max-beats.
constexpr int kDefaultMaxBeats = 1000;

std::string model_keys() {
  std::string keys;
  for (const cellmodel::Model* m : cellmodel::registered_models())
    keys += (keys.empty() ? "" : ", ") + std::string(m->key);
  return keys;
}

std::string variant_list(const cellmodel::Model& model) {
  std::string names;
  for (std::string_view v : model.variants) names += (names.empty() ? "" : " or ") + std::string(v);
  return names;
}

// The arguments after the format string follow its placeholders one for one, so a change to the
// text must keep count, order and types in step. The tolerances at 400 and 1000 ms stand for the
// two ranges the text describes, up to 500 ms and above. The string from model_keys lives until
// the printf call has returned, which is long enough for its c_str.
void print_usage() {
  const lr91::Tolerances t1000 = lr91::steady_tolerances(1000.0),
                         t400 = lr91::steady_tolerances(400.0);
  std::printf(
      "usage: lr91_population [--params FILE.csv] [--beats B|auto] [--max-beats M] [--bcl MS]\n"
      "                       [--steady-window K] [--steady-tolerance APD,PEAK,CA,DIA]\n"
      "                       [--record-beats R] [--s2 MS] [--dt-record MS] [--dt-upstroke MS]\n"
      "                       [--rtol R] [--atol A] [--integrator ndf|cvode]\n"
      "                       [--recheck F] [--model lr91] [--variant paper|later] [--out DIR]\n"
      "                       [--threads T] [--progress] [--quiet]\n"
      "Paces Luo-Rudy 1991 cells from rest for B beats of MS ms (stimulus 80 uA/cm^2 for\n"
      "0.5 ms) and records the last R beats every dt-record ms, every dt-upstroke ms over\n"
      "the first 10 ms of each (0: uniform).\n"
      "  --params FILE.csv    the sets, in order: the header GNa,Gsi,GK,GK1,GKp,Gb, then one\n"
      "                       row of conductance scalings per set (without it: the control\n"
      "                       cell alone).  Populations are drawn by the driver, one sampler\n"
      "                       for every run: examples/population/draw_sets.py --sets N --seed S\n"
      "  --beats auto         pace until the beat-to-beat changes of APD90, V peak, Ca peak and\n"
      "                       diastolic V (V at the next stimulus), at a lag of 1 to %d beats,\n"
      "                       stay within the tolerances over K changes (default %d), at least\n"
      "                       %d and at most M beats (default %d), then record R more\n"
      "  --s2 MS              S1-S2: an extra stimulus MS ms after the last S1 one (cutting\n"
      "                       that beat short); the S2 beat is the one recorded\n"
      "  --steady-tolerance   ms, mV, uM, mV; by default %g,%g,%g,%g up to 500 ms,\n"
      "                       %g,%g,%g,%g above\n"
      "  --record-beats R     the last R beats, at most 8 (the judged ones)\n"
      "  --rtol R, --atol A   tolerances of the integrator: relative, and absolute for V in\n"
      "                       mV, the gates, and Cai in uM\n"
      "  --integrator         ndf: numerical differentiation formulas of orders 1 to 5 on\n"
      "                       plain arrays; cvode: SUNDIALS CVODE's BDF with a dense Newton\n"
      "                       solver (the reference)\n"
      "  --recheck F          a cell whose judged beats lie near a class boundary (an EAD rise\n"
      "                       within a factor 2 of its threshold, V at a stimulus or a peak\n"
      "                       within %g mV of its threshold, beat-to-beat changes within a\n"
      "                       factor 2 of the alike tolerances) is paced again at F times\n"
      "                       both tolerances, and that run is the one kept (default %g;\n"
      "                       0: never); simulation.json lists the sets whose class it changed\n"
      "  --model              the cell model (%s); its --params header names its scalings\n"
      "  --variant            paper: GNa 23, Nai 18 mM, Esi = 7.7 - 13.0287 ln(Cai);\n"
      "                       later: GNa 16, Nai 10 mM, Esi = 7.7 - 13.0287 ln(Cai / 1.8 mM)\n"
      "  --progress           lines 'progress DONE TOTAL' on stderr as sets finish\n"
      "Defaults: --beats 5 --bcl 1000 --record-beats 1 --dt-record 0.5 --dt-upstroke 0.01\n"
      "--rtol %g --atol %g --integrator %s --model lr91 --variant paper --out out\n"
      "--threads <cores>.\n"
      "Writes traces.npy (N,2,L: V mV, Ca uM), t.npy (L, ms from the first recorded\n"
      "stimulus), outcome.npy (N, uint8), mask.npy (N, uint8, 1 = outcome not 0),\n"
      "beats.npy (N, uint32, beats paced), params.npy (N,6), params_header.txt and\n"
      "simulation.json (settings and the count of each outcome).\n"
      "Outcomes, judged on the last %d beats (all but the first %d when fewer were paced):\n"
      "0 ok (period 1, or settling towards it); 1 not repolarised (a judged beat ends at or\n"
      "above %g mV); 2 alternans (period 2); 3 solver failure (the only outcome whose traces\n"
      "are NaN); 4 irregular (an EAD, a rise of %g mV between the 30 %% and 90 %% levels;\n"
      "a beat without response; period 3 or more, or none); 5 no response (peak above %g mV\n"
      "and %g mV above V at the stimulus on no judged beat); 6 not settled (--beats auto:\n"
      "ok, but not steady within M beats).  Beats are alike within %g ms, %g mV, %g uM,\n"
      "%g mV; settling: each change within those, or no larger than the one before and of\n"
      "its sign, or of the other sign and at most %g times as large.\n",
      lr91::kJudgedBeats / 2, lr91::Protocol{}.steady_window, lr91::kFewestAutoBeats,
      kDefaultMaxBeats, t400.apd90, t400.peak, t400.ca_peak, t400.diastolic, t1000.apd90,
      t1000.peak, t1000.ca_peak, t1000.diastolic, lr91::kBorderlineMargin,
      lr91::SolverSettings{}.recheck_factor, model_keys().c_str(), lr91::SolverSettings{}.rtol,
      lr91::SolverSettings{}.atol, lr91::method_name(lr91::SolverSettings{}.method), lr91::kJudgedBeats, lr91::kTransientBeats, lr91::kRepolarisedBelow, lr91::kEadRise,
      lr91::kRespondedAbove, lr91::kUpstrokeRise, lr91::kPeriodTolerances.apd90,
      lr91::kPeriodTolerances.peak, lr91::kPeriodTolerances.ca_peak,
      lr91::kPeriodTolerances.diastolic, lr91::kSettlingRatio);
}

// Exits with 2, as main does for a bad scalings file; failures while running give 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "lr91_population: %s (--help lists the options)\n", message.c_str());
  std::exit(2);
}

// Parses the whole argument as a number or exits through usage_error. Text left over after the
// number is refused, so "5ms" fails at the m. The comparisons are arranged so that NaN, which
// fails each of them, is refused too, and the ceiling of 1e7 keeps out infinity.
double number(const std::string& flag, const char* text, bool zero_allowed) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  const bool in_range = zero_allowed ? v >= 0.0 : v > 0.0;
  if (end == text || *end != '\0' || !in_range || !(v <= 1e7))
    usage_error(flag + (zero_allowed ? ": expected a number of at least 0"
                                     : ": expected a positive number"));
  return v;
}

// Parses a decimal count or exits. strtoull does not fail on a minus sign but wraps "-1" round to
// its largest value, hence the test of the first character. errno is cleared first because
// strtoull sets it on overflow and leaves it alone on success.
unsigned long long whole_number(const std::string& flag, const char* text, unsigned long long min) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v < min)
    usage_error(flag + ": expected a whole number of at least " + std::to_string(min));
  return v;
}

// Reads four numbers in the field order of Tolerances. Each must stop exactly at a comma, the
// fourth at the end of the text, so "1,2,3" fails at its third number and "1,2,3,4,5" at its
// fourth.
lr91::Tolerances tolerances(const std::string& flag, const char* text) {
  double v[4];
  const char* at = text;
  for (int k = 0; k < 4; ++k) {
    char* end = nullptr;
    v[k] = std::strtod(at, &end);
    const char expected = k < 3 ? ',' : '\0';
    if (end == at || *end != expected || !(v[k] > 0.0 && v[k] <= 1e3))
      usage_error(flag + ": expected four positive numbers APD,PEAK,CA,DIA (ms, mV, uM, mV)");
    // Steps over the comma; after the fourth number the pointer is not read again.
    at = end + 1;
  }
  return {v[0], v[1], v[2], v[3]};
}

// Goes through the arguments twice: first for the model alone, whose stimulus and tolerances
// become the defaults, then for all options. Checks that involve more than one option wait until
// after the second pass, so the order on the command line does not matter to them.
Options parse(int argc, char** argv) {
  Options o;
  lr91::Protocol& p = o.simulation.protocol;
  lr91::SolverSettings& solver = o.simulation.solver;
  bool max_given = false;
  // Held as text because its index depends on the model, which may be named later on the line. The
  // view points into argv, which outlives parse.
  std::optional<std::string_view> variant;
  // The model's stimulus, unless a later option will say otherwise.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--model" && cellmodel::find_model(argv[i + 1]))
      o.simulation.model = cellmodel::find_model(argv[i + 1]);
  {
    // Set before the main pass, so that --rtol and --atol override the model's values even when
    // they stand before --model. A model name that is not found is passed over here and reported
    // by the main pass.
    const lr91::Protocol model_protocol = lr91::for_model(*o.simulation.model);
    p.stim_amplitude = model_protocol.stim_amplitude;
    p.stim_duration = model_protocol.stim_duration;
    solver.rtol = o.simulation.model->rtol;
    solver.atol = o.simulation.model->atol;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      print_usage();
      std::exit(0);
    }
    // Flags without a value must be dealt with above the missing-value check, or one given last on
    // the line would be refused.
    if (flag == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (flag == "--progress") {
      o.progress = true;
      continue;
    }
    if (flag == "--sets" || flag == "--seed")
      usage_error(flag +
                  ": populations are drawn by the driver, one sampler for every run; "
                  "write them with examples/population/draw_sets.py and pass --params");
    if (i + 1 >= argc) usage_error(flag + ": missing value");
    // Takes the next argument whatever it looks like, and moves i past it.
    const char* value = argv[++i];
    const std::string_view text = value;
    if (flag == "--params") {
      o.params = value;
    } else if (flag == "--beats") {
      // auto leaves p.beats untouched, so --max-beats may come before or after it.
      p.auto_beats = text == "auto";
      if (!p.auto_beats)
        p.beats = static_cast<int>(
            std::min<unsigned long long>(whole_number(flag + " (or auto)", value, 1), 1u << 30));
    } else if (flag == "--max-beats") {
      max_given = true;
      // Capped at 2^30 so that the conversion to int cannot overflow. A value that large is still
      // refused by the limit of 100000 further down.
      p.beats = static_cast<int>(std::min<unsigned long long>(whole_number(flag, value, 1), 1u << 30));
    } else if (flag == "--steady-window") {
      p.steady_window =
          static_cast<int>(std::min<unsigned long long>(whole_number(flag, value, 1), 1000));
    } else if (flag == "--steady-tolerance") {
      o.steady_tolerance = tolerances(flag, value);
    } else if (flag == "--record-beats") {
      // Capped at one above the limit: a huge number then fits an int and still fails the next
      // check.
      p.recorded_beats = static_cast<int>(
          std::min<unsigned long long>(whole_number(flag, value, 1), lr91::kJudgedBeats + 1));
      if (p.recorded_beats > lr91::kJudgedBeats)
        usage_error("--record-beats: at most " + std::to_string(lr91::kJudgedBeats));
    } else if (flag == "--s2") {
      p.s2_interval = number(flag, value, false);
    } else if (flag == "--bcl") {
      p.bcl = number(flag, value, false);
    } else if (flag == "--dt-record") {
      p.dt_record = number(flag, value, false);
    } else if (flag == "--dt-upstroke") {
      p.dt_upstroke = number(flag, value, true);
    } else if (flag == "--rtol") {
      // number accepts anything up to 1e7, so the narrower range is checked here.
      solver.rtol = number(flag, value, false);
      if (solver.rtol >= 1.0 || solver.rtol < 1e-14) usage_error("--rtol: expected 1e-14 to 1");
    } else if (flag == "--atol") {
      solver.atol = number(flag, value, false);
      if (solver.atol >= 1.0 || solver.atol < 1e-20) usage_error("--atol: expected 1e-20 to 1");
    } else if (flag == "--variant") {
      variant = text;
    } else if (flag == "--model") {
      // Overwrites the model at once; a null result ends the program before anything can use it.
      o.simulation.model = cellmodel::find_model(text);
      if (!o.simulation.model) usage_error("--model: expected one of " + model_keys());
    } else if (flag == "--recheck") {
      // The factor multiplies both tolerances, so it must be below 1 to tighten them; 0 turns the
      // second run off.
      solver.recheck_factor = number(flag, value, true);
      if (solver.recheck_factor >= 1.0) usage_error("--recheck: expected 0 or a factor below 1");
    } else if (flag == "--integrator") {
      const std::optional<lr91::Method> method = lr91::method_named(text);
      if (!method) usage_error("--integrator: expected ndf or cvode");
      solver.method = *method;
    } else if (flag == "--out") {
      o.out = value;
    } else if (flag == "--threads") {
      o.threads = static_cast<unsigned>(std::min<unsigned long long>(whole_number(flag, value, 1), 4096));
    } else {
      usage_error("unknown option " + flag);
    }
  }
  if (variant) {
    // A negative index means that the chosen model has no variant of this name. Without --variant
    // the simulation's default index stands.
    o.simulation.variant = o.simulation.model->variant_index(*variant);
    if (o.simulation.variant < 0)
      usage_error("--variant: expected " + variant_list(*o.simulation.model));
  }
  // --s2 refuses 0, so a positive interval means that the option was given.
  const int s2_beats = p.s2_interval > 0.0 ? 1 : 0;
  if (s2_beats && p.recorded_beats != 1) usage_error("--s2: records its one S2 beat, no --record-beats");
  // The shortened beat is integrated from the end of its stimulus to the S2, so the S2 must come
  // after that end.
  if (s2_beats && !(p.s2_interval > p.stim_duration && p.s2_interval <= 10 * p.bcl))
    usage_error("--s2: expected more than the 0.5 ms stimulus, at most 10 cycle lengths");
  // With three beats, the first is a full S1 beat, the second is cut short and the third is the
  // recorded S2 beat.
  if (s2_beats && !p.auto_beats && p.beats < 3)
    usage_error("--s2: needs --beats of at least 3 (S1 beats, the one the S2 cuts short, S2)");
  if (p.auto_beats) {
    if (!max_given) p.beats = kDefaultMaxBeats;
    // The pacer turns to recording at the latest when beats less the recorded ones and the S2 beat
    // have been paced. This minimum puts that point no earlier than kFewestAutoBeats, the first
    // beat at which steadiness is tested.
    if (p.beats < lr91::kFewestAutoBeats + p.recorded_beats + s2_beats)
      usage_error("--max-beats: at least " +
                  std::to_string(lr91::kFewestAutoBeats + p.recorded_beats + s2_beats) +
                  " (the judged beats, then the recorded ones)");
  } else if (max_given) {
    usage_error("--max-beats: only with --beats auto");
  }
  // Chosen only now that the cycle length is final.
  p.steady_tolerance = o.steady_tolerance.value_or(lr91::steady_tolerances(p.bcl));
  if (p.beats > 100000) usage_error(p.auto_beats ? "--max-beats: at most 100000" : "--beats: at most 100000");
  if (!p.auto_beats && p.recorded_beats > p.beats) usage_error("--record-beats: at most --beats");
  if (p.bcl <= p.stim_duration) usage_error("--bcl: must exceed the 0.5 ms stimulus");
  // Leaves at least two samples in each recorded beat.
  if (p.dt_record > p.bcl / 2) usage_error("--dt-record: at most half the cycle length");
  if (p.dt_upstroke > p.dt_record) usage_error("--dt-upstroke: at most --dt-record");
  // The finely sampled window must leave at least half of the cycle for the coarse samples.
  if (p.dt_upstroke > 0 && p.upstroke_window > p.bcl / 2)
    usage_error("--bcl: at least twice the 10 ms upstroke window, or --dt-upstroke 0");
  // An estimate, slightly high because it counts coarse samples over the whole cycle. The defaults
  // give 1000 / 0.5 + 10 / 0.01 = 3000, where record_times returns 1000 fine and 1980 coarse ones,
  // 2980 in all. It is a double so that extreme options cannot overflow it.
  const double samples =
      p.recorded_beats *
      (p.bcl / p.dt_record + (p.dt_upstroke > 0 ? p.upstroke_window / p.dt_upstroke : 0));
  if (samples > 1e8) usage_error("more than 1e8 samples per trace: raise --dt-record");
  return o;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may reach the disk only now and a full disk
  // would show up here.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string json_number(double v) {
  char buf[32];
  // 17 significant digits bring a double back exactly when read, at the price of forms such as
  // 0.10000000000000001 for 0.1. The longest result has 24 characters and fits the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string json_string(std::string_view s) {
  std::string q = "\"";
  // Escapes quotes, backslashes and control characters; bytes from 0x80 up pass through, so UTF-8
  // text stays as it is. The cast to unsigned char matters where char is signed: such bytes would
  // be negative and count as control characters.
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

std::string tolerance_json(const lr91::Tolerances& t) {
  return "{\"apd90_ms\": " + json_number(t.apd90) + ", \"peak_mV\": " + json_number(t.peak) +
         ", \"ca_peak_uM\": " + json_number(t.ca_peak) +
         ", \"diastolic_mV\": " + json_number(t.diastolic) + "}";
}

// The borderline cells paced again, and those whose class that changed, by
// set index.
std::string recheck_json(const lr91::SolverSettings& s, const std::vector<lr91::Paced>& paced) {
  std::size_t rechecked = 0;
  std::string changed;
  for (std::size_t n = 0; n < paced.size(); ++n) {
    // Adds 0 or 1. A cell whose tighter solve failed counts here as well, although its first
    // result was kept, but it is not listed as changed.
    rechecked += paced[n].rechecked;
    if (paced[n].changed) changed += (changed.empty() ? "" : ", ") + std::to_string(n);
  }
  // The tolerances of the second run, such as 1e-6 * 0.01 = 1e-8; with recheck off they read 0.
  return "{\"factor\": " + json_number(s.recheck_factor) +
         ", \"rtol\": " + json_number(s.rtol * s.recheck_factor) +
         ", \"atol\": " + json_number(s.atol * s.recheck_factor) +
         ", \"sets_rechecked\": " + std::to_string(rechecked) + ", \"sets_changed\": [" + changed +
         "]}";
}

// Writes the record of the run by hand, in a fixed order of keys. Text values go through
// json_string and floating-point ones through json_number. The counts are indexed by outcome code,
// and beats holds the minimum, median and maximum, in that order.
std::string simulation_json(const Options& o, std::size_t sets, std::size_t samples,
                            const std::vector<lr91::Paced>& paced,
                            const std::array<std::size_t, lr91::kNumOutcomes>& counts,
                            const std::array<int, 3>& beats, unsigned threads, double seconds) {
  const lr91::Protocol& p = o.simulation.protocol;
  const lr91::SolverSettings& s = o.simulation.solver;
  const cellmodel::Model& model = *o.simulation.model;
  std::string quoted;
  for (std::string_view n : model.parameters)
    quoted += (quoted.empty() ? "" : ", ") + json_string(n);
  std::ostringstream json;
  json << "{\n  \"model\": " << json_string(model.title) << ",\n"
       << "  \"model_key\": " << json_string(model.key) << ",\n"
       << "  \"variant\": "
       << json_string(model.variants[static_cast<std::size_t>(o.simulation.variant)]) << ",\n"
       << "  \"sets\": " << sets << ",\n";
  // The key is left out when the control cell was run alone.
  if (o.params) json << "  \"params_file\": " << json_string(o.params->string()) << ",\n";
  if (p.auto_beats)
    json << "  \"beats\": \"auto\",\n  \"max_beats\": " << p.beats << ",\n"
         << "  \"steady\": {\"window\": " << p.steady_window
         << ", \"tolerance\": " << tolerance_json(p.steady_tolerance) << "},\n";
  else
    json << "  \"beats\": " << p.beats << ",\n";
  // "beats" keeps its older form ("auto", or the count) for the readers of
  // earlier records; the flag says the same beside the count or max_beats.
  json << "  \"until_steady\": " << (p.auto_beats ? "true" : "false") << ",\n";
  json << "  \"beats_paced\": {\"min\": " << beats[0] << ", \"median\": " << beats[1]
       << ", \"max\": " << beats[2] << "},\n"
       << "  \"recorded_beats\": " << p.recorded_beats << ",\n"
       << "  \"bcl_ms\": " << json_number(p.bcl) << ",\n"
       << "  \"s2_interval_ms\": " << (p.s2_interval > 0.0 ? json_number(p.s2_interval) : "null")
       << ",\n"
       << "  \"stimulus\": {\"amplitude_uA_per_cm2\": " << json_number(p.stim_amplitude)
       << ", \"duration_ms\": " << json_number(p.stim_duration) << "},\n"
       << "  \"dt_record_ms\": " << json_number(p.dt_record) << ",\n"
       << "  \"dt_upstroke_ms\": " << json_number(p.dt_upstroke) << ",\n"
       << "  \"upstroke_window_ms\": " << json_number(p.upstroke_window) << ",\n"
       << "  \"samples\": " << samples << ",\n"
       << "  \"solver\": {\"name\": " << json_string(lr91::method_title(s.method))
       << ", \"integrator\": " << json_string(lr91::method_name(s.method))
       << ", \"rtol\": " << json_number(s.rtol)
       << ", \"atol\": " << json_number(s.atol) << "},\n"
       << "  \"recheck\": " << recheck_json(s, paced) << ",\n"
       << "  \"units\": {\"t\": \"ms\", \"V\": \"mV\", \"Ca\": \"\u00b5M\"},\n"
       << "  \"parameters\": [" << quoted << "],\n"
       << "  \"outcome_codes\": {";
  // Relies on the outcome codes running from 0 to kNumOutcomes - 1 without gaps, as does the loop
  // over the counts.
  for (int k = 0; k < lr91::kNumOutcomes; ++k)
    json << (k ? ", " : "") << json_string(lr91::outcome_name(static_cast<lr91::Outcome>(k)))
         << ": " << k;
  json << "},\n  \"outcomes\": {";
  for (int k = 0; k < lr91::kNumOutcomes; ++k)
    json << (k ? ", " : "") << json_string(lr91::outcome_name(static_cast<lr91::Outcome>(k)))
         << ": " << counts[k];
  json << "},\n"
       << "  \"outcome_rule\": {\"judged_beats\": " << lr91::kJudgedBeats
       << ", \"repolarised_below_mV\": " << json_number(lr91::kRepolarisedBelow)
       << ", \"responded_above_mV\": " << json_number(lr91::kRespondedAbove)
       << ", \"upstroke_rise_mV\": " << json_number(lr91::kUpstrokeRise)
       << ", \"ead_rise_mV\": " << json_number(lr91::kEadRise)
       << ", \"alike\": " << tolerance_json(lr91::kPeriodTolerances)
       << ", \"settling_ratio\": " << json_number(lr91::kSettlingRatio) << "},\n"
       << "  \"threads\": " << threads << ",\n"
       << "  \"seconds\": " << json_number(seconds) << "\n}\n";
  return json.str();
}

constexpr std::array<const char*, 7> kOutputFiles = {
    "traces.npy", "t.npy", "outcome.npy", "mask.npy", "params.npy", "params_header.txt",
    "simulation.json"};

// Set before the handlers are installed: the handler may only call
// async-signal-safe functions, so the names must already be built.
std::vector<std::string> g_outputs;

// Restores the default action and raises the signal again, so that the parent process sees a death
// by signal and not an ordinary exit. The signal is blocked while its handler runs, so the raised
// one takes effect when the handler returns.
extern "C" void remove_outputs_and_die(int signum) {
  for (const std::string& path : g_outputs) ::unlink(path.c_str());
  std::signal(signum, SIG_DFL);
  std::raise(signum);
}

// The trace block is sized up front as a sparse file that fills as sets
// finish: a run larger than the free disk would fail late (or leave a file
// bigger than the disk behind a signal).  So the space is checked first, and
// a SIGINT, SIGTERM or SIGHUP removes the partial files before the process
// dies of it.  Returns false, having said why, when the disk is too small.
bool prepare_outputs(const std::filesystem::path& out, std::size_t count, std::size_t length,
                     std::size_t parameters) {
  std::uintmax_t need = 4096 * kOutputFiles.size() + 8 * length;
  // For each set: two traces of doubles, one byte each for outcome and mask, and the scalings.
  // With 2980 samples and 6 scalings that is 2 * 2980 * 8 + 2 + 48 = 47730 bytes, about 477 MB for
  // 10000 sets.
  need += count * (2 * length * 8 + 2 + 8 * parameters);
  struct statvfs fs {};
  // The directory must exist by now. If the query fails, the space check is skipped and the run
  // goes on.
  if (::statvfs(out.c_str(), &fs) == 0) {
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize.
    std::uintmax_t free_bytes = std::uintmax_t{fs.f_bavail} * fs.f_frsize;
    for (const char* name : kOutputFiles) {  // an earlier run's files are replaced
      struct stat st {};
      // st_blocks counts units of 512 bytes whatever the block size of the file system, and only
      // allocated blocks, so a sparse file adds no more than it really occupies.
      if (::stat((out / name).c_str(), &st) == 0) free_bytes += std::uintmax_t(st.st_blocks) * 512;
    }
    if (need > free_bytes) {
      const bool gb = need >= 1e9;
      const double unit = gb ? 1e9 : 1e6;
      std::fprintf(stderr,
                   "lr91_population: %s: No space left on device (the %zu sets need %.3g %s, "
                   "%.3g %s are free); give fewer sets or another --out\n",
                   (out / kOutputFiles[0]).c_str(), count, need / unit, gb ? "GB" : "MB",
                   free_bytes / unit, gb ? "GB" : "MB");
      return false;
    }
  }
  for (const char* name : kOutputFiles) g_outputs.push_back((out / name).string());
  for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = remove_outputs_and_die;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(signum, nullptr, &previous);
    // A signal that was already ignored stays ignored, so a run under nohup survives the SIGHUP of
    // a closing terminal.
    if (previous.sa_handler != SIG_IGN) ::sigaction(signum, &action, nullptr);
  }
  return true;
}

}  // namespace

// Reads the options and the sets, checks the disk, simulates, then writes the results. Exits with
// 0 when done, 2 for bad options or a bad scalings file, and 1 when the disk is too small or an
// exception stops the run. Cells that end in solver failure are results like the others and do not
// change the status.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Declared outside the try block because the second one needs it too.
  std::vector<lr91::Scalings> sets;
  try {
    const cellmodel::Model& model = *o.simulation.model;
    sets = o.params ? lr91::read_scalings_csv(*o.params, model.parameters)
                    : std::vector<lr91::Scalings>{lr91::Scalings(model.parameters.size(), 1.0)};
  } catch (const lr91::BadScalingsFile& e) {
    std::fprintf(stderr, "lr91_population: %s\n", e.what());
    return 2;
  }
  try {
    const std::size_t count = sets.size();
    // Must come before prepare_outputs, which asks for the free space of this directory.
    std::filesystem::create_directories(o.out);
    // Spans all recorded beats, so its length is the last dimension of the traces.
    const std::vector<double> t = lr91::recording_times(o.simulation.protocol);
    const std::size_t length = t.size();
    const std::size_t parameters = o.simulation.model->parameters.size();
    if (!prepare_outputs(o.out, count, length, parameters)) return 1;

    const auto start = std::chrono::steady_clock::now();
    // Opened only after prepare_outputs, so that the signal handlers are in place before this file
    // is created.
    npy::Float64Writer traces(o.out / "traces.npy", {count, 2, length});
    // The bar redraws its line with a carriage return, which only suits a terminal. --progress
    // replaces it and is heeded even with --quiet.
    const bool bar = !o.quiet && !o.progress && isatty(STDERR_FILENO);
    // Stays empty when neither form of progress is wanted.
    std::function<void(std::size_t)> progress;
    if (o.progress)
      progress = [&](std::size_t done) { std::fprintf(stderr, "progress %zu %zu\n", done, count); };
    else if (bar)
      progress = [&](std::size_t done) {
        std::fprintf(stderr, "\rsimulating: %zu/%zu sets", done, count);
      };
    const auto period = std::chrono::milliseconds(o.progress ? 50 : 250);
    const std::vector<lr91::Paced> paced =
        lr91::simulate_population(sets, o.simulation, o.threads, traces, progress, period);
    // Closed before the clock is read, so the time includes finishing the trace file.
    traces.close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ends the line that the bar kept rewriting.
    if (bar) std::fputc('\n', stderr);

    // One row of scalings after another, in the order of the sets, to match the shape given to
    // params.npy.
    std::vector<double> params;
    params.reserve(count * parameters);
    for (const auto& s : sets) params.insert(params.end(), s.begin(), s.end());
    std::vector<std::uint8_t> outcome(count), mask(count);
    std::vector<std::uint32_t> beats(count);
    std::array<std::size_t, lr91::kNumOutcomes> counts{};
    for (std::size_t n = 0; n < count; ++n) {
      outcome[n] = static_cast<std::uint8_t>(paced[n].outcome);
      // Only outcome 0, ok, leaves the mask at 0.
      mask[n] = outcome[n] != 0;
      beats[n] = static_cast<std::uint32_t>(paced[n].beats);
      ++counts[outcome[n]];
    }
    // Sorted as a copy, because beats.npy must keep the order of the sets.
    std::vector<std::uint32_t> sorted = beats;
    std::sort(sorted.begin(), sorted.end());
    // With an even number of sets the median is the upper of the two middle values: for 4 sets,
    // sorted[2]. Needs at least one set.
    const std::array<int, 3> beat_spread = {static_cast<int>(sorted.front()),
                                            static_cast<int>(sorted[count / 2]),
                                            static_cast<int>(sorted.back())};
    npy::write(o.out / "t.npy", std::span<const double>(t), {length});
    npy::write(o.out / "outcome.npy", std::span<const std::uint8_t>(outcome), {count});
    npy::write(o.out / "mask.npy", std::span<const std::uint8_t>(mask), {count});
    npy::write(o.out / "beats.npy", std::span<const std::uint32_t>(beats), {count});
    npy::write(o.out / "params.npy", std::span<const double>(params),
               {count, parameters});
    write_text(o.out / "params_header.txt",
               lr91::scalings_header(o.simulation.model->parameters) + "\n");

    // Three sets with 16 threads allowed are reported as 3 threads.
    const unsigned threads =
        std::max(1u, static_cast<unsigned>(std::min<std::size_t>(o.threads, count)));
    // The last file written, as it needs the time and the outcome counts of the finished run.
    write_text(o.out / "simulation.json",
               simulation_json(o, count, length, paced, counts, beat_spread, threads, seconds));
    if (!o.quiet) {
      std::string said;
      // The count of outcome 0 is given even when it is zero, the others only when some set had
      // them.
      for (int k = 0; k < lr91::kNumOutcomes; ++k)
        if (counts[k] || k == 0)
          said += std::string(k ? ", " : "") + std::to_string(counts[k]) + " " +
                  lr91::outcome_name(static_cast<lr91::Outcome>(k));
      std::fprintf(stderr, "simulated %zu sets in %.2f s on %u threads: %s\n", count, seconds,
                   threads, said.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lr91_population: %s\n", e.what());
    return 1;
  }
  return 0;
}
