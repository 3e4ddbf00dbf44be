#pragma once
// The state of one link as the library sees it: the link information record that a
// linker built on the library fills, its callbacks, the link hash table with one entry
// per global symbol name, and the link orders that build an output section. The four
// tools reach this only through the throw-away link of a relocated debug-section read.

#include "tov/hash.h"
#include "tov/reloc.h"
#include "tov/types.h"

// ---------------------------------------------------------------------------------------
// Link hash entries

enum tov_link_symbol_state : uint8_t {
  TOV_LINK_SYM_UNSEEN = 0,  // just created
  TOV_LINK_SYM_UNDEFINED = 1,
  TOV_LINK_SYM_WEAK_UNDEFINED = 2,
  TOV_LINK_SYM_DEFINED = 3,
  TOV_LINK_SYM_WEAK_DEFINED = 4,
  TOV_LINK_SYM_COMMON = 5,
  TOV_LINK_SYM_ALIAS = 6,            // another name for `target`
  TOV_LINK_SYM_WARNING_WRAPPER = 7,  // a warning in front of the real entry `target`
};

// tov_link_hash_entry.link_flags
inline constexpr uint8_t TOV_LINK_REF_REGULAR = 0x1;  // referenced from a regular object
inline constexpr uint8_t TOV_LINK_REF_DYNAMIC = 0x2;  // referenced from a dynamic object
inline constexpr uint8_t TOV_LINK_REAL_REF = 0x4;     // a "__real_" reference resolved here
inline constexpr uint8_t TOV_LINK_WRAP_ENTRY = 0x8;   // a "__wrap_" entry of a wrapped lookup
inline constexpr uint8_t TOV_LINK_BUILT_IN_DEFINITION = 0x10;  // defined by the linker itself
inline constexpr uint8_t TOV_LINK_LINKER_DEFINED = 0x20;       // provisional; an input replaces it

// Where a common symbol will be allocated (from the table's pool).
struct tov_link_common_info {
  uint32_t align_log2;
  asection *section;
};

struct tov_link_hash_entry {
  tov_hash_entry root;  // chain link, name text, hash
  tov_link_symbol_state type;
  uint8_t link_flags;
  // Next entry on the undefined list; for a defined entry non-NULL (or the entry being
  // the list tail) means "referenced".
  tov_link_hash_entry *next_undef;
  union {
    struct {
      tov *undef_owner;  // undefined, weak undefined: the file that first referred to it
    };
    struct {
      asection *def_section;  // defined, weak defined
      tov_vma def_value;
    };
    struct {
      tov_link_common_info *common;
      tov_size_type common_size;
    };
    struct {
      tov_link_hash_entry *target;  // alias, warning wrapper
      const char *warning_text;     // warning wrapper only
    };
  };
};

// The entry of the generic linker's own table.
struct tov_generic_link_hash_entry {
  tov_link_hash_entry root;
  bool written;            // already put into the output symbol table
  asymbol *output_symbol;  // the input symbol that represents the entry in the output
};

enum tov_link_table_kind : uint32_t {
  TOV_LINK_TABLE_GENERIC = 0,
  TOV_LINK_TABLE_ELF = 1,
};

struct tov_link_hash_table {
  tov_hash_table root;
  tov_link_hash_entry *undefined_list;  // referenced, undefined (or common) symbols
  tov_link_hash_entry *undefined_list_tail;
  void (*free_table)(tov *output);
  tov_link_table_kind kind;
};

// ---------------------------------------------------------------------------------------
// Callbacks of the linker that uses the library

