#pragma once
// The desmo filter: turns mangled symbol names, from the command line or found in a text
// stream, into readable ones.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The program after its start-up: options, then the names of the command line or the
// filter over standard input; returns the exit status. Usage and version texts, an unknown
// demangling style and a failed output end the process.
int desmo_run(int argc, char **argv);

struct desmo_options {
  bool strip_underscore = false;
  // Parameters, the front-end bit and the long forms of the standard abbreviations.
  uint32_t demangle_options = 0xb;
};

// Where the output goes and how often it is pushed out: a reader at the other end of a
// pipe, terminal or socket wants each line as soon as it is complete; a regular file only
// wants the bytes. (The standard-input filter pushes its output out whenever it is about
// to wait for input instead.)
struct desmo_output {
  FILE *stream = stdout;
  bool flush_each_line = false;
  int error = 0;  // errno of the first write that failed
};

// Writes bytes to the output, flushing after each newline when asked to.
void desmo_write(desmo_output &out, const char *text, size_t n);

// One name: demangled when a demangler accepts it, else echoed exactly as given.
void desmo_print_name(const desmo_options &options, desmo_output &out, const char *name);

// Copies standard input to standard output, demangling every run of symbol characters,
// flushing the output whenever the next read of input would wait. False when standard input could not be read (errno tells why); what was read up to the
// failure has been handled.
// Stops early once the output has failed.
bool desmo_filter(const desmo_options &options, desmo_output &out);
