// lr91_rhs: the model's right-hand side at given states, for checking a
// port of the equations (convergence.py does).
//
//   lr91_rhs [--variant paper|later] < states
//
// Each input line: V m h j d f X Cai i_stim, then the six conductance
// scalings.  Each output line: the eight derivatives, %.17g.
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "lr91_model.h"

int main(int argc, char** argv) {
  std::optional<lr91::Variant> variant = lr91::Variant::paper;
  if (argc == 3 && std::strcmp(argv[1], "--variant") == 0)
    variant = lr91::variant_named(argv[2]);
  else if (argc != 1)
    variant = std::nullopt;
  if (!variant) {
    std::fputs("usage: lr91_rhs [--variant paper|later] < states\n", stderr);
    return 2;
  }
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    std::istringstream in(line);
    double y[lr91::kNumStates], i_stim;
    std::array<double, lr91::kNumConductances> scales;
    for (double& v : y) in >> v;
    in >> i_stim;
    for (double& s : scales) in >> s;
    if (!in) {
      std::fprintf(stderr, "lr91_rhs: line %zu: expected %d numbers\n", number,
                   lr91::kNumStates + 1 + lr91::kNumConductances);
      return 2;
    }
    const lr91::Cell cell = lr91::make_cell(lr91::conductances_from(scales), *variant);
    const auto rate = lr91::to_array(lr91::derivatives(lr91::from_array(y), cell, i_stim));
    for (int k = 0; k < lr91::kNumStates; ++k)
      std::printf("%.17g%c", rate[k], k + 1 < lr91::kNumStates ? ' ' : '\n');
  }
  return 0;
}
