// Reading given conductance scalings from a CSV file.
#ifndef SCALINGS_FILE_H
#define SCALINGS_FILE_H

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "lr91_model.h"

namespace lr91 {

// One set of conductance scalings, in the order of kConductanceNames.
using Scalings = std::array<double, kNumConductances>;

// The file's fault, with its name and line in the message.
struct BadScalingsFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A header line "GNa,Gsi,GK,GK1,GKp,Gb", then one set per line: six finite,
// non-negative numbers, read with strtod, so that 17 significant digits
// come back as the same double.
std::vector<Scalings> read_scalings_csv(const std::filesystem::path& path);

// That header line, without its newline; the simulator writes it to
// params_header.txt as well.
std::string scalings_header();

}  // namespace lr91

#endif
