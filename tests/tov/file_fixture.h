#pragma once
// File objects for the library's unit tests: a bare object with a chosen target, or a
// real file on disk opened through the library.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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

// A file's bytes held in memory and served through read callbacks: nothing of it is
// mapped, and every byte a reader asks for is read.
struct Image {
  std::string bytes;
};

inline tov *open_image(const char *name, Image *image) {
  auto open = [](tov *, void *closure) -> void * { return closure; };
  auto pread = [](tov *, void *stream, void *buffer, file_ptr count, file_ptr offset) {
    const std::string &bytes = static_cast<Image *>(stream)->bytes;
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return file_ptr{0};
    size_t n = std::min<size_t>(bytes.size() - static_cast<size_t>(offset), count);
    memcpy(buffer, bytes.data() + offset, n);
    return static_cast<file_ptr>(n);
  };
  auto stat = [](tov *, void *stream, struct stat *sb) {
    memset(sb, 0, sizeof *sb);
    sb->st_mode = S_IFREG | 0644;
    sb->st_size = static_cast<off_t>(static_cast<Image *>(stream)->bytes.size());
    return 0;
  };
  return tov_open_with_callbacks(name, nullptr, open, image, pread, nullptr, stat);
}

}  // namespace tovtest
