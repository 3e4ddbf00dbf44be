#pragma once
// The records of the DWARF 2 to 5 reader and the routines its parts share: the reader
// state of a file, compilation units, abbreviation tables, attribute values, line tables,
// functions, variables, address ranges and the address trie.

#include <cstdint>

#include "tov/cursor.h"
#include "tov/dwarf/dwarf2.h"
#include "tov/tov.h"

namespace sup {
struct open_hash_table;
struct splay_dict;
}  // namespace sup

struct comp_unit;
struct dwarf2_debug;
struct dwarf2_line_table;

// ---------------------------------------------------------------------------------------
// DWARF constants the reader interprets

enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_member = 0x0d,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,
};

enum : uint32_t {
  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_external = 0x3f,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_str_offsets_base = 0x72,
  DW_AT_addr_base = 0x73,
  DW_AT_rnglists_base = 0x74,
  DW_AT_MIPS_linkage_name = 0x2007,
};

enum : uint32_t {
  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_addrx = 0x1b,
  DW_FORM_ref_sup4 = 0x1c,
  DW_FORM_strp_sup = 0x1d,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22,
  DW_FORM_rnglistx = 0x23,
  DW_FORM_strx1 = 0x25,
  DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27,
  DW_FORM_strx4 = 0x28,
  DW_FORM_addrx1 = 0x29,
  DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b,
  DW_FORM_addrx4 = 0x2c,
  DW_FORM_GNU_ref_alt = 0x1f20,
  DW_FORM_GNU_strp_alt = 0x1f21,
};

enum : uint8_t {
  DW_RLE_end_of_list = 0,
  DW_RLE_base_addressx = 1,
  DW_RLE_startx_endx = 2,
  DW_RLE_startx_length = 3,
  DW_RLE_offset_pair = 4,
  DW_RLE_base_address = 5,
  DW_RLE_start_end = 6,
  DW_RLE_start_length = 7,
};

// Location operations that name a static address.
enum : uint8_t {
  DW_OP_addr = 0x03,
  DW_OP_addrx = 0xa1,
  DW_OP_constx = 0xa2,
};

// ---------------------------------------------------------------------------------------
// Address ranges: the first is embedded in its owner (high 0: the owner has none yet),
// further ones come from the owner's pool.

struct dwarf2_range {
  dwarf2_range *next;
  tov_vma low;
  tov_vma high;  // exclusive
};

// ---------------------------------------------------------------------------------------
// Abbreviations

struct dwarf2_abbrev_attr {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;  // -1 unless the form is DW_FORM_implicit_const
};

struct dwarf2_abbrev {
  uint64_t number;
  uint32_t tag;
  bool has_children;
  uint32_t attr_count;
  dwarf2_abbrev_attr *attrs;
};

// One table of ".debug_abbrev": its records sorted by number. Tables are almost always
// numbered 1, 2, 3 ..., which `dense` records so that a lookup is one index.
struct dwarf2_abbrev_table {
  uint64_t offset;
  uint64_t count;
  dwarf2_abbrev *records;
  bool dense;
};

const dwarf2_abbrev *_tov_dwarf2_lookup_abbrev(const dwarf2_abbrev_table *table, uint64_t number);

// ---------------------------------------------------------------------------------------
// Attribute values

struct dwarf2_block {
  uint64_t size;
  const tov_byte *data;
};

struct dwarf2_attribute {
  uint32_t name;
  uint32_t form;
  // An indexed string or address whose base was not known when it was read: `val` holds
  // the index until the unit entry's bases are known.
  bool pending_index;
  uint64_t index;
  union {
    const char *str;
    dwarf2_block blk;
    uint64_t val;
    int64_t sval;
  } u;
};

bool _tov_dwarf2_form_is_integer(const dwarf2_attribute *attr);
bool _tov_dwarf2_form_is_string(const dwarf2_attribute *attr);

// ---------------------------------------------------------------------------------------
// Line tables

// A file number that names no entry: rows carrying it answer "<unknown>".
inline constexpr uint32_t DWARF2_UNKNOWN_FILE = 0xffffffffu;
// No file at all (a table without file entries): rows carrying it answer no name.
inline constexpr uint32_t DWARF2_NO_FILE = 0xfffffffeu;

struct dwarf2_line_file {
  const char *name;  // into a loaded buffer; null when the entry has none
  uint32_t dir;
  uint32_t time;
  uint32_t size;
};

