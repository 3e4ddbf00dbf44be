#pragma once
// The strings program: prints the runs of printable characters of each named file, or of
// standard input when none is named.

#include <cstdio>

// The program after its start-up; returns the exit status (0 when every file was scanned,
// else 1).
int strings_run(int argc, char **argv);

// Writes the usage text to `stream` and ends the process with `status`.
[[noreturn]] void strings_usage(std::FILE *stream, int status);

// Parses and stores the minimum run length; ends the process on a bad value.
void parse_min_run_length(const char *text);
