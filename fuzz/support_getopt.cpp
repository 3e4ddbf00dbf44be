// The option parser over any command line: it must end, keep optind within the vector and
// only ever reorder the arguments.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/getopt.h"

namespace {

int flag;
const sup::long_option kLong[] = {
    {"bytes", sup::opt_required_arg, nullptr, 'n'}, {"bits", sup::opt_optional_arg, nullptr, 'b'},
    {"all", sup::opt_no_arg, nullptr, 'a'},         {"all-files", sup::opt_no_arg, &flag, 1},
    {"data", sup::opt_no_arg, nullptr, 'd'},        {nullptr, 0, nullptr, 0},
};
const char *const kOptstrings[] = {"an:b::dW;", "+an:", "-an:", ":an:W;"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *optstring = kOptstrings[data[0] % 4];
  bool long_only = data[0] & 4;
  // Arguments are the NUL-separated pieces of the rest.
  std::vector<std::string> args{"prog"};
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> before = argv;
  int argc = static_cast<int>(args.size());

  sup::optind = 0;
  sup::opterr = 0;
  for (int calls = 0;; ++calls) {
    // Every call consumes a character or an argument.
    if (calls > 2 * static_cast<int>(size) + 4) std::abort();
    int c = long_only ? sup::getopt_long_only(argc, argv.data(), optstring, kLong, nullptr)
                      : sup::getopt_long(argc, argv.data(), optstring, kLong, nullptr);
    if (sup::optind < 0 || sup::optind > argc) std::abort();
    if (c == -1) break;
  }
  if (argv[argc] != nullptr) std::abort();
  std::sort(before.begin(), before.end());
  std::vector<char *> after = argv;
  std::sort(after.begin(), after.end());
  if (before != after) std::abort();
  return 0;
}
