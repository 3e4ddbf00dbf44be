#pragma once
// What the rest of the library calls of the DWARF 2 to 5 reader: the nearest-line,
// symbol-line and inlined-caller lookups, the release of a file's reader state, the
// symbol-table fallback that names functions, and the table of debug-section names the
// ELF lookup slots hand to every call. The reader state of a file lives in a slot of the
// file's ELF data (elf_file_data.dwarf2_info) that the caller passes in.

#include "tov/types.h"

struct dwarf2_debug;

// One row of the debug-section name table: the section name and the name of its
// compressed form (".debug_" replaced by ".zdebug_").
struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
};

// Rows of dwarf_debug_section_names, by what they are used for. The second info and
// string rows serve the alternate (shared) debug file.
enum dwarf_debug_section_index : unsigned {
  DWARF_SECTION_ABBREV = 0,
  DWARF_SECTION_ARANGES = 1,
  DWARF_SECTION_FRAME = 2,
  DWARF_SECTION_INFO = 3,
  DWARF_SECTION_ALT_INFO = 4,
  DWARF_SECTION_LINE = 5,
  DWARF_SECTION_LOC = 6,
  DWARF_SECTION_MACINFO = 7,
  DWARF_SECTION_MACRO = 8,
  DWARF_SECTION_PUBNAMES = 9,
  DWARF_SECTION_PUBTYPES = 10,
  DWARF_SECTION_RANGES = 11,
  DWARF_SECTION_RNGLISTS = 12,
  DWARF_SECTION_STATIC_FUNC = 13,
  DWARF_SECTION_STATIC_VARS = 14,
  DWARF_SECTION_STR = 15,
  DWARF_SECTION_ALT_STR = 16,
  DWARF_SECTION_STR_OFFSETS = 17,
  DWARF_SECTION_ADDR = 18,
  DWARF_SECTION_LINE_STR = 19,
  DWARF_SECTION_TYPES = 20,
  DWARF_SECTION_SFNAMES = 21,
  DWARF_SECTION_SRCINFO = 22,
  DWARF_SECTION_FUNCNAMES = 23,
  DWARF_SECTION_TYPENAMES = 24,
  DWARF_SECTION_VARNAMES = 25,
  DWARF_SECTION_WEAKNAMES = 26,
  DWARF_SECTION_COUNT = 27,
};

extern const dwarf_debug_section dwarf_debug_section_names[DWARF_SECTION_COUNT];

// The source position of `offset` in `section` (address mode: `symbol` null, `section`
// and `function_name` given) or the declaration of `symbol` (symbol mode: `section`
// null, `offset` 0, `function_name` null). 0 nothing found, 1 found, 2 only a function
// name, from the symbol table. `alt_filename` names an alternate debug file to use.
int _tov_dwarf2_find_source_position_alt(tov *file, const char *alt_filename, asymbol **symbols,
                                         asymbol *symbol, asection *section, tov_vma offset,
                                         const char **file_name, const char **function_name,
                                         unsigned *line, unsigned *discriminator,
                                         const dwarf_debug_section *debug_sections,
                                         dwarf2_debug **slot);
int _tov_dwarf2_find_source_position(tov *file, asymbol **symbols, asymbol *symbol,
                                     asection *section, tov_vma offset, const char **file_name,
                                     const char **function_name, unsigned *line,
                                     unsigned *discriminator,
                                     const dwarf_debug_section *debug_sections,
                                     dwarf2_debug **slot);
// After a nearest-line lookup: the call site of the innermost inlined call and the name of
// its caller, one level further out per call; false when no caller is left.
bool _tov_dwarf2_find_inlined_caller(tov *file, const char **file_name, const char **function_name,
                                     unsigned *line, dwarf2_debug **slot);
// Releases everything the reader keeps for the file (and the separate or alternate debug
// files it opened) and clears the slot; nothing happens for an empty slot.
void _tov_dwarf2_free_debug_info(tov *file, dwarf2_debug **slot);
// The difference between the addresses the debug information gives functions and those of
// the same functions in the symbol table; 0 when nothing matches.
int64_t _tov_dwarf2_address_bias(asymbol **symbols, dwarf2_debug **slot);

// The function symbol of an ELF file covering `offset` in `section`, with the FILE symbol
// before it when `file_name` is given; null when none covers it. The answer is cached in
// the file's ELF data.
asymbol *_tov_elf_find_function_in_symbols(tov *file, asymbol **symbols, asection *section,
                                           tov_vma offset, const char **file_name,
                                           const char **function_name);

// ---------------------------------------------------------------------------------------
// Services of the library that the reader uses where they exist. Each is null until the
// routine it stands for is part of the library; a null search finds no file, and a null
// relocated-section reader reads sections plainly.

struct dwarf2_library_services {
  // Malloc'd path of a separate debug file named by the file's build id, its
  // ".gnu_debuglink" section, or its ".gnu_debugaltlink" section, searched also under
  // the given directory; null when there is none.
  char *(*find_build_id_debug_file)(tov *file, const char *debug_directory);
  char *(*find_debuglink_file)(tov *file, const char *debug_directory);
  char *(*find_debugaltlink_file)(tov *file, const char *debug_directory);
  // The contents of a section of a relocatable object with its relocations applied, in
  // `buffer` (or a new malloc'd one when it is null); null on failure.
  tov_byte *(*read_section_relocated)(tov *file, asection *section, tov_byte *buffer,
                                      asymbol **symbols);
};
extern dwarf2_library_services _tov_dwarf2_services;
