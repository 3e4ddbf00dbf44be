#pragma once
// Shell commands of the ARM end-to-end link tests: one command line run through the
// shell, its standard output and error captured in per-process scratch files, and the
// small file helpers those tests share.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace linkshell {

struct run_result {
  int status;
  std::string out, err;
};

inline bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `stem` names the capture files (".out" and ".err" are appended); they are removed after.
inline run_result run_command(const std::string &command, const std::string &stem) {
  const std::string out_path = stem + ".out", err_path = stem + ".err";
  const int raw = system((command + " >" + out_path + " 2>" + err_path).c_str());
  run_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out_path), read_file(err_path)};
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

}  // namespace linkshell
