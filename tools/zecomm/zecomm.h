#pragma once
// Support shared by the four programs: the one shape of their messages ("prog: text" on
// standard error, after standard output has been flushed so the two streams interleave in
// order) and the version banner printed for "-v"/"--version".

#include <cstdarg>

// The program name as invoked (argv[0], never shortened); every message begins with it.
extern const char *tool_program_name;

// Where users report bugs; the last line of every usage text shown for "--help".
inline constexpr const char tool_bug_report_address[] = "<https://tov.example.org/bugs>";

// The version shown by every banner.
inline constexpr const char tool_version_text[] = "(YINT Zembra) 2.44";

// Flushes standard output, then writes "<program>: ", the formatted text and a newline on
// standard error.
void vprint_tool_message(const char *format, va_list args);

// A message after which the program goes on.
void tool_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A message, then the process ends with status 1 through the clean-up hook.
[[noreturn]] void tool_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "YINT <tool> (YINT Zembra) 2.44" and a newline on standard output, then exits with 0.
[[noreturn]] void print_tool_version(const char *tool_name);
