#pragma once
// The DWARF 1 reader: entries of ".debug" and line tables of ".line", read lazily unit by
// unit, answering which unit, line and function hold an address.

#include "tov/types.h"

// Tags and attributes the reader takes.
inline constexpr unsigned DWARF1_TAG_COMPILE_UNIT = 0x0011;
inline constexpr unsigned DWARF1_TAG_GLOBAL_SUBROUTINE = 0x0006;
inline constexpr unsigned DWARF1_TAG_SUBROUTINE = 0x0014;
inline constexpr unsigned DWARF1_TAG_INLINED_SUBROUTINE = 0x001d;
inline constexpr unsigned DWARF1_TAG_ENTRY_POINT = 0x0003;
inline constexpr unsigned DWARF1_AT_SIBLING = 0x0012;
inline constexpr unsigned DWARF1_AT_NAME = 0x0038;
inline constexpr unsigned DWARF1_AT_STMT_LIST = 0x0106;
inline constexpr unsigned DWARF1_AT_LOW_PC = 0x0111;
inline constexpr unsigned DWARF1_AT_HIGH_PC = 0x0121;

// One parsed entry (a local value).
struct dwarf1_die {
  uint32_t length;
  uint32_t sibling;  // offset from the start of ".debug"; 0 for none
  uint32_t low_pc;
  uint32_t high_pc;
  uint32_t stmt_list_offset;
  bool has_stmt_list;
  const char *name;  // inside the buffer, or NULL
  uint16_t tag;
};

struct dwarf1_line {
  uint64_t address;
  uint32_t line;
};

struct dwarf1_function {
  dwarf1_function *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
};

struct dwarf1_unit {
  dwarf1_unit *prev;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  bool has_stmt_list;
  uint32_t stmt_list_offset;
  const tov_byte *first_child;  // NULL when none
  uint32_t line_count;
  dwarf1_line *lines;  // from the pool
  dwarf1_function *functions;
  bool lines_read;
  bool functions_read;
};

struct dwarf1_debug {
  tov *file;
  asymbol **symbols;
  tov_byte *debug;  // malloc'd, one byte longer than the data
  const tov_byte *debug_end;
  const tov_byte *next_entry;  // where unit parsing continues
  dwarf1_unit *units;          // newest first
  tov_byte *line;              // malloc'd ".line", one byte longer than the data
  const tov_byte *line_end;
  bool line_tried;
};

bool _tov_dwarf1_parse_die(tov *file, dwarf1_die *die, const tov_byte *entry, const tov_byte *end);
bool _tov_dwarf1_unit_find_pc(dwarf1_debug *state, dwarf1_unit *unit, uint64_t address,
                              const char **file_name, const char **function, unsigned *line);
bool _tov_dwarf1_find_source_position(tov *file, asymbol **symbols, asection *section,
                                      tov_vma offset, const char **file_name, const char **function,
                                      unsigned *line);
void _tov_dwarf1_free_debug_info(tov *file, void **slot);