// One row: a handful of integers; the file is an entry index of the table.
struct dwarf2_line_row {
  tov_vma address;
  uint32_t file;
  uint32_t line;
  uint32_t column;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

struct dwarf2_sequence {
  tov_vma low;
  tov_vma end;            // the address of the last row
  dwarf2_line_row *rows;  // ascending; the last one ends the sequence
  uint32_t row_count;
  uint32_t list_position;  // order of decoding, for a stable sort
};

struct dwarf2_line_table {
  tov *owner;
  uint32_t file_count;
  uint32_t dir_count;
  uint32_t sequence_count;
  bool zero_based;  // DWARF 5: file and directory 0 are real entries
  bool bad_file_reported;
  const char *comp_dir;
  const char **dirs;        // malloc'd
  dwarf2_line_file *files;  // malloc'd
  char **paths;             // malloc'd: the full path of each file entry, made on first use
  uint32_t dir_room;
  uint32_t file_room;
  dwarf2_sequence *sequences;  // sorted by address
};

bool _tov_dwarf2_line_add_dir(dwarf2_line_table *table, const char *name, uint32_t dir,
                              uint32_t time, uint32_t size);
bool _tov_dwarf2_line_add_file(dwarf2_line_table *table, const char *name, uint32_t dir,
                               uint32_t time, uint32_t size);
// The entry index of a file number, DWARF2_UNKNOWN_FILE when it names none.
uint32_t _tov_dwarf2_line_file_entry(const dwarf2_line_table *table, uint64_t number);
// The path of a file number; the text belongs to the table. "<unknown>" for a number
// without entry or an entry without name; null only when memory ran out.
const char *_tov_dwarf2_line_file_name(dwarf2_line_table *table, uint64_t number);
const char *_tov_dwarf2_line_entry_path(dwarf2_line_table *table, uint32_t entry);
void _tov_dwarf2_free_line_table(dwarf2_line_table *table);

// Decodes the unit's line program once (also adding the span of each sequence to the
// unit's ranges and the trie); false when the unit is unusable.
bool _tov_dwarf2_decode_line_table(comp_unit *unit);
// The row holding an address: its file name (null without file), line and discriminator.
bool _tov_dwarf2_lookup_line(dwarf2_line_table *table, tov_vma address, const char **file_name,
                             unsigned *line, unsigned *discriminator);

// ---------------------------------------------------------------------------------------
// Functions and variables

struct dwarf2_function {
  dwarf2_function *caller;  // inlined call: the nearest enclosing function or call
  const char *call_file;    // paths belong to their unit's line table
  const char *decl_file;
  uint32_t call_line;
  uint32_t decl_line;
  uint32_t tag;
  bool name_is_linkage;
  const char *name;
  dwarf2_range ranges;
  uint64_t die_offset;
  uint32_t index;  // position in entry order
};

struct dwarf2_variable {
  uint64_t die_offset;
  const char *decl_file;
  uint32_t decl_line;
  uint32_t tag;
  const char *name;
  tov_vma address;
  bool on_stack;
};

// One stretch of addresses of a unit with the function that answers for all of it (the
// one whose range holding the address is shortest, the later one on equal length).
struct dwarf2_lookup_segment {
  tov_vma low;
  tov_vma high;
  dwarf2_function *function;
};

// ---------------------------------------------------------------------------------------
// The address trie: a node is a leaf (room > 0) or an interior node of 256 children, one
// per value of the next 8 address bits.

struct dwarf2_trie_node {
  uint32_t room;
};

struct dwarf2_trie_entry {
  comp_unit *unit;
  tov_vma low;
  tov_vma high;
};

struct dwarf2_trie_leaf {
  dwarf2_trie_node head;
  uint32_t used;
  dwarf2_trie_entry entries[];
};

struct dwarf2_trie_interior {
  dwarf2_trie_node head;  // room 0
  dwarf2_trie_node *children[256];
};

inline constexpr uint32_t DWARF2_TRIE_LEAF_SIZE = 16;

dwarf2_trie_node *_tov_dwarf2_new_trie_leaf(tov *owner, uint32_t room);
dwarf2_trie_node *_tov_dwarf2_trie_insert(tov *owner, dwarf2_trie_node *node, tov_vma bucket,
                                          unsigned bits_used, comp_unit *unit, tov_vma low,
                                          tov_vma high);
// The leaf that covers the address, or null.
const dwarf2_trie_leaf *_tov_dwarf2_trie_leaf_for(const dwarf2_trie_node *root, tov_vma address);

// ---------------------------------------------------------------------------------------
// Compilation units

struct dwarf2_debug_file;

struct comp_unit {
  comp_unit *older;
  comp_unit *next_without_ranges;
  comp_unit *newer;
  tov *owner;
  dwarf2_range ranges;
  const char *name;
  const dwarf2_abbrev_table *abbrevs;
  uint32_t language;
  bool error;
  bool has_line_program;
  bool line_decoded;  // the line program ran (line_table may still be null on failure)
  bool scanned;       // the entries were scanned for functions and variables
  bool on_without_ranges;
  bool hashed;
  bool trie_visited;
  bool big_endian;
  bool sign_extend;
  const char *comp_dir;
  const tov_byte *start;
  uint64_t line_offset;
  const tov_byte *first_die;
  const tov_byte *end;
  dwarf2_line_table *line_table;
  dwarf2_function **functions;  // malloc'd, entry order
  uint64_t function_count;
  dwarf2_variable **variables;  // malloc'd, entry order
  uint64_t variable_count;
  dwarf2_lookup_segment *lookup;  // malloc'd on first address lookup
  uint64_t lookup_count;
  bool lookup_built;
  dwarf2_debug *state;
  dwarf2_debug_file *file;
  int version;
  uint8_t address_size;
  uint8_t offset_size;
  tov_vma base_address;
  uint64_t addr_base;
  uint64_t str_offsets_base;
  uint64_t rnglists_base;
};

// A cursor over a unit's bytes (from its header to its end) in the unit's byte order.
tov_io::ByteCursor _tov_dwarf2_unit_cursor(const comp_unit *unit);

comp_unit *stash_comp_unit(dwarf2_debug *state, dwarf2_debug_file *file);
bool _tov_dwarf2_read_form_value(dwarf2_attribute *attr, uint32_t form, int64_t implicit_const,
                                 comp_unit *unit, tov_io::ByteCursor &c);
bool _tov_dwarf2_read_attribute(dwarf2_attribute *attr, const dwarf2_abbrev_attr *spec,
                                comp_unit *unit, tov_io::ByteCursor &c);
uint64_t read_address(const comp_unit *unit, tov_io::ByteCursor &c);
const char *_tov_dwarf2_read_indexed_string(uint64_t index, comp_unit *unit);
uint64_t _tov_dwarf2_read_indexed_address(uint64_t index, comp_unit *unit);
// The address at an index of the unit's own table in ".debug_addr" (bounded by the table's
// header in DWARF 5), or 0 when the unit has no address base or the index lies outside it.
uint64_t _tov_dwarf2_read_unit_table_address(uint64_t index, comp_unit *unit);
// Fills a pending indexed string or address of the unit entry once the entry's bases are
// read. Elsewhere an index read while its base is unknown stays unresolved: the string
// null, the address the index.
void _tov_dwarf2_resolve_pending(dwarf2_attribute *attr, comp_unit *unit);
sup::open_hash_table *_tov_dwarf2_new_abbrev_cache();
const dwarf2_abbrev_table *_tov_dwarf2_read_abbrevs(dwarf2_debug_file *file, uint64_t offset);
// The unit of a debug file whose bytes hold the offset into its info buffer, parsing
// further units as needed; null when none does.
comp_unit *_tov_dwarf2_find_unit_for_offset(dwarf2_debug *state, dwarf2_debug_file *file,
                                            uint64_t offset);
// 0 for a language whose names are not mangled (a DW_AT_name is then the linkage name).
int _tov_dwarf2_language_demangle_style(uint32_t language);

// Adds [low, high) to an owner's ranges (and the trie when given); empty and reversed
// ranges add nothing.
bool _tov_dwarf2_add_unit_range(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie,
                                tov_vma low, tov_vma high);
// A range list of the unit: at a section offset, or (DW_FORM_rnglistx) by index.
bool _tov_dwarf2_read_ranges(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie,
                             uint64_t value, bool is_index);
// Follows an abstract origin or specification (and the specifications after it) for a
// name, a linkage flag, a declaration file and line.
bool _tov_dwarf2_read_origin(comp_unit *unit, const dwarf2_attribute *attr, const char **name,
                             bool *is_linkage, const char **file_name, uint32_t *line);
// Decodes the line program and scans the entries once; false for an unusable unit.
bool scan_unit_for_symbols(comp_unit *unit);
bool _tov_dwarf2_unit_find_pc(comp_unit *unit, tov_vma address, const char **file_name,
                              dwarf2_function **function, unsigned *line, unsigned *discriminator);
bool _tov_dwarf2_unit_find_symbol(comp_unit *unit, asymbol *symbol, tov_vma address,
                                  const char **file_name, unsigned *line);
bool _tov_dwarf2_range_holds(const dwarf2_range *first, tov_vma address);
// The alternate debug file, opened on first need; false when there is none.
bool _tov_dwarf2_open_alt_file(comp_unit *unit);

// ---------------------------------------------------------------------------------------
// The reader state of a file

struct dwarf2_debug_file {
  tov *owner;
  dwarf2_debug *state;
  asymbol **symbols;
  const tov_byte *info_cursor;  // the next unit header; null until the info is loaded
  tov_byte *info_buffer;
  uint64_t info_size;
  tov_byte *abbrev_buffer;
  uint64_t abbrev_size;
  tov_byte *line_buffer;
  uint64_t line_size;
  tov_byte *str_buffer;
  uint64_t str_size;
  tov_byte *str_offsets_buffer;
  uint64_t str_offsets_size;
  tov_byte *addr_buffer;
  uint64_t addr_size;
  tov_byte *line_str_buffer;
  uint64_t line_str_size;
  tov_byte *ranges_buffer;
  uint64_t ranges_size;
  tov_byte *rnglists_buffer;
  uint64_t rnglists_size;
  uint32_t failed_loads;  // one bit per row of the section name table whose load failed
  tov_error_type failed_load_errors[DWARF_SECTION_COUNT];
  comp_unit *units;  // newest first
  comp_unit *units_without_ranges;
  comp_unit *oldest_unit;
  dwarf2_line_table *shared_line_table;
  sup::open_hash_table *abbrev_cache;
  dwarf2_trie_node *address_trie;
  sup::splay_dict *unit_tree;
};

struct dwarf2_placed_section {
  asection *section;
  tov_vma temporary_address;
  tov_vma regular_address;
};

// The symbols that can name a data address exactly, one entry per (section, value): the
// position in the symbol array of the symbol that answers for it (the first global one in
// table order, else the last local one). Built on the first data-address lookup for one
// symbol array and rebuilt when another array is passed.
struct dwarf2_data_symbol_entry {
  const asection *section;
  tov_vma value;
  size_t position;
};

struct dwarf2_data_symbol_index {
  asymbol **symbols;  // the array the entries were built from, or null
  const tov *owner;
  dwarf2_data_symbol_entry *entries;  // tov_malloc'd, ordered by section then value
  size_t count;
};

// The symbol of `file` that names (section, offset) exactly, section symbols aside: the
// first global one in table order, else the last local one; null when none does. Answers
// through `index`, (re)building it for `symbols`; walks the array when it cannot be built.
asymbol *_tov_dwarf2_find_data_symbol(dwarf2_data_symbol_index *index, const tov *file,
                                      asymbol **symbols, const asection *section, tov_vma offset);
// The same answer by walking the whole array.
asymbol *_tov_dwarf2_walk_data_symbols(const tov *file, asymbol **symbols, const asection *section,
                                       tov_vma offset);
void _tov_dwarf2_free_data_symbol_index(dwarf2_data_symbol_index *index);

struct dwarf2_debug {
  const dwarf_debug_section *section_names;
  dwarf2_debug_file main_file;
  dwarf2_debug_file alt_file;
  dwarf2_function *inline_cursor;
  tov_vma *saved_vmas;
  uint32_t saved_vma_count;
  int placed_count;
  dwarf2_placed_section *placed_sections;
  uint32_t file_id;
  int lookup_count;
  tov_hash_table *function_names;
  tov_hash_table *variable_names;
  comp_unit *last_hashed_unit;
  uint32_t name_hash_state;
  bool close_main_file;
  // The file was found to hold no debug information and to have no separate debug file:
  // later lookups answer at once instead of comparing every section's address again.
  bool no_debug_info;
  dwarf2_data_symbol_index data_symbols;
};

bool _tov_dwarf2_load_debug_info(tov *file, tov *debug_file,
                                 const dwarf_debug_section *section_names, asymbol **symbols,
                                 dwarf2_debug **slot, bool place_sections);
// Loads one debug section of the debug file (through its owner) into the given buffer and
// size fields once; a load that failed is remembered for the file, so that its messages
// come once and later uses fail at once with the same error. Every call checks that a
// non-zero offset lies inside the section.
bool _tov_dwarf2_load_section(dwarf2_debug_file *file, const dwarf_debug_section *section_names,
                              unsigned row, asymbol **symbols, uint64_t offset, tov_byte **buffer,
                              uint64_t *size);
asection *_tov_dwarf2_find_info_section(tov *file, const dwarf_debug_section *section_names,
                                        asection *previous);
// Loads the info sections of the debug file into `main`'s info buffer: the one named
// section as it is loaded by name, several (or a lone ".gnu.linkonce.wi." one) as one
// buffer in section order.
bool _tov_dwarf2_load_info_sections(tov *debug_file, const dwarf_debug_section *section_names,
                                    asection *info, dwarf2_debug_file *main);
bool _tov_dwarf2_assign_temp_vmas(tov *file, dwarf2_debug *state);
void _tov_dwarf2_restore_vmas(dwarf2_debug *state);

// The section-name table of the state (the default table when none was given).
inline const dwarf_debug_section *_tov_dwarf2_names(const dwarf2_debug *state) {
  return state && state->section_names ? state->section_names : dwarf_debug_section_names;
}

// Reports one reader message and sets "bad value".
void _tov_dwarf2_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