struct tov_link_callbacks {
  bool (*accept_archive_member)(tov_link_info *info, tov *member, const char *symbol,
                                tov **substitute);
  void (*duplicate_definition)(tov_link_info *info, tov_link_hash_entry *entry, tov *file,
                               asection *section, tov_vma value);
  void (*common_symbol_conflict)(tov_link_info *info, tov_link_hash_entry *entry, tov *file,
                                 tov_link_symbol_state kind, tov_size_type size);
  void (*add_set_element)(tov_link_info *info, tov_link_hash_entry *entry, tov_reloc_code code,
                          tov *file, asection *section, tov_vma value);
  void (*constructor_symbol)(tov_link_info *info, bool is_constructor, const char *name, tov *file,
                             asection *section, tov_vma value);
  void (*symbol_warning)(tov_link_info *info, const char *warning, const char *symbol, tov *file,
                         asection *section, tov_vma address);
  void (*undefined_reference)(tov_link_info *info, const char *name, tov *file, asection *section,
                              tov_vma address, bool is_error);
  void (*reloc_value_overflow)(tov_link_info *info, tov_link_hash_entry *entry, const char *name,
                               const char *reloc_name, tov_vma addend, tov *file, asection *section,
                               tov_vma address);
  void (*reloc_hazard_report)(tov_link_info *info, const char *message, tov *file,
                              asection *section, tov_vma address);
  void (*orphan_reloc_order)(tov_link_info *info, const char *name, tov *file, asection *section,
                             tov_vma address);
  bool (*symbol_notice)(tov_link_info *info, tov_link_hash_entry *entry,
                        tov_link_hash_entry *target, tov *file, asection *section, tov_vma value,
                        flagword flags);
  // Texts for the linker's own formatter ("%P", "%F", "%X", "%E", "%V", "%pB", "%pA",
  // "%pR"), which the callback interprets.
  void (*error_message)(const char *format, ...);
  void (*info_message)(const char *format, ...);
  void (*map_message)(const char *format, ...);
  // Told of every symbol written into the output's symbol table and its dynamic symbol
  // table, with its index; either may be null.
  void (*announce_symbol)(tov_link_info *info, uint64_t index, const struct Elf_Internal_Sym *sym);
  void (*announce_dynamic_symbol)(tov_link_info *info, uint64_t index,
                                  const struct Elf_Internal_Sym *sym);
  // Optional: sees the finished ".dynstr" builder (an elf_strtab_builder).
  void (*examine_dynamic_strings)(tov_link_info *info, void *dynamic_strings);
  // Further slots of the linker's record follow; the library never calls them.
};

// ---------------------------------------------------------------------------------------
// The link information record

struct tov_link_info {
  // The flag word.
  uint64_t output_kind : 2;  // 0 executable, 1 PIE, 2 relocatable, 3 shared library
  uint64_t : 3;
  uint64_t gc_sections : 1;
  uint64_t : 1;
  uint64_t notice_every_symbol : 1;  // report every entered symbol
  uint64_t explicit_refs_only : 1;   // only link_flags bits 0-1 count for warning symbols
  uint64_t : 3;
  uint64_t groups_resolved : 1;
  uint64_t fill_option : 1;  // the is_big_endian argument of fill patterns
  uint64_t strip_mode : 2;   // 0 keep all, 1 strip debugging, 2 keep listed, 3 strip all
  uint64_t discard_mode : 2;
  uint64_t traditional_format : 1;  // no editing of stabs or .eh_frame
  uint64_t : 10;
  uint64_t keep_relocs_in_output : 1;
  uint64_t relro_requested : 1;
  uint64_t pack_relative_relocs : 1;
  uint64_t code_segments_separate : 1;
  uint64_t one_read_only_segment : 1;
  uint64_t seal_memory : 1;
  uint64_t : 23;
  uint64_t no_rwx_warnings : 1;
  uint64_t : 1;
  uint64_t rwx_warnings_are_errors : 1;
  uint64_t : 3;

  // The second flag byte.
  uint8_t : 1;
  uint8_t user_segment_plan : 1;
  uint8_t load_program_headers : 1;
  uint8_t : 3;
  uint8_t writes_link_map : 1;
  uint8_t : 1;

  // The third flag byte.
  uint8_t : 2;
  uint8_t max_page_size_given : 1;
  uint8_t : 5;

  // A first character skipped, besides the target's symbol prefix, before the "__wrap_"
  // and "__real_" tests.
  char wrap_prefix_char;
  int64_t stack_size;
  const tov_link_callbacks *callbacks;
  tov_link_hash_table *link_table;  // the global symbol table
  tov_hash_table *keep_names;       // names kept when strip_mode is 2
  tov_hash_table *notice_names;     // names reported to symbol_notice
  tov_hash_table *wrap_names;       // names being wrapped
  tov *output_file;
  tov *input_files;        // the others are chained through tov.link
  tov **input_files_tail;  // where the next input file is chained
  asection *object_symbols_section;
  int copy_protected_data;
  uint32_t imp_prefix_lookup;  // "__imp_" + x in a map also satisfies x
  int indirect_access_mode;    // above 0 requested, 0 refused, below 0 not given
  int copy_reloc_policy;
  void *needed_property_value_at;
  uint64_t max_page_size;
  uint64_t common_page_size;
  tov_vma relro_start;
  tov_vma relro_end;

