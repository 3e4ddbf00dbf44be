#include "tools/zecomm/zecomm.h"

#include <cstdio>
#include <cstdlib>

#include "support/alloc.h"

const char *tool_program_name = "";

void vprint_tool_message(const char *format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", tool_program_name);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void tool_warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_tool_message(format, args);
  va_end(args);
}

void tool_fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_tool_message(format, args);
  va_end(args);
  sup::exit_with_cleanup(1);
}

void print_tool_version(const char *tool_name) {
  std::printf("YINT %s %s\n", tool_name, tool_version_text);
  std::exit(0);
}
