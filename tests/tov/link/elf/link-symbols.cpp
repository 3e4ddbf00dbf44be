// tov_link_symbols: the symbol step of the test linker client on its own, for the
// benchmarks and for checks by hand: enters the inputs in order through their vectors'
// link_enter_symbols and writes the map's symbol lines.
//
//   tov_link_symbols [--target NAME] [-shared | -pie] [-L DIR] [--as-needed]
//                    [--no-as-needed] [--map FILE] INPUT... (-lNAME finds libNAME.so, then
//                    libNAME.a)
// NAME defaults to elf32-testarm, the test back end. Exit 0, 1 when the link failed, 2
// for a usage error.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int usage(const char *text) {
  fprintf(stderr, "tov_link_symbols: %s\n", text);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const char *target_name = "elf32-testarm";
  unsigned kind = 0;
  const char *map = nullptr;
  struct input {
    std::string path;
    bool as_needed;
  };
  std::vector<input> inputs;
  std::vector<std::string> dirs;
  bool as_needed = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--target" && i + 1 < argc) {
      target_name = argv[++i];
    } else if (a == "-shared") {
      kind = 3;
    } else if (a == "-pie") {
      kind = 1;
    } else if (a == "--as-needed") {
      as_needed = true;
    } else if (a == "--no-as-needed") {
      as_needed = false;
    } else if (a == "--map" && i + 1 < argc) {
      map = argv[++i];
    } else if (a == "--stop-after=symbols") {
    } else if (a == "-L" && i + 1 < argc) {
      dirs.push_back(argv[++i]);
    } else if (a.rfind("-l", 0) == 0 && a.size() > 2) {
      std::string found;
      for (const std::string &d : dirs) {
        for (const char *suffix : {".so", ".a"}) {
          std::string p = d + "/lib" + a.substr(2) + suffix;
          if (found.empty() && exists(p)) found = p;
        }
      }
      if (found.empty()) return usage(("cannot find " + a).c_str());
      inputs.push_back({found, as_needed});
    } else if (!a.empty() && a[0] == '-') {
      return usage((a + ": not supported yet").c_str());
    } else {
      inputs.push_back({a, as_needed});
    }
  }
  const tov_target *target = test_double_target(target_name);
  if (!target) return usage("--target names elf32-testarm or elf32-testbigarm");
  if (inputs.empty()) return usage("no input files");
  ElfLinkClient client(target, kind);
  bool ok = true;
  for (const input &in : inputs) {
    if (!client.add(in.path, in.as_needed ? ELF_DYN_LIB_AS_NEEDED : 0)) {
      fprintf(stderr, "tov_link_symbols: %s: %s\n", in.path.c_str(), tov_error_message(tov_get_error()));
      ok = false;
      break;
    }
  }
  for (const std::string &m : client.messages()) fprintf(stderr, "tov_link_symbols: %s\n", m.c_str());
  if (map) {
    FILE *f = fopen(map, "w");
    if (!f) return usage("cannot write the map");
    for (const std::string &l : client.symbol_lines()) fprintf(f, "%s\n", l.c_str());
    fclose(f);
  }
  // Like a linker, the program leaves the release of its thousands of inputs to the exit:
  // closing each stream costs a walk over all the others.
  fflush(stdout);
  fflush(stderr);
  _exit(ok && !client.failed() ? 0 : 1);
}
