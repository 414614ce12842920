// Prints the ORd model's values under the paper's checks (docs/ord-model.md's
// table), or writes them between that page's markers, and the time each
// condition took per beat.
//   ord_values [--write docs/ord-model.md] [--threads N]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "ord_pacing_check.h"

namespace {

constexpr std::string_view kBegin = "<!-- ord-model:published:begin -->";
constexpr std::string_view kEnd = "<!-- ord-model:published:end -->";

int usage(const char* why) {
  std::fprintf(stderr, "ord_values: %s\nusage: ord_values [--write PAGE] [--threads N]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page;
  int threads = 4;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--write" && k + 1 < argc) {
      page = argv[++k];
    } else if (arg == "--threads" && k + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++k], &end, 10);
      if (*end || n < 1 || n > 64) return usage("--threads takes a count from 1 to 64");
      threads = static_cast<int>(n);
    } else {
      return usage(("unknown argument " + std::string(arg)).c_str());
    }
  }

  const auto conditions = ord::published_conditions();
  const auto results = ord::run_conditions(conditions, ord::PacingSettings{}, threads);
  const auto table = ord::published_table(conditions, results);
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
  std::string s = text.str();
  const auto begin = s.find(kBegin), end = s.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    return usage((page + " has no ord-model:published markers").c_str());
  std::string block = std::string(kBegin) + '\n';
  for (const auto& line : table) block += line + '\n';
  s.replace(begin, end - begin, block);
  std::ofstream out(page);
  out << s;
  return out.good() ? 0 : usage(("cannot write " + page).c_str());
}
