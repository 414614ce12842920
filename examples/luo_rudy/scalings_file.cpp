/*
 * Reads a CSV of scalings strictly: the header must equal the expected names in their order, and
 * each row must hold one number per name. Any deviation throws BadScalingsFile, so a caller gets
 * either every set in the file, at least one, or none.
 */
#include "scalings_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace lr91 {

std::string scalings_header(std::span<const std::string_view> names) {
  std::string h;
  for (std::string_view name : names) {
    if (!h.empty()) h += ',';
    h.append(name);
  }
  return h;
}

namespace {

// The size of row fixes how many fields are expected; on failure row may be partly overwritten.
bool parse_row(const std::string& line, Scalings& row) {
  const char* p = line.c_str();
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k > 0 && *p++ != ',') return false;
    // strtod skips leading blanks; a field must start with the number.
    if (*p == ' ' || *p == '\t' || *p == '\0' || *p == ',') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    // The finiteness test also rejects "nan", "inf" and overflow such as 1e999, which strtod
    // accepts.
    if (end == p || !std::isfinite(v) || v < 0.0) return false;
    row[k] = v;
    p = end;
  }
  // The whole line must be used up, so an extra column or a trailing blank fails here.
  return *p == '\0';
}

}  // namespace

std::vector<Scalings> read_scalings_csv(const std::filesystem::path& path,
                                        std::span<const std::string_view> names) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw BadScalingsFile(path.string() + ": is a directory, expected a CSV file");
  std::ifstream in(path);
  if (!in) throw BadScalingsFile(path.string() + ": cannot read (" + std::strerror(errno) + ")");
  const std::string header = scalings_header(names);
  std::vector<Scalings> sets;
  std::string line;
  std::size_t number = 0;
  // Captures number by reference, so each message names the line being read when it is thrown.
  auto where = [&] { return path.string() + ":" + std::to_string(number) + ": "; };
  while (std::getline(in, line)) {
    ++number;
    // Accepts files with CRLF line ends, where getline leaves the carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      if (line != header) throw BadScalingsFile(where() + "expected the header " + header);
      continue;
    }
    if (line.empty()) {
      // Blank lines may only close the file.
      while (std::getline(in, line)) {
        ++number;
        // These lines have not been stripped, so a blank CRLF line still shows as a lone "\r".
        if (!line.empty() && line != "\r")
          throw BadScalingsFile(where() + "a row after a blank line");
      }
      break;
    }
    Scalings row(names.size());
    if (!parse_row(line, row))
      throw BadScalingsFile(where() + "expected " + std::to_string(names.size()) +
                            " finite non-negative numbers separated by commas");
    sets.push_back(row);
  }
  // A read error ends the getline loop just as the end of the file does; without this test a
  // truncated read would pass as a shorter population.
  if (in.bad()) throw BadScalingsFile(path.string() + ": read error");
  if (number == 0) throw BadScalingsFile(path.string() + ": empty file, expected the header " + header);
  if (sets.empty()) throw BadScalingsFile(path.string() + ": no parameter sets after the header");
  return sets;
}

}  // namespace lr91
