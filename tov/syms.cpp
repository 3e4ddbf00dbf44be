// Format-independent symbol services: class letters, symbol information, flag summaries,
// local labels, the output symbol table, compact symbols and the stub slots.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tov/file.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"


// Classifies symbols for listings and supplies the shared routines that target vectors can put in
// their symbol slots. The class letter comes from the symbol's section and flags, and
// tov_symbol_info derives the shown value from that letter. The generic compact-symbol reader and
// expander form a pair: the first hands out an array of symbol pointers, the second reads one
// element of it. The stubs either give an empty answer or set TOV_ERR_INVALID_OPERATION and return
// their failure value.
const char tov_corrupt_symbol_name[] = "";

// A prefix counts only when the name ends there or goes on with '$', '.' or a digit: ".idata$4"
// gives 'i', while ".idatax" gives '?'. The name must not be NULL.
char _tov_pe_section_class_letter(const char *name) {
  struct Row {
    const char *prefix;
    char letter;
  };
  static constexpr Row kRows[] = {
      {".drectve", 'i'}, {".edata", 'e'}, {".idata", 'i'}, {".pdata", 'p'}};
  for (const Row &row : kRows) {
    size_t n = strlen(row.prefix);
    if (strncmp(name, row.prefix, n) != 0) continue;
    char c = name[n];
    if (c == '\0' || c == '$' || c == '.' || (c >= '0' && c <= '9')) return row.letter;
  }
  return '?';
}

// The order of the tests decides: code wins over data, and read-only wins over small data, so a
// read-only small data section is 'r'. The letters are those of local symbols;
// tov_symbol_class_letter raises them for global ones.
char _tov_section_class_letter(const asection *section) {
  flagword f = section->flags;
  if (f & TOV_SF_CODE) return 't';
  if (f & TOV_SF_DATA) {
    if (f & TOV_SF_READ_ONLY) return 'r';
    if (f & TOV_SF_SMALL_DATA) return 'g';
    return 'd';
  }
  // Sections with no bytes in the file are told apart here, before the debug and read-only tests.
  if (!(f & TOV_SF_FILE_DATA)) return (f & TOV_SF_SMALL_DATA) ? 's' : 'b';
  if (f & TOV_SF_DEBUG_INFO) return 'N';
  if (f & TOV_SF_READ_ONLY) return 'n';
  return '?';
}

