// Prints the ORd model's values under the paper's checks (docs/ord-model.md's
// table), or writes them between that page's markers, and the time each
// condition took per beat.
//   ord_values [--write docs/ord-model.md] [--threads N] [--rtol R]
// (--rtol sets both tolerances, for timing other settings; the page's table
// is made at the defaults)
// or stores the control cell's paced states (ord_paced_states.h):
//   ord_values --paced-states examples/luo_rudy/ord_paced_states.inc
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "ord_paced_states.h"
#include "ord_pacing_check.h"

namespace {

// Both markers must appear in the page exactly as written here, since they are found by plain text
// search.
constexpr std::string_view kBegin = "<!-- ord-model:published:begin -->";
constexpr std::string_view kEnd = "<!-- ord-model:published:end -->";

// Prints the reason and returns exit status 2, so callers can write return usage(...); run-time
// failures go through it as well.
int usage(const char* why) {
  std::fprintf(stderr,
               "ord_values: %s\nusage: ord_values [--write PAGE | --paced-states FILE] "
               "[--threads N] [--rtol R]\n",
               why);
  return 2;
}

// Each cell type at each stored cycle length, paced from the published
// initial state.
int write_paced_states(const std::string& file, int threads) {
  // Three cell types at four cycle lengths make 12 jobs.
  std::vector<ord::Condition> jobs;
  for (ord::CellType type : {ord::CellType::endo, ord::CellType::epi, ord::CellType::mid})
    for (double bcl : ord::kStoredCycleLengths) {
      ord::Params p;
      p.celltype = type;
      jobs.push_back({"stored", bcl, p, ord::kStoredStateBeats});
    }
  const auto results = ord::run_conditions(jobs, ord::PacingSettings{}, threads);
  std::string text =
      "// Written by: ord_values --paced-states examples/luo_rudy/ord_paced_states.inc\n"
      "// The published initial state paced " + std::to_string(ord::kStoredStateBeats) +
      " beats with CVODE at rtol 1e-7 (ord::PacingSettings' defaults).\n";
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    // Returns before the file is opened, so a failed run leaves an existing file as it was.
    if (!results[j].ok) return usage("CVODE failed on a stored state");
    char head[96];
    // The string_view is copied into a string because %s needs a terminating null. One decimal
    // holds the stored lengths exactly, which matters because paced_state compares bcl with ==.
    std::snprintf(head, sizeof head, "{CellType::%s, %.1f, {",
                  std::string(ord::cell_type_name(jobs[j].params.celltype)).c_str(), jobs[j].bcl);
    text += head;
    for (int k = 0; k < ord::kNumStates; ++k) {
      char value[40];
      // 17 significant digits let a double be read back to the same value.
      std::snprintf(value, sizeof value, "%s%.17g", k ? ", " : "", results[j].state[k]);
      text += value;
    }
    text += "}},\n";
  }
  std::ofstream out(file);
  out << text;
  return out.good() ? 0 : usage(("cannot write " + file).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string page, states;
  int threads = 4;
  ord::PacingSettings settings;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    // An option given last without its value fails this test and its siblings, and ends up
    // reported as an unknown argument.
    if (arg == "--write" && k + 1 < argc) {
      page = argv[++k];
    } else if (arg == "--paced-states" && k + 1 < argc) {
      states = argv[++k];
    } else if (arg == "--threads" && k + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++k], &end, 10);
      // *end rejects trailing text such as "8x"; an empty argument parses as 0 and fails the lower
      // bound.
      if (*end || n < 1 || n > 64) return usage("--threads takes a count from 1 to 64");
      threads = static_cast<int>(n);
    } else if (arg == "--rtol" && k + 1 < argc) {
      char* end = nullptr;
      const double r = std::strtod(argv[++k], &end);
      // Written as a negated range so that NaN is refused too.
      if (*end || !(r > 0.0 && r < 1.0)) return usage("--rtol takes a number between 0 and 1");
      settings.rtol = settings.atol = r;
    } else {
      return usage(("unknown argument " + std::string(arg)).c_str());
    }
  }

  // An exact comparison is enough: an explicit --rtol 1e-7 parses to the same double as the
  // default and is accepted.
  const bool defaults = settings.rtol == ord::PacingSettings{}.rtol;
  if ((!states.empty() || !page.empty()) && !defaults)
    return usage("--rtol only times other settings: the page and the stored states use the defaults");
  // Takes precedence over --write when both are given.
  if (!states.empty()) return write_paced_states(states, threads);

  const auto conditions = ord::published_conditions();
  const auto results = ord::run_conditions(conditions, settings, threads);
  const auto table = ord::published_table(conditions, results);
  // Timings go to stderr, so stdout carries nothing but the table.
  for (std::size_t c = 0; c < conditions.size(); ++c)
    std::fprintf(stderr, "%s: %.1f ms per beat, %.0f right-hand sides per beat\n",
                 conditions[c].name, results[c].ms_per_beat, results[c].rhs_per_beat);

  if (page.empty()) {
    for (const auto& line : table) std::cout << line << '\n';
    return 0;
  }
  std::ifstream in(page);
  if (!in) return usage(("cannot read " + page).c_str());
  std::stringstream text;
  text << in.rdbuf();
  // The whole page is in memory before the same path is opened for writing, which truncates it.
  std::string s = text.str();
  const auto begin = s.find(kBegin), end = s.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    return usage((page + " has no ord-model:published markers").c_str());
  std::string block = std::string(kBegin) + '\n';
  for (const auto& line : table) block += line + '\n';
  // Replaces from the begin marker up to, not including, the end marker. The block starts with a
  // begin marker of its own, so both survive and the page can be updated again.
  s.replace(begin, end - begin, block);
  std::ofstream out(page);
  out << s;
  return out.good() ? 0 : usage(("cannot write " + page).c_str());
}