  // The ELF linker's settings and its relocation cache budget.
  bool keep_memory;           // relocations read during the link may stay cached
  uint64_t cache_size;        // bytes of cached relocations
  uint64_t max_cache_size;    // all ones: no limit
  uint64_t input_pool_bytes;  // the pools of the input files added so far
  bool export_all_dynamic;
  bool export_dynamic_data;
  bool symbolic_binding;
  bool uses_dynamic_list;
  bool default_imported_version;
  bool emit_sysv_hash;
  bool emit_bloom_hash;
  bool has_interpreter;
  bool no_define_common;
  bool warn_alternate_machine;
  bool plugin_active;  // a linker plug-in claims IR inputs of this link
  bool loading_needed_libraries;
  uint8_t bound_symbol_visibility;
  uint8_t textrel_check_mode;      // 0 none, 1 warn, 2 error
  uint8_t common_type_conversion;  // relocatable output: 0 keep, 1 STT_COMMON, 2 STT_OBJECT
  uint32_t dynamic_flags;          // DT_FLAGS being built
  const struct tov_version_tree *version_script;

  // Section garbage collection.
  const struct tov_link_name_node *gc_root_names;  // the entry and names kept by request
  bool report_removed_sections;                    // report each section the collection removes
  bool keep_exported_in_gc;                        // exported symbols are roots in executables too
  bool collect_bound_sections;                     // __start_/__stop_ references keep nothing
  uint8_t eh_header_kind;                          // 0 none, 1 sorted table, 2 compact

  // Sizing the dynamic sections and the output symbols of the final link.
  bool link_dynamically;           // an executable linked against shared libraries
  bool use_new_dtags;              // DT_RUNPATH rather than DT_RPATH, and DT_FLAGS
  bool exec_stack_option;          // "-z execstack"
  bool noexec_stack_option;        // "-z noexecstack"
  uint8_t exec_stack_warning;      // 0 none, 1 also for the option, 2 for inputs only
  bool exec_stack_error;           // the warnings are errors
  bool default_exec_stack;         // an input without a stack note asks for an executable stack
  int8_t dynamic_undefined_weak;   // 0 hidden, above 0 exported, below 0 the back end decides
  bool create_default_version;     // the output defines a version named after itself
  bool unique_local_names;         // local symbols of the same name get ".N" suffixes
  bool strip_discarded;            // symbols of discarded sections are not written
  uint8_t unresolved_in_objects;   // undefined symbols of regular objects: 0 report, 1 ignore
  uint8_t unresolved_in_shared;    // undefined symbols of shared libraries: 0 report, 1 ignore
  bool warn_unresolved;            // unresolved symbols are warnings, not errors
  uint32_t dt_flags_1;             // DT_FLAGS_1
  uint32_t dt_extra_flags_1;       // DT_GNU_FLAGS_1
  const char *init_function_name;  // DT_INIT
  const char *fini_function_name;  // DT_FINI
  tov *output_import_library;      // written after the output's symbols; null none

  // Symbol versions and the dynamic symbol table.
  bool allow_undefined_versions;     // script versions naming undefined symbols are accepted
  bool optimize_output;              // search hash-table sizes for the cheapest lookup
  uint32_t spare_dynamic_tag_count;  // DT_NULL entries ".dynamic" keeps for later tools
};

// A singly linked list of names given by the linker client.
struct tov_link_name_node {
  const tov_link_name_node *next;
  const char *name;
};

// ---------------------------------------------------------------------------------------
// Link orders: the steps that build an output section

enum tov_link_order_type : uint32_t {
  TOV_LINK_ORDER_UNSET = 0,
  TOV_LINK_ORDER_INDIRECT = 1,  // copy an input section
  TOV_LINK_ORDER_DATA = 2,      // fill
  TOV_LINK_ORDER_SECTION_RELOC = 3,
  TOV_LINK_ORDER_SYMBOL_RELOC = 4,
};

struct tov_link_order_reloc {
  tov_reloc_code code;
  union {
    asection *section;  // a section relocation
    const char *name;   // a symbol relocation
  };
  tov_vma addend;
};

struct tov_link_order {
  tov_link_order *next;  // next order of the same output section
  tov_link_order_type kind;
  tov_vma offset;  // position in the output section, in target bytes
  tov_size_type size;
  union {
    asection *input_section;  // indirect
    struct {
      uint32_t fill_size;
      tov_byte *fill;
    };                            // data
    tov_link_order_reloc *reloc;  // section and symbol relocations
  };
};

// ---------------------------------------------------------------------------------------
// The link hash table

tov_hash_entry *_tov_new_link_hash_entry(tov_hash_entry *entry, tov_hash_table *table,
                                         const char *name);
tov_hash_entry *_tov_new_generic_link_hash_entry(tov_hash_entry *entry, tov_hash_table *table,
                                                 const char *name);
bool _tov_link_hash_table_init(tov_link_hash_table *table, tov *output, tov_hash_entry_ctor ctor,
                               unsigned entry_size);
