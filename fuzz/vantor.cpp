// Fuzz target for vantor's work after start-up: the input is a list of requests (one a
// line, up to the first pair of NUL bytes) followed by the bytes of the file to open; every
// request is answered with addresses, functions, inlined callers and demangled names shown.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/vantor/vantor.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

namespace {

char file_path[] = "/tmp/fuzz-vantor-XXXXXX";
int file_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tool_program_name = "vantor";
  tov_set_program_name("vantor");
  tov_init();
  install_default_target();
  file_fd = mkstemp(file_path);
  if (file_fd < 0) abort();
  // The answers are not looked at; only that every request ends well.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t split = text.find(std::string("\0\0", 2));
  if (split == std::string::npos) return 0;
  std::string requests = text.substr(0, split);
  std::string contents = text.substr(split + 2);

  if (ftruncate(file_fd, 0) != 0 ||
      pwrite(file_fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
    return 0;

  // "--" keeps requests that begin with "-" from being taken for options.
  std::vector<std::string> words = {"vantor", "-a", "-f", "-i", "-C", "-e", file_path, "--"};
  size_t start = 0;
  while (start <= requests.size() && words.size() < 40) {
    size_t end = requests.find('\n', start);
    if (end == std::string::npos) end = requests.size();
    if (end > start) words.push_back(requests.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() == 8) words.push_back("0");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  vantor_run(static_cast<int>(argv.size() - 1), argv.data());
  return 0;
}
