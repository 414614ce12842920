/*
 * Builds the byte header of an .npy array and writes arrays either in one go or piece by piece.
 * Each write overload checks that the data fill the shape, then hands a header with the matching
 * type string to one stream-based template. Float64Writer instead creates and sizes its file in
 * the constructor, keeps the header length as the offset of element 0, and places each piece with
 * positioned writes on one descriptor.
 */
#include "npy_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

static_assert(std::endian::native == std::endian::little, "the .npy descr says little-endian");

namespace npy {
namespace {

constexpr std::size_t kAlignment = 64;
// The array also holds a terminating zero, hence the sizeof(kMagic) - 1 below.
constexpr char kMagic[] = "\x93NUMPY";

// {5} builds "(5, " and loses the blank, giving "(5,)"; an empty shape skips both erases and gives
// "()".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t d : shape) s += std::to_string(d) + ", ";
  if (shape.size() > 1)
    s.erase(s.size() - 2);  // (N,) keeps its comma, (N, L) does not
  else if (shape.size() == 1)
    s.erase(s.size() - 1);
  return s + ")";
}

// Reads errno, so call it straight after the failed system call.
std::system_error os_error(const std::filesystem::path& path, const char* what) {
  return std::system_error(errno, std::generic_category(), what + (": " + path.string()));
}

template <class T>
void write_whole(const std::filesystem::path& path, const std::string& head,
                 std::span<const T> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size_bytes()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty shape counts as one element, and a zero dimension gives zero.
std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

}  // namespace

std::string header(const std::string& descr, const std::vector<std::size_t>& shape) {
  std::string dict =
      "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  const std::size_t preamble = sizeof(kMagic) - 1 + 2 + 2;  // magic, version, length
  const std::size_t unpadded = preamble + dict.size() + 1;  // + newline
  // For "<f8" and shape {5} the dictionary has 57 characters, so unpadded is 10 + 57 + 1 = 68 and
  // 60 spaces bring the total to 128. The outer modulo turns a padding of 64 into 0.
  dict.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
  dict += '\n';
  const std::size_t len = dict.size();
  std::string out(kMagic, sizeof(kMagic) - 1);
  out += '\x01';
  out += '\x00';
  // Low byte first: a length of 118 is stored as 76 00 in hex.
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  return out + dict;
}

void write(const std::filesystem::path& path, std::span<const double> data,
           const std::vector<std::size_t>& shape) {
  // Checked before the file is opened, so a mismatch leaves an existing file untouched.
  if (data.size() != element_count(shape))
    throw std::invalid_argument("npy: data does not fill shape");
  write_whole(path, header("<f8", shape), data);
}

void write(const std::filesystem::path& path, std::span<const std::uint8_t> data,
           const std::vector<std::size_t>& shape) {
  if (data.size() != element_count(shape))
    throw std::invalid_argument("npy: data does not fill shape");
  write_whole(path, header("|u1", shape), data);
}

void write(const std::filesystem::path& path, std::span<const std::uint32_t> data,
           const std::vector<std::size_t>& shape) {
  if (data.size() != element_count(shape))
    throw std::invalid_argument("npy: data does not fill shape");
  write_whole(path, header("<u4", shape), data);
}

namespace {

void pwrite_all(int fd, const std::filesystem::path& path, const char* p, std::size_t left,
                off_t at) {
  while (left > 0) {
    // pwrite may accept fewer bytes than asked, hence the loop; it takes its own offset and leaves
    // the shared file position alone.
    const ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(path, "cannot write");
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Float64Writer::Float64Writer(const std::filesystem::path& path,
                             const std::vector<std::size_t>& shape)
    : path_(path) {
  const std::string head = header("<f8", shape);
  data_offset_ = head.size();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw os_error(path, "cannot create");
  const auto total = static_cast<off_t>(data_offset_ + element_count(shape) * sizeof(double));
  // Growing the emptied file fills it with zero bytes, so elements not yet written read as 0.0.
  if (::ftruncate(fd_, total) != 0) throw os_error(path, "cannot size");
  pwrite_all(fd_, path_, head.data(), head.size(), 0);
}

Float64Writer::~Float64Writer() {
  if (fd_ >= 0) ::close(fd_);
}

// There is no bounds check: first + data.size() must stay within the shape's element count.
void Float64Writer::write_at(std::size_t first, std::span<const double> data) {
  pwrite_all(fd_, path_, reinterpret_cast<const char*>(data.data()), data.size_bytes(),
             static_cast<off_t>(data_offset_ + first * sizeof(double)));
}

void Float64Writer::close() {
  const int fd = fd_;
  // Cleared before closing, so neither the destructor nor a second call closes the descriptor
  // again, even after a throw.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw os_error(path_, "cannot close");
}

}  // namespace npy
