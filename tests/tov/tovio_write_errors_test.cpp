// The reason a failed write of the I/O layer reports: the system's own when it gave one,
// "No space left on device" for a short write that gave none.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace {

std::string write_failure(const char *path, size_t bytes) {
  tov *out = tov_open_for_writing(path, "binary");
  EXPECT_NE(out, nullptr);
  std::vector<char> data(bytes, 'x');
  tov_size_type put = tov_write(data.data(), data.size(), out);
  std::string text = put == data.size() ? "" : tov_error_message(tov_get_error());
  tov_close_without_writing(out);
  return text;
}

TEST(TovWriteErrors, FullDeviceIsNoSpace) {
  EXPECT_EQ(write_failure("/dev/full", 1 << 16), strerror(ENOSPC));
}

// A write past the file-size limit fails with EFBIG, which must not be turned into
// ENOSPC.
TEST(TovWriteErrors, FileSizeLimitKeepsItsReason) {
  std::string path = testrun::scratch_dir("tovio-efbig") + "/big";
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string text = write_failure(path.c_str(), 1 << 16);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text, strerror(EFBIG));
}

}  // namespace
