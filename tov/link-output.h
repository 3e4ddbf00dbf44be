#pragma once
// The output side of the generic linker: the final link that gathers the output symbol
// table and runs the link orders of every output section, the link orders themselves,
// the process-wide table of already-linked sections, symbols of removed output
// sections, common allocation, section start symbols, the version-script lookup and
// the link slots shared by the formats without a linker of their own.

#include "tov/link.h"

// One INPUT_SECTION_FLAGS clause of a linker script (owned by the linker).
struct section_flag_condition {
  int sense;  // 0: the flag must be set; 1: it must be clear; other values add nothing
  const char *name;
  bool recognised;
  section_flag_condition *next;
};
struct section_flag_conditions {
  uint32_t required_flags;   // sh_flags bits that must all be set
  uint32_t forbidden_flags;  // bits that must all be clear
  section_flag_condition *conditions;
  bool flags_resolved;
};

// The symbol slot of relocations whose symbol index lies past the symbol table: it holds
// the "*ABS*" symbol, so readers see an absolute relocation, while a link tells the
// entry apart by the slot's address and refuses it.
extern asymbol *_tov_bad_symbol_index_slot;

// ---------------------------------------------------------------------------------------
// Final link and link orders

bool _tov_generic_final_link(tov *output, tov_link_info *info);
bool _tov_generic_reloc_link_order(tov *output, tov_link_info *info, asection *output_section,
                                   tov_link_order *order);
bool _tov_default_indirect_link_order(tov *output, tov_link_info *info, asection *output_section,
                                      tov_link_order *order, bool generic_link);
bool _tov_default_link_order(tov *output, tov_link_info *info, asection *output_section,
                             tov_link_order *order);
// A zeroed order (kind unset) from the output's pool, appended to the section's list.
tov_link_order *tov_new_link_order(tov *output, asection *section);
// Orders of the two relocation kinds from `first` on.
unsigned _tov_count_reloc_link_orders(tov_link_order *first);
// Gives an input symbol the state of its link-table entry.
void set_symbol_from_hash(asymbol *symbol, tov_link_hash_entry *entry);
// Whether a symbol of an input goes into the output symbol table by the strip and
// discard rules: 1 yes, 0 no, -1 for a symbol of no kind the rules know.
int _tov_generic_link_output_wanted(tov_link_info *info, tov *input, asymbol *symbol);

// ---------------------------------------------------------------------------------------
// Already-linked sections (one table per process)

struct tov_linked_once_section {
  tov_linked_once_section *next;
  asection *section;
};

struct tov_linked_once_entry {
  tov_hash_entry root;
  tov_linked_once_section *first;  // newest first
};

bool tov_already_linked_table_init();
void tov_already_linked_table_free();
// The entry of a name, created when missing; NULL when out of memory.
tov_linked_once_entry *tov_already_linked_table_lookup(const char *name);
bool tov_already_linked_table_add(tov_linked_once_entry *entry, asection *section);
void tov_already_linked_table_traverse(bool (*function)(tov_linked_once_entry *, void *),
                                       void *data);
// Applies the duplicate rule of the new section; true when it was discarded (rule 0
// replaces the kept record and gives false).
bool _tov_handle_duplicate_section(asection *section, tov_linked_once_section *kept,
                                   tov_link_info *info);
bool _tov_generic_link_dedup_section(tov *file, asection *section, tov_link_info *info);

// ---------------------------------------------------------------------------------------
// Removed output sections, commons, section start symbols

