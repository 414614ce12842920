// Reading given conductance scalings from a CSV file.
#ifndef SCALINGS_FILE_H
#define SCALINGS_FILE_H

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cell_model.h"

namespace lr91 {

// One set of conductance scalings, in the order of the model's parameters.
using Scalings = std::vector<double>;

// The file's fault, with its name and line in the message.
struct BadScalingsFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A header line of the model's parameter names ("GNa,Gsi,GK,GK1,GKp,Gb" for
// LR91), then one set per line: as many finite, non-negative numbers, read
// with strtod, so that 17 significant digits come back as the same double.
std::vector<Scalings> read_scalings_csv(
    const std::filesystem::path& path,
    std::span<const std::string_view> names = cellmodel::default_model().parameters);

// That header line, without its newline; the simulator writes it to
// params_header.txt as well.
std::string scalings_header(
    std::span<const std::string_view> names = cellmodel::default_model().parameters);

}  // namespace lr91

#endif
