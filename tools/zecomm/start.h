#pragma once
// The start-up and the end of the four programs: the locale, the program name every
// message begins with, the expansion of "@<file>" arguments, the library's start, and the
// release of the expanded words once the program's work has returned its status.

// The locale categories a program takes from the environment.
enum class tool_locale {
  none,                // desmo: the C locale throughout
  messages_and_ctype,  // LC_MESSAGES and LC_CTYPE
  all,                 // LC_ALL
};

struct tool_start {
  tool_locale locale;
  // Initialise the library and install the default target before `run` parses options;
  // a program that starts the library later (or never) calls start_tool_library itself.
  bool start_library;
  // The program's work over the expanded words; returns the exit status.
  int (*run)(int argc, char **argv);
};

// The body of every program's main: sets the locale; records argv[0] as the program name
// of the tools' messages, of the out-of-memory report and of the library's messages;
// replaces "@<file>" arguments by the words of their files; starts the library when asked;
// then returns what `run` returns, after freeing the expanded words.
int tool_main(int argc, char **argv, const tool_start &start);

// Ends the process with "fatal error: libtov ABI mismatch" unless the library was built with
// the programs' records, then makes the default target the library's default (or ends the
// process).
void start_tool_library();
