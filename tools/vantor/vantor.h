#pragma once
// The vantor program after its start-up: option parsing, opening the executable, then one
// answer per address from the command line or per line of standard input.

// Runs vantor over the command line once the library is initialised and its default target
// set; returns the exit status (0 once every address was answered, 1 when the executable
// cannot be used). Usage and version texts, and an unknown demangling style, end the
// process.
int vantor_run(int argc, char **argv);
