// tov_link_compare: compares two links of the same inputs in meaning and prints each
// difference on a line of its own, or "equal".
//
//   tov_link_compare [--labels A B] [--removed REPORT_A REPORT_B] [--alike-word-relocations]
//                    [--ignore-version-parents] [--ignore-symbol NAME]... FILE_A FILE_B
//   tov_link_compare --describe FILE
//
// REPORT_A and REPORT_B hold the links' reports of the sections garbage collection
// removed. Exits 0 when equal, 1 when they differ, 2 on a usage error or an unreadable file.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/tov/link/compare/compare.h"

namespace {

bool read_text(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

int usage() {
  fputs(
      "usage: tov_link_compare [--labels A B] [--removed REPORT_A REPORT_B]\n"
      "                        [--alike-word-relocations] [--ignore-version-parents]\n"
      "                        [--ignore-symbol NAME]... FILE_A FILE_B\n"
      "       tov_link_compare --describe FILE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  linkcmp::CompareOptions options;
  std::string files[2];
  int nfiles = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--describe") {
    linkcmp::Image image;
    std::string error;
    if (!linkcmp::load_image(argv[2], &image, &error)) {
      fprintf(stderr, "tov_link_compare: %s\n", error.c_str());
      return 2;
    }
    for (const std::string &l : linkcmp::describe_image(image)) printf("%s\n", l.c_str());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--alike-word-relocations") {
      options.alike_word_relocations = true;
    } else if (a == "--ignore-version-parents") {
      options.ignore_version_parents = true;
    } else if (a == "--ignore-symbol" && i + 1 < argc) {
      options.ignored_symbols.push_back(argv[++i]);
    } else if ((a == "--labels" || a == "--removed") && i + 2 < argc) {
      if (a == "--labels") {
        options.label_a = argv[i + 1];
        options.label_b = argv[i + 2];
      } else {
        std::string ra, rb;
        if (!read_text(argv[i + 1], &ra) || !read_text(argv[i + 2], &rb)) {
          fprintf(stderr, "tov_link_compare: cannot read '%s' or '%s'\n", argv[i + 1], argv[i + 2]);
          return 2;
        }
        options.compare_removed = true;
        options.removed_a = linkcmp::removed_sections(ra);
        options.removed_b = linkcmp::removed_sections(rb);
      }
      i += 2;
    } else if (!a.empty() && a[0] != '-' && nfiles < 2) {
      files[nfiles++] = argv[i];
    } else {
      return usage();
    }
  }
  if (nfiles != 2) return usage();
  std::vector<std::string> lines;
  std::string error;
  if (!linkcmp::compare_files(files[0], files[1], options, &lines, &error)) {
    fprintf(stderr, "tov_link_compare: %s\n", error.c_str());
    return 2;
  }
  for (const std::string &l : lines) printf("%s\n", l.c_str());
  if (lines.empty()) printf("equal\n");
  return lines.empty() ? 0 : 1;
}
