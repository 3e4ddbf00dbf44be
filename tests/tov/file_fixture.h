#pragma once
// File objects for the library's unit tests: a bare object with a chosen target, or a
// real file on disk opened through the library.

#include <memory>
#include <string>
#include <string_view>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace tovtest {

struct FileCloser {
  void operator()(tov *file) const {
    if (file) tov_close(file);
  }
};
using FilePtr = std::unique_ptr<tov, FileCloser>;

// A file object with no stream, readable, of the given target.
inline FilePtr bare_file(const tov_target *target = &binary_target) {
  tov *file = _tov_new_file_object();
  file->target = target;
  file->access_mode = TOV_ACCESS_READ;
  file->format = TOV_FORMAT_OBJECT;
  return FilePtr(file);
}

// Writes the bytes to a file of that name in a fresh scratch directory of its own and
// returns its path.
inline std::string scratch_file(const std::string &name, std::string_view bytes) {
  return testrun::write_file(testrun::scratch_dir("tov-" + name) + "/" + name, bytes);
}

}  // namespace tovtest
