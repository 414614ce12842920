// Writing NumPy .npy files (format version 1.0, little-endian, C order).
#ifndef NPY_FILE_H
#define NPY_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace npy {

// The magic, version, header length and the header dictionary, padded with
// spaces and a final newline to a multiple of 64 bytes as numpy writes it.
// descr is a numpy type string such as "<f8" or "|u1".
std::string header(const std::string& descr, const std::vector<std::size_t>& shape);

void write(const std::filesystem::path& path, std::span<const double> data,
           const std::vector<std::size_t>& shape);
void write(const std::filesystem::path& path, std::span<const std::uint8_t> data,
           const std::vector<std::size_t>& shape);
void write(const std::filesystem::path& path, std::span<const std::uint32_t> data,
           const std::vector<std::size_t>& shape);

// A float64 array written piece by piece from several threads: the file is
// sized up front and each piece goes to its own offset.
class Float64Writer {
 public:
  Float64Writer(const std::filesystem::path& path, const std::vector<std::size_t>& shape);
  ~Float64Writer();
  Float64Writer(const Float64Writer&) = delete;
  Float64Writer& operator=(const Float64Writer&) = delete;

  // Writes data starting at flat element index `first`; safe to call
  // concurrently for disjoint ranges.
  void write_at(std::size_t first, std::span<const double> data);
  void close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t data_offset_ = 0;
};

}  // namespace npy

#endif
