#pragma once
// Opening the ELF fixtures through the library, and reading and patching their raw bytes.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/tov/file_fixture.h"
#include "tov/elf/elf-tov.h"
#include "tov/tov.h"

namespace elftest {

using tovtest::FileCloser;
using tovtest::FilePtr;

inline std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/elf/fixtures/" + name;
}

inline std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian field access on a fixture's bytes, for tests that damage a header.
namespace le {
inline uint32_t get(const std::string &b, size_t off, int width) {
  uint32_t v = 0;
  for (int i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
inline void put(std::string &b, size_t off, int width, uint32_t v) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
}  // namespace le

// Opens a file and runs format detection for `format`; null when either fails.
inline FilePtr open_as(const std::string &path, tov_format format, const char *target = nullptr) {
  tov *file = tov_open_for_reading(path.c_str(), target);
  if (!file) return nullptr;
  if (!tov_recognize_format(file, format)) {
    tov_close(file);
    return nullptr;
  }
  return FilePtr(file);
}

}  // namespace elftest
