// tov_copy: copies an object file through the library's public calls, for the tests of
// the writers.
//
//   tov_copy [-I TARGET] [-O TARGET] [-B ARCH] [-R SECTION]... [-S] [--lma SECTION=ADDR] IN OUT
//
// IN is opened (as TARGET with -I) and OUT created with IN's target, or the one given
// with -O. Copied: the architecture, the file flags the output target accepts, the start
// address, every section not named by -R (name, flags, size, addresses, alignment and
// the section's private data), the symbols (none with -S; those of removed sections are
// dropped), the relocations of relocatable inputs, the contents, and the header and file
// private data. --lma moves a section's load address before the headers are copied; -B
// gives the output the named architecture (such as "arm") instead of the input's.
// Exit status 0 on success; on failure one line "tov_copy: FILE: MESSAGE", status 1.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/copy-steps.h"
#include "tov/tov.h"

namespace {

struct Options {
  const char *input_target = nullptr;
  const char *output_target = nullptr;
  const char *architecture = nullptr;
  std::vector<std::string> removed;
  bool strip_all = false;
  std::vector<std::pair<std::string, tov_vma>> lma;
  const char *in = nullptr;
  const char *out = nullptr;
};

int usage() {
  fprintf(stderr,
          "usage: tov_copy [-I TARGET] [-O TARGET] [-B ARCH] [-R SECTION]... [-S] "
          "[--lma SECTION=ADDR] "
          "IN OUT\n");
  return 2;
}

int fail(const char *name) {
  fprintf(stderr, "tov_copy: %s: %s\n", name, tov_error_message(tov_get_error()));
  return 1;
}

bool parse(int argc, char **argv, Options *o) {
  std::vector<const char *> operands;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (strcmp(a, "-I") == 0) {
      if (!(o->input_target = value())) return false;
    } else if (strcmp(a, "-O") == 0) {
      if (!(o->output_target = value())) return false;
    } else if (strcmp(a, "-B") == 0) {
      if (!(o->architecture = value())) return false;
    } else if (strcmp(a, "-R") == 0) {
      const char *v = value();
      if (!v) return false;
      o->removed.emplace_back(v);
    } else if (strcmp(a, "-S") == 0) {
      o->strip_all = true;
    } else if (strcmp(a, "--lma") == 0) {
      const char *v = value();
      const char *eq = v ? strchr(v, '=') : nullptr;
      if (!eq) return false;
      char *end = nullptr;
      tov_vma address = strtoull(eq + 1, &end, 0);
      if (!*(eq + 1) || *end) return false;
      o->lma.emplace_back(std::string(v, eq), address);
    } else if (a[0] == '-' && a[1]) {
      return false;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return false;
  o->in = operands[0];
  o->out = operands[1];
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  tov_init();
  tov *in = tov_open_for_reading(o.in, o.input_target);
  if (!in) return fail(o.in);
  if (!tov_recognize_format(in, TOV_FORMAT_OBJECT)) {
    int status = fail(o.in);
    tov_close(in);
    return status;
  }
  // A load address for a section the input lacks would be lost without a word; removing a
  // section that is not there is nothing to do.
  for (const auto &[name, address] : o.lma) {
    if (!tov_lookup_section(in, name.c_str())) {
      fprintf(stderr, "tov_copy: %s: %s: no such section\n", o.in, name.c_str());
      tov_close(in);
      return 1;
    }
  }
  const char *target = o.output_target ? o.output_target : in->target->name;
  tov *out = tov_open_for_writing(o.out, target);
  if (!out) {
    int status = fail(o.out);
    tov_close(in);
    return status;
  }
  tovcopy::Request request{o.removed, o.strip_all, o.lma};
  request.architecture = o.architecture;
  tovcopy::Copy c;
  bool input_failed = false;
  if (!tovcopy::copy(request, in, out, c, &input_failed)) {
    int status = fail(input_failed ? o.in : o.out);
    tov_close_without_writing(out);
    tov_close(in);
    return status;
  }
  if (!tov_close(out)) {
    int status = fail(o.out);
    tov_close(in);
    return status;
  }
  tov_close(in);
  return 0;
}
