#pragma once
// Runs a program by path with chosen arguments, standard input and environment, and
// captures its standard output, standard error and exit status. Used by the end-to-end
// tests, which always run the programs this tree built, never one found on PATH.

#include <string>
#include <string_view>
#include <vector>

namespace testrun {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
};

struct Options {
  std::string input;               // bytes fed to standard input (closed afterwards)
  std::vector<std::string> env;    // extra "NAME=value" settings; LC_ALL=C is always set
  std::vector<std::string> unset;  // variables removed from the environment
  std::string cwd;                 // working directory, empty for the current one
  int timeout_seconds = 60;        // the child is killed after this long
};

// argv[0] is the program path itself unless `argv0` is given.
Result run(const std::string &program, const std::vector<std::string> &args,
           const Options &options = {}, const char *argv0 = nullptr);

// Writes bytes to a file, creating directories as needed; returns the path.
std::string write_file(const std::string &path, std::string_view bytes);

// A fresh directory under the test build directory, private to this process (ctest runs
// tests side by side, each in its own process).
std::string scratch_dir(const std::string &name);

}  // namespace testrun
