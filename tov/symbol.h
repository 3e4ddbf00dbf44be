#pragma once
// Symbols: every format presents its symbols as asymbol records (formats extend the
// record by placing it first in a larger one), and the format-independent services on
// them: class letters, the symbol-information record, flag summaries, the local-label
// test, the output symbol table and the stub slots of formats without a facility.

#include <cstdio>

#include "tov/types.h"

struct alent;

// ---------------------------------------------------------------------------------------
// Symbol flags (asymbol.flags)

inline constexpr flagword TOV_SYM_LOCAL = 0x1;
inline constexpr flagword TOV_SYM_GLOBAL = 0x2;
inline constexpr flagword TOV_SYM_DEBUGGING = 0x4;
inline constexpr flagword TOV_SYM_FUNCTION = 0x8;
inline constexpr flagword TOV_SYM_KEEP = 0x20;        // never stripped from a link's output
inline constexpr flagword TOV_SYM_ELF_COMMON = 0x40;  // ELF symbol type 5, with OBJECT
inline constexpr flagword TOV_SYM_WEAK = 0x80;
inline constexpr flagword TOV_SYM_SECTION = 0x100;
inline constexpr flagword TOV_SYM_WAS_COMMON = 0x200;
inline constexpr flagword TOV_SYM_NOT_AT_END = 0x400;
inline constexpr flagword TOV_SYM_CONSTRUCTOR = 0x800;
inline constexpr flagword TOV_SYM_WARNING = 0x1000;
inline constexpr flagword TOV_SYM_INDIRECT = 0x2000;
inline constexpr flagword TOV_SYM_FILE = 0x4000;
inline constexpr flagword TOV_SYM_DYNAMIC = 0x8000;
inline constexpr flagword TOV_SYM_OBJECT = 0x10000;
inline constexpr flagword TOV_SYM_THREAD_LOCAL = 0x40000;
inline constexpr flagword TOV_SYM_RELC = 0x80000;
inline constexpr flagword TOV_SYM_SRELC = 0x100000;
inline constexpr flagword TOV_SYM_SYNTHETIC = 0x200000;
inline constexpr flagword TOV_SYM_IFUNC = 0x400000;
inline constexpr flagword TOV_SYM_UNIQUE = 0x800000;
inline constexpr flagword TOV_SYM_SECTION_SYMBOL_WANTED = 0x1000000;

// ---------------------------------------------------------------------------------------
// The symbol record

struct asymbol {
  tov *owner;
  const char *name;  // NULL, or tov_corrupt_symbol_name when unreadable
  tov_vma value;     // relative to the start of `section`
  flagword flags;
  asection *section;  // a static section for undefined, absolute, common, indirect
  union {
    void *p;
    tov_vma i;
  } user_data;  // for the application; the library only clears it
};

// The name of symbols whose name could not be read. Compared by address, shown as
// "<corrupt>".
extern const char tov_corrupt_symbol_name[];

// What listing tools show of a symbol.
struct tov_symbol_info_record {
  tov_vma value;
  char class_letter;
  const char *name;
};

// ---------------------------------------------------------------------------------------
// Services

int tov_symbol_class_letter(const asymbol *symbol);
char _tov_pe_section_class_letter(const char *section_name);
char _tov_section_class_letter(const asection *section);
bool tov_is_undefined_class_letter(int letter);
void tov_symbol_info(asymbol *symbol, tov_symbol_info_record *info);
void tov_print_symbol_summary(tov *file, FILE *stream, asymbol *symbol);
bool tov_is_local_label(tov *file, asymbol *symbol);
bool tov_set_symbol_table(tov *file, asymbol **symbols, unsigned count);
asymbol *_tov_generic_new_symbol(tov *file);
long _tov_generic_read_compact_symbols(tov *file, bool dynamic, void **array,
                                       unsigned *element_size);
asymbol *_tov_generic_expand_compact_symbol(tov *file, bool dynamic, const void *element,
                                            asymbol *scratch);

// Stub slots of the formats that lack a facility.
long _tov_read_no_symbols(tov *file, asymbol **symbols);
void _tov_dump_symbol_noop(tov *file, FILE *stream, asymbol *symbol, int kind);
void _tov_describe_symbol_noop(tov *file, asymbol *symbol, tov_symbol_info_record *info);
bool _tov_no_local_labels(tov *file, const char *name);
const char *_tov_no_symbol_version(tov *file, asymbol *symbol, bool base_too, bool *hidden);
alent *_tov_no_line_entries(tov *file, asymbol *symbol);
bool _tov_no_source_position(tov *file, asymbol **symbols, asection *section, tov_vma offset,
                             const char **file_name, const char **function, unsigned *line,
                             unsigned *discriminator);
bool _tov_no_source_position_alt(tov *file, const char *alt_file, asymbol **symbols,
                                 asection *section, tov_vma offset, const char **file_name,
                                 const char **function, unsigned *line, unsigned *discriminator);
bool _tov_no_symbol_source_line(tov *file, asymbol **symbols, asymbol *symbol,
                                const char **file_name, unsigned *line);
bool _tov_no_inlined_caller(tov *file, const char **file_name, const char **function,
                            unsigned *line);
asymbol *_tov_no_debug_symbol(tov *file, void *data, unsigned long size);
long _tov_no_compact_symbols(tov *file, bool dynamic, void **array, unsigned *element_size);
asymbol *_tov_no_compact_expand(tov *file, bool dynamic, const void *element, asymbol *scratch);
long _tov_no_synthetic_symbols(tov *file, long count, asymbol **symbols, long dynamic_count,
                               asymbol **dynamic_symbols, asymbol **result);