asection *_tov_closest_surviving_section(tov *output, asection *removed, tov_vma address);
void _tov_fix_symbols_in_removed_sections(tov *output, tov_link_info *info);
bool _tov_generic_allocate_common(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
tov_link_hash_entry *_tov_generic_section_bound_symbol(tov_link_info *info, const char *name,
                                                       asection *section);

// ---------------------------------------------------------------------------------------
// Version scripts

// tov_version_pattern.flags
inline constexpr uint32_t TOV_VERSION_LITERAL = 0x1;  // an exact name
inline constexpr uint32_t TOV_VERSION_DEFINED = 0x2;
inline constexpr uint32_t TOV_VERSION_FROM_SCRIPT = 0x4;
inline constexpr uint32_t TOV_VERSION_SYMBOL_VERSION = 0x8;  // names a versioned symbol
inline constexpr uint32_t TOV_VERSION_USED = 0x10;           // a global pattern matched

struct tov_version_pattern {
  tov_version_pattern *next;
  const char *pattern;
  uint32_t flags;
};

struct tov_version_tree;
struct tov_version_dependency {
  tov_version_dependency *next;
  tov_version_tree *version;
};

// The next pattern of the list after `previous` (from the first when NULL) that matches
// the name, or NULL.
typedef tov_version_pattern *(*tov_version_match)(tov_version_pattern *list,
                                                  tov_version_pattern *previous, const char *name);

struct tov_version_tree {
  tov_version_tree *next;
  const char *name;
  uint32_t version;  // 0 for the anonymous version
  tov_version_pattern *globals;
  tov_version_pattern *locals;
  tov_version_dependency *dependencies;
  uint32_t name_index;  // in the dynamic string table; -1 until known
  bool used;
  tov_version_match match;
  // On the first node of a tree: the name index of its literal patterns that
  // tov_version_index_tree made, or null (every pattern is then tried).
  struct tov_version_index *index;
};

// The match routine most version scripts use: a literal pattern compares the name, any
// other is a shell wildcard.
tov_version_pattern *tov_version_match_wildcard(tov_version_pattern *list,
                                                tov_version_pattern *previous, const char *name);
tov_version_tree *tov_version_for_symbol(tov_version_tree *first, const char *name, bool *hide);
bool tov_symbol_hidden_by_version(tov_version_tree *first, const char *name);
// Indexes the literal patterns of the tree's nodes that match with
// tov_version_match_wildcard by name, so that tov_version_for_symbol, with the same
// answers, tries per symbol only the other patterns of the nodes before the first one
// naming it. Nodes appended to the tree later are tried pattern by pattern; the patterns
// of the nodes indexed must not change while the index exists. False when out of memory
// (the tree is left without an index).
bool tov_version_index_tree(tov_version_tree *first);
// Releases the index of the tree; the first node's index becomes null.
void tov_version_free_index(tov_version_tree *first);

// ---------------------------------------------------------------------------------------
// Checks and slot routines

bool tov_link_scan_relocs(tov *file, tov_link_info *info);
bool _tov_generic_check_byte_order_agreement(tov *input, tov_link_info *info);

bool _tov_generic_section_not_splittable(tov *file, asection *section);
void _tov_generic_make_symbol_local(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
bool _tov_generic_scan_relocs_noop(tov *file, tov_link_info *info);
int _tov_zero_headers_size(tov *file, tov_link_info *info);

// The link slots of the write-only Verilog vector: TOV_ERR_INVALID_OPERATION and false or
// NULL, except the two that return nothing and set no error.
bool _tov_nolink_relax_pass(tov *file, asection *section, tov_link_info *info, bool *again);
tov_byte *_tov_nolink_relocated_contents(tov *output, tov_link_info *info, tov_link_order *order,
                                         tov_byte *data, bool relocatable, asymbol **symbols);
bool _tov_nolink_match_section_flags(tov_link_info *info, section_flag_conditions *conditions,
                                     asection *section);
bool _tov_nolink_section_in_group(tov *file, asection *section);
const char *_tov_nolink_group_signature(tov *file, asection *section);
bool _tov_nolink_drop_group(tov *file, asection *section);
tov_link_hash_table *_tov_nolink_new_link_table(tov *output);
void _tov_nolink_symbols_only(asection *section, tov_link_info *info);
void _tov_nolink_copy_symbol_kind(tov *file, tov_link_hash_entry *dest, tov_link_hash_entry *src);
bool _tov_nolink_section_splittable(tov *file, asection *section);
bool _tov_nolink_dedup_section(tov *file, asection *section, tov_link_info *info);
bool _tov_nolink_allocate_common(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
tov_link_hash_entry *_tov_nolink_section_bound_symbol(tov_link_info *info, const char *name,
                                                      asection *section);

// ---------------------------------------------------------------------------------------
// ELF link services reachable without an ELF link table

bool _tov_elf_check_file_relocs(tov *input, tov_link_info *info);
// The ELF vectors' link_drop_unused_sections: section garbage collection of an ELF link.
bool _tov_elf_drop_unused_sections(tov *output, tov_link_info *info);
// The ELF vectors' link_merge_mergeable: registers and merges the mergeable input sections.
bool _tov_elf_merge_mergeable(tov *output, tov_link_info *info);
// The ELF vectors' link_write_output: the ELF final link for a link with an ELF link
// table, the generic final link otherwise.
bool _tov_elf_link_write_output(tov *output, tov_link_info *info);
bool _tov_elf_section_flags_from_names(tov_link_info *info, section_flag_conditions *conditions,
                                       asection *section);
bool _tov_elf_dedup_linkonce_section(tov *file, asection *section, tov_link_info *info);
void _tov_elf_hide_symbol_for_output(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
