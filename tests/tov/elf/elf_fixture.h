#pragma once
// Opening the ELF fixtures through the library, and reading their raw bytes.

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
