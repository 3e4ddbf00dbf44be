#pragma once
// The size program after its start-up: option parsing, every file, the totals line.

// Runs size over the command line once the library is initialised and its default target
// set; returns the exit status (0, or the class of the last failure: 1 file, 2 archive
// walk, 3 not an object or core file). Usage and version texts end the process.
int size_run(int argc, char **argv);