tov_link_hash_table *_tov_generic_new_link_table(tov *output);
void _tov_link_hash_table_free(tov *output);
tov_link_hash_entry *tov_link_hash_lookup(tov_link_hash_table *table, const char *name, bool create,
                                          bool copy, bool follow);
void tov_link_hash_traverse(tov_link_hash_table *table,
                            bool (*function)(tov_link_hash_entry *, void *), void *data);
void tov_link_append_undef(tov_link_hash_table *table, tov_link_hash_entry *entry);
void tov_link_prune_undefs(tov_link_hash_table *table);
// Loads the file's symbol table once into tov.symbol_table and tov.symbol_count.
bool _tov_generic_link_read_symbols(tov *file);

// The relocated_contents slot of the target that owns the order's input section (an
// indirect order), else of the output's target.
tov_byte *tov_relocated_contents_for_order(tov *output, tov_link_info *info, tov_link_order *order,
                                           tov_byte *data, bool relocatable, asymbol **symbols);

// ---------------------------------------------------------------------------------------
// Section contents with relocations applied outside a link

// The section's whole contents in `buffer` (which holds its uncompressed size), with the
// relocations of a relocatable object applied; NULL on failure.
tov_byte *tov_read_section_relocated(tov *file, asection *section, tov_byte *buffer,
                                     asymbol **symbols);
// The section visitors around a relocated read: save each section's output placement and
// make it its own output section at offset 0 (debug sections always, others when
// unplaced); put the saved placements back.
void _tov_save_section_placement(tov *file, asection *section, void *data);
void _tov_restore_section_placement(tov *file, asection *section, void *data);

// ---------------------------------------------------------------------------------------
// Entering symbols

enum tov_link_action : uint8_t {
  TOV_LINK_ACT_FAIL = 0,
  TOV_LINK_ACT_UNDEF = 1,
  TOV_LINK_ACT_UNDEF_WEAK = 2,
  TOV_LINK_ACT_DEFINE = 3,
  TOV_LINK_ACT_DEFINE_WEAK = 4,
  TOV_LINK_ACT_COMMON = 5,
  TOV_LINK_ACT_NOTE_REF = 6,
  TOV_LINK_ACT_REPORT_COMMON = 7,
  TOV_LINK_ACT_COMMON_TO_DEFINE = 8,
  TOV_LINK_ACT_NONE = 9,
  TOV_LINK_ACT_BIGGER_COMMON = 10,
  TOV_LINK_ACT_MULTIPLE_DEF = 11,
  TOV_LINK_ACT_MULTIPLE_INDIRECT = 12,
  TOV_LINK_ACT_INDIRECT = 13,
  TOV_LINK_ACT_COMMON_TO_INDIRECT = 14,
  TOV_LINK_ACT_SET = 15,
  TOV_LINK_ACT_MAKE_WARNING = 16,
  TOV_LINK_ACT_WARN = 17,
  TOV_LINK_ACT_FOLLOW = 18,
  TOV_LINK_ACT_NOTE_REF_FOLLOW = 19,
  TOV_LINK_ACT_WARN_FOLLOW = 20,
};

// The action of a symbol kind (row: 0 undefined, 1 weak undefined, 2 definition, 3 weak
// definition, 4 common, 5 alias, 6 warning, 7 set element) on an entry state (column).
extern const tov_link_action tov_link_action_table[8][8];

tov_link_hash_entry *tov_link_hash_lookup_honouring_wrap(tov *file, tov_link_info *info,
                                                         const char *name, bool create, bool copy,
                                                         bool follow);
tov_link_hash_entry *tov_link_unwrap_hash_entry(tov_link_info *info, tov *input,
                                                tov_link_hash_entry *entry);
bool _tov_generic_link_add_one_symbol(tov_link_info *info, tov *file, const char *name,
                                      flagword flags, asection *section, tov_vma value,
                                      const char *string, bool copy, bool collect,
                                      tov_link_hash_entry **entry_io);
bool _tov_generic_link_enter_symbols(tov *file, tov_link_info *info);
void _tov_generic_link_symbols_only(asection *section, tov_link_info *info);
void _tov_generic_copy_symbol_kind(tov *file, tov_link_hash_entry *dest, tov_link_hash_entry *src);
bool tov_link_archive_pass(tov *archive, tov_link_info *info,
                           bool (*member_needed)(tov *member, tov_link_info *info,
                                                 tov_link_hash_entry *entry, const char *name,
                                                 bool *needed));
bool _tov_generic_archive_member_needed(tov *member, tov_link_info *info,
                                        tov_link_hash_entry *entry, const char *name, bool *needed);

// The output side: final link, link orders, already-linked sections, version scripts.
#include "tov/link-output.h"
