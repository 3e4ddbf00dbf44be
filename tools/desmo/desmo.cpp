// desmo: demangles the symbol names given as arguments, or every name found in standard
// input.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "support/alloc.h"
#include "support/getopt.h"
#include "tools/desmo/desmo.h"
#include "tools/zecomm/demangle-style.h"
#include "tools/zecomm/start.h"
#include "tools/zecomm/zecomm.h"

namespace {


// Searched in this order for abbreviations. The recursion options have two spellings each,
// so "--rec" and "--no-rec" are ambiguous although both spellings mean the same.

constexpr sup::long_option kLongOptions[] = {
    {"strip-underscore", 0, nullptr, '_'},
    {"format", 1, nullptr, 's'},
    {"help", 0, nullptr, 'h'},
    {"no-params", 0, nullptr, 'p'},
    {"no-strip-underscores", 0, nullptr, 'n'},
    {"no-verbose", 0, nullptr, 'i'},
    {"types", 0, nullptr, 't'},
    {"version", 0, nullptr, 'v'},
    {"recurse-limit", 0, nullptr, 'R'},
    {"recursion-limit", 0, nullptr, 'R'},
    {"no-recurse-limit", 0, nullptr, 'r'},
    {"no-recursion-limit", 0, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void desmo_usage(FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [options] [mangled names]\n", tool_program_name);
  std::fprintf(stream,
               "Options are:\n"
               "  [-_|--strip-underscore]     Ignore first leading underscore%s\n",
               "");
  std::fprintf(stream, "  [-n|--no-strip-underscore]  Do not ignore a leading underscore%s\n",
               " (default)");
  std::fputs(
      "  [-p|--no-params]            Do not display function arguments\n"
      "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
      "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
      "  ]-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
      "  [-t|--types]                Also attempt to demangle type encodings\n"
      "  [-s|--format ",
      stream);
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row)
    std::fprintf(stream, row == demangle_style_table ? "{%s" : ",%s", row->name);
  std::fputs("}]\n", stream);
  std::fputs(
      "  [@<file>]                   Read extra options from <file>\n"
      "  [-h|--help]                 Display this information\n"
      "  [-v|--version]              Show the version information\n"
      "Demangled names are displayed to stdout.\n"
      "If a name cannot be demangled it is just echoed to stdout.\n"
      "If no names are provided on the command line, stdin is read.\n",
      stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s.\n", tool_bug_report_address);
  std::exit(status);
}

// Every byte must have reached its destination for the run to count as done.
int finish_output(desmo_output &out) {
  if (std::fflush(out.stream) != 0 && out.error == 0) out.error = errno;
  if (out.error == 0 && std::ferror(out.stream)) out.error = EIO;
  if (out.error != 0) tool_fatal("standard output: %s", sup::strerror_or_number(out.error));
  return 0;
}

bool stdout_is_regular_file() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int desmo_run(int argc, char **argv) {
  desmo_options options;
  int c;
  while ((c = sup::getopt_long(argc, argv, "_hinprRs:tv", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case '?':
        desmo_usage(stderr, 1);
      case 'h':
        desmo_usage(stdout, 0);
      case 'n':
        options.strip_underscore = false;
        break;
      case 'p':
        options.demangle_options &= ~DEMANGLE_OPT_PARAMS;
        break;
      case 't':
        options.demangle_options |= DEMANGLE_OPT_TYPES;
        break;
      case 'i':
        options.demangle_options &= ~DEMANGLE_OPT_VERBOSE;
        break;
      case 'v':
        print_tool_version("desmo");
      case 'R':
        options.demangle_options &= ~DEMANGLE_OPT_UNLIMITED_DEPTH;
        break;
      case 'r':
        options.demangle_options |= DEMANGLE_OPT_UNLIMITED_DEPTH;
        break;
      case '_':
        options.strip_underscore = true;
        break;
      case 's':
        select_demangle_style(sup::optarg);
        break;
    }
  }

  if (sup::optind < argc) {
    desmo_output out;
    for (int i = sup::optind; i < argc; ++i) {
      desmo_print_name(options, out, argv[i]);
      desmo_write(out, "\n", 1);
    }
    return finish_output(out);
  }

  // The style "none" leaves no character that could begin a name.
  if (current_demangle_style() == DEMANGLE_STYLE_NONE)
    tool_fatal("Internal error: no symbol alphabet for current style");

  desmo_output out;
  out.flush_each_line = !stdout_is_regular_file();
  // Large writes for a file; a line reader still gets every line flushed on its own.
  static char stdout_buffer[64 * 1024];
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  if (!desmo_filter(options, out)) tool_fatal("standard input: %s", sup::strerror_or_number(errno));
  return finish_output(out);
}

int main(int argc, char **argv) {
  // Nothing initialises the object-file library: desmo reads no files. The library only
  // gets the name its messages would carry.
  return tool_main(argc, argv, {tool_locale::none, false, desmo_run});
}
