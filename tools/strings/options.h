#pragma once
// The option state of the strings program: written by the command-line driver before the
// first scan, read by the run scanner.

#include <cstdint>

// How "-U" shows a well-formed UTF-8 sequence found in a run.
enum unicode_display {
  UNICODE_DEFAULT = 0,    // no UTF-8 handling: bytes are characters of the chosen encoding
  UNICODE_LOCALE = 1,     // the sequence's bytes as they are
  UNICODE_ESCAPE = 2,     // \uXXXX
  UNICODE_HEX = 3,        // <0xc3a9>
  UNICODE_HIGHLIGHT = 4,  // the escape form, coloured on a terminal
  UNICODE_INVALID = 5,    // a sequence ends the run and is skipped
};

struct strings_option_state {
  uint32_t min_run_length = 4;         // never 0 and never 0xffffffff
  bool accept_all_whitespace = false;  // "-w": newline, VT, FF and CR count as printable
  bool show_offsets = false;           // print each run's position before it
  bool show_file_names = false;        // print the file name before each run
  bool data_sections_only = false;     // "-d": scan only loaded sections with contents
  const char *target_name = nullptr;   // "-T": target vector of the section mode
  char char_encoding = 's';            // s, S, b, l, B or L
  const char *separator = nullptr;     // written after each run; NULL means a newline
  int offset_radix = 0;                // 8, 10 or 16 whenever show_offsets is set
  unicode_display utf8_mode = UNICODE_DEFAULT;
  int char_width = 1;  // bytes per character: 1, 2 or 4
};

extern strings_option_state strings_options;