// The tests run from the most specific property to the plain section letter, and the early returns
// bypass the upper-casing at the end. In those cases the letter's case does not tell local from
// global.
int tov_symbol_class_letter(const asymbol *symbol) {
  if (!symbol || !symbol->section) return '?';
  const asection *section = symbol->section;
  flagword f = symbol->flags;
  // Tested by flag rather than by address, so that any section marked as common qualifies. Lower
  // case means small common here.
  if (section->flags & TOV_SF_COMMON_SYMBOLS)
    return (section->flags & TOV_SF_SMALL_DATA) ? 'c' : 'C';
  if (section == &tov_und_section) {
    // Lower case marks a weak symbol that is undefined; the defined ones further down get 'V' or
    // 'W'.
    if (f & TOV_SYM_WEAK) return (f & TOV_SYM_OBJECT) ? 'v' : 'w';
    return 'U';
  }
  if (section == &tov_ind_section) return 'I';
  // Comes before the weak test, so a weak indirect function shows 'i' and not 'W'.
  if (f & TOV_SYM_IFUNC) return 'i';
  if (f & TOV_SYM_WEAK) return (f & TOV_SYM_OBJECT) ? 'V' : 'W';
  if (f & TOV_SYM_UNIQUE) return 'u';
  if (!(f & (TOV_SYM_GLOBAL | TOV_SYM_LOCAL))) return '?';
  char c;
  if (section == &tov_abs_section) {
    c = 'a';
  } else {
    // The name goes first because flags alone would give a less exact letter: a writable ".idata"
    // data section would come out as 'd' instead of 'i'.
    c = section->name ? _tov_pe_section_class_letter(section->name) : '?';
    if (c == '?') c = _tov_section_class_letter(section);
  }
  // A global symbol in a code section turns from 't' to 'T'. '?' and 'N' are outside the range and
  // stay as they are.
  if ((f & TOV_SYM_GLOBAL) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

bool tov_is_undefined_class_letter(int letter) {
  return letter == 'U' || letter == 'v' || letter == 'w';
}

void tov_symbol_info(asymbol *symbol, tov_symbol_info_record *info) {
  info->class_letter = static_cast<char>(tov_symbol_class_letter(symbol));
  // An undefined symbol has no address, so zero is shown whatever its value field holds. The
  // symbol itself must not be NULL here, although the class letter routine accepts that.
  if (tov_is_undefined_class_letter(info->class_letter) || !symbol->section)
    info->value = 0;
  else
    info->value = symbol->section->virtual_address + symbol->value;
  info->name = symbol->name == tov_corrupt_symbol_name ? "<corrupt>" : symbol->name;
}

void tov_print_symbol_summary(tov *file, FILE *stream, asymbol *symbol) {
  tov_vma value = symbol->value;
  if (symbol->section) value += symbol->section->virtual_address;
  tov_print_vma_to_stream(file, stream, value);
  flagword f = symbol->flags;
  char scope = ' ';
  // Both scope flags at once contradict each other, and '!' makes this visible.
  if ((f & TOV_SYM_LOCAL) && (f & TOV_SYM_GLOBAL))
    scope = '!';
  else if (f & TOV_SYM_LOCAL)
    scope = 'l';
  else if (f & TOV_SYM_GLOBAL)
    scope = 'g';
  else if (f & TOV_SYM_UNIQUE)
    scope = 'u';
  // Seven fixed columns, blank where nothing applies, so that listings line up. Within a column
  // the first match wins: a symbol flagged as both debugging and dynamic shows 'd'. A plain global
  // function prints 'g', five blanks and 'F'.
  fprintf(stream, " %c%c%c%c%c%c%c", scope, (f & TOV_SYM_WEAK) ? 'w' : ' ',
          (f & TOV_SYM_CONSTRUCTOR) ? 'C' : ' ', (f & TOV_SYM_WARNING) ? 'W' : ' ',
          (f & TOV_SYM_INDIRECT) ? 'I'
          : (f & TOV_SYM_IFUNC)  ? 'i'
                                 : ' ',
          (f & TOV_SYM_DEBUGGING) ? 'd'
          : (f & TOV_SYM_DYNAMIC) ? 'D'
                                  : ' ',
          (f & TOV_SYM_FUNCTION) ? 'F'
          : (f & TOV_SYM_FILE)   ? 'f'
          : (f & TOV_SYM_OBJECT) ? 'O'
                                 : ' ');
}

bool tov_is_local_label(tov *file, asymbol *symbol) {
  constexpr flagword kNeverLocal = TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_SECTION | TOV_SYM_FILE;
  // Flags are checked first, so a global symbol is never a local label, however its name looks.
  // The target's test then gets only names that are present and readable.
  if (symbol->flags & kNeverLocal) return false;
  if (!symbol->name || symbol->name == tov_corrupt_symbol_name) return false;
  return file->target->local_label_test(file, symbol->name);
}

bool tov_set_symbol_table(tov *file, asymbol **symbols, unsigned count) {
  if (file->format != TOV_FORMAT_OBJECT || (file->access_mode & TOV_ACCESS_READ)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // The file keeps the caller's pointer and no copy, so the array must stay alive for as long as
  // the file uses it.
  file->symbol_table = symbols;
  file->symbol_count = count;
  return true;
}

asymbol *_tov_generic_new_symbol(tov *file) {
  auto *symbol = static_cast<asymbol *>(tov_pool_zalloc(file, sizeof(asymbol)));
  // The record is zeroed apart from its owner, so section is NULL until the caller sets it.
  if (symbol) symbol->owner = file;
  return symbol;
}

// On a positive count the caller owns the malloc'd array and must free it. On 0 or -1 neither
// output is written and there is nothing to free.
long _tov_generic_read_compact_symbols(tov *file, bool dynamic, void **array,
                                       unsigned *element_size) {
  const tov_target *t = file->target;
  long bytes = dynamic ? t->dynamic_symbol_array_size(file) : t->symbol_array_size(file);
  if (bytes < 0) {
    // Replaces whatever error the target's slot had set, as the other failures below do.
    tov_set_error(TOV_ERR_NO_SYMBOLS);
    return -1;
  }
  if (bytes == 0) return 0;
  auto **symbols = static_cast<asymbol **>(malloc(static_cast<size_t>(bytes)));
  if (!symbols) {
    tov_set_error(TOV_ERR_NO_SYMBOLS);
    return -1;
  }
  long count = dynamic ? t->read_dynamic_symbols(file, symbols) : t->read_symbols(file, symbols);
  if (count < 0) {
    free(symbols);
    tov_set_error(TOV_ERR_NO_SYMBOLS);
    return -1;
  }
  if (count == 0) {
    free(symbols);
    return 0;
  }
  *array = symbols;
  *element_size = sizeof(asymbol *);
  return count;
}

asymbol *_tov_generic_expand_compact_symbol(tov *file, bool dynamic, const void *element,
                                            asymbol *scratch) {
  // Each element is itself a pointer to a full symbol, so nothing has to be built and scratch
  // stays unused.
  return *static_cast<asymbol *const *>(element);
}

// ---------------------------------------------------------------------------------------
// Stub slots

long _tov_read_no_symbols(tov *file, asymbol **symbols) { return 0; }
void _tov_dump_symbol_noop(tov *file, FILE *stream, asymbol *symbol, int kind) {}
// Leaves the record as the caller filled it and reports no error.
void _tov_describe_symbol_noop(tov *file, asymbol *symbol, tov_symbol_info_record *info) {}
bool _tov_no_local_labels(tov *file, const char *name) { return false; }

const char *_tov_no_symbol_version(tov *file, asymbol *symbol, bool base_too, bool *hidden) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

alent *_tov_no_line_entries(tov *file, asymbol *symbol) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

// The output parameters are not written, so the caller must look at the result before reading
// them.
bool _tov_no_source_position(tov *file, asymbol **symbols, asection *section, tov_vma offset,
                             const char **file_name, const char **function, unsigned *line,
                             unsigned *discriminator) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool _tov_no_source_position_alt(tov *file, const char *alt_file, asymbol **symbols,
                                 asection *section, tov_vma offset, const char **file_name,
                                 const char **function, unsigned *line, unsigned *discriminator) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool _tov_no_symbol_source_line(tov *file, asymbol **symbols, asymbol *symbol,
                                const char **file_name, unsigned *line) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool _tov_no_inlined_caller(tov *file, const char **file_name, const char **function,
                            unsigned *line) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

asymbol *_tov_no_debug_symbol(tov *file, void *data, unsigned long size) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

// Returns -1 and not 0, since 0 would mean a file that simply has no symbols.
long _tov_no_compact_symbols(tov *file, bool dynamic, void **array, unsigned *element_size) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}

asymbol *_tov_no_compact_expand(tov *file, bool dynamic, const void *element, asymbol *scratch) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

long _tov_no_synthetic_symbols(tov *file, long count, asymbol **symbols, long dynamic_count,
                               asymbol **dynamic_symbols, asymbol **result) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}
