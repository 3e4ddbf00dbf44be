#pragma once
// The ELF linker's symbol side: the ELF link hash table and its entries, entering an ELF
// file's symbols into a link (objects, archives, shared libraries with their versions,
// as-needed libraries, weak aliases), symbol merging, dynamic symbols and the binding
// queries, relocation reading, and the sections a dynamic link makes itself. Back ends
// extend both records: their fields follow these.

#include <cstdint>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-strtab.h"
#include "tov/elf/elf-symbols.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/stabs.h"
#include "tov/link-output.h"
#include "tov/link.h"

// ---------------------------------------------------------------------------------------
// Link entries

// A node of elf_link_hash_entry.dynamic_relocs, recorded by a back end's relocation scan.
struct elf_dynamic_reloc_counter {
  elf_dynamic_reloc_counter *next;
  asection *section;
  uint64_t count;
  uint64_t pc_count;
};

// The bits of elf_link_hash_entry.elf_flags.
inline constexpr unsigned ELF_LINK_TYPE_SHIFT = 0;
inline constexpr unsigned ELF_LINK_OTHER_SHIFT = 8;
inline constexpr unsigned ELF_LINK_TARGET_SHIFT = 16;
inline constexpr unsigned ELF_LINK_REF_FROM_OBJECT = 24;
inline constexpr unsigned ELF_LINK_DEF_IN_OBJECT = 25;
inline constexpr unsigned ELF_LINK_REF_FROM_SHARED = 26;
inline constexpr unsigned ELF_LINK_DEF_IN_SHARED = 27;
inline constexpr unsigned ELF_LINK_STRONG_REF_FROM_OBJECT = 28;
inline constexpr unsigned ELF_LINK_STRONG_REF_FROM_IR = 29;
inline constexpr unsigned ELF_LINK_DYNAMIC_SETTLED = 30;
inline constexpr unsigned ELF_LINK_NEEDS_COPY_RELOC = 31;
inline constexpr unsigned ELF_LINK_NEEDS_PLT_ENTRY = 32;
inline constexpr unsigned ELF_LINK_FOREIGN_ORIGIN = 33;
inline constexpr unsigned ELF_LINK_VERSION_STATE_SHIFT = 34;  // two bits
inline constexpr unsigned ELF_LINK_MADE_LOCAL = 36;
inline constexpr unsigned ELF_LINK_MADE_DYNAMIC = 37;
inline constexpr unsigned ELF_LINK_GC_KEPT = 38;
inline constexpr unsigned ELF_LINK_DIRECT_REF = 39;
inline constexpr unsigned ELF_LINK_HAS_SHARED_DEF = 40;
inline constexpr unsigned ELF_LINK_STRONG_REF_FROM_SHARED = 41;
inline constexpr unsigned ELF_LINK_ADDRESS_COMPARED = 42;
inline constexpr unsigned ELF_LINK_UNIQUE_GLOBAL = 43;
inline constexpr unsigned ELF_LINK_PROTECTED_IN_SHARED = 44;
inline constexpr unsigned ELF_LINK_SECTION_BOUND = 45;
inline constexpr unsigned ELF_LINK_WEAK_ALIAS_MEMBER = 46;
inline constexpr unsigned ELF_LINK_IN_OUTPUT_RELOCS = 47;

// version_state values
inline constexpr unsigned ELF_VERSION_UNSEEN = 0;
inline constexpr unsigned ELF_VERSION_NONE = 1;     // the name holds no at sign
inline constexpr unsigned ELF_VERSION_DEFAULT = 2;  // name@@VER (or a leading at sign)
inline constexpr unsigned ELF_VERSION_HIDDEN = 3;   // name@VER

#define ELF_LINK_FLAG(name, bit)                                                               \
  bool name() const { return (elf_flags >> (bit)) & 1; }                                       \
  void set_##name(bool on = true) {                                                            \
    elf_flags = on ? elf_flags | (uint64_t{1} << (bit)) : elf_flags & ~(uint64_t{1} << (bit)); \
  }

struct elf_link_hash_entry {
  tov_link_hash_entry root;
  int64_t index;         // output symbol table; -1 none; -3 defined in a discarded section
  int64_t dynsym_index;  // -1: not dynamic
  int64_t got_ref;       // reference count while scanning, later the GOT offset
  int64_t plt_ref;
  uint64_t size;
  elf_dynamic_reloc_counter *dynamic_relocs;
  uint64_t elf_flags;
  uint64_t dynstr_offset;
  union {
    elf_link_hash_entry *alias;  // while symbols are added: the weak-alias ring
    uint64_t hash;               // from dynamic sizing on: the ELF hash of the name
  } alias_or_hash;
  const void *version_info;  // Elf_Internal_Verdef of a shared definition, or script node
  void *vtable_info;         // vtable record, or the section a bound symbol bounds

  unsigned elf_type() const { return elf_flags & 0xff; }
  void set_elf_type(unsigned type) { elf_flags = (elf_flags & ~uint64_t{0xff}) | (type & 0xff); }
  unsigned elf_other() const { return (elf_flags >> ELF_LINK_OTHER_SHIFT) & 0xff; }
  void set_elf_other(unsigned other) {
    elf_flags = (elf_flags & ~(uint64_t{0xff} << ELF_LINK_OTHER_SHIFT)) |
                (uint64_t{other & 0xff} << ELF_LINK_OTHER_SHIFT);
  }
  unsigned visibility() const { return elf_other() & 3; }
  void set_visibility(unsigned v) { set_elf_other((elf_other() & ~3u) | (v & 3)); }
  unsigned target_specific_bits() const { return (elf_flags >> ELF_LINK_TARGET_SHIFT) & 0xff; }
  void set_target_specific_bits(unsigned bits) {
    elf_flags = (elf_flags & ~(uint64_t{0xff} << ELF_LINK_TARGET_SHIFT)) |
                (uint64_t{bits & 0xff} << ELF_LINK_TARGET_SHIFT);
  }
  unsigned version_state() const { return (elf_flags >> ELF_LINK_VERSION_STATE_SHIFT) & 3; }
  void set_version_state(unsigned state) {
    elf_flags = (elf_flags & ~(uint64_t{3} << ELF_LINK_VERSION_STATE_SHIFT)) |
                (uint64_t{state & 3} << ELF_LINK_VERSION_STATE_SHIFT);
  }
  ELF_LINK_FLAG(ref_from_object, ELF_LINK_REF_FROM_OBJECT)
  ELF_LINK_FLAG(def_in_object, ELF_LINK_DEF_IN_OBJECT)
  ELF_LINK_FLAG(ref_from_shared, ELF_LINK_REF_FROM_SHARED)
  ELF_LINK_FLAG(def_in_shared, ELF_LINK_DEF_IN_SHARED)
  ELF_LINK_FLAG(strong_ref_from_object, ELF_LINK_STRONG_REF_FROM_OBJECT)
  ELF_LINK_FLAG(strong_ref_from_ir, ELF_LINK_STRONG_REF_FROM_IR)
  ELF_LINK_FLAG(dynamic_settled, ELF_LINK_DYNAMIC_SETTLED)
  ELF_LINK_FLAG(needs_copy_reloc, ELF_LINK_NEEDS_COPY_RELOC)
  ELF_LINK_FLAG(needs_plt_entry, ELF_LINK_NEEDS_PLT_ENTRY)
  ELF_LINK_FLAG(foreign_origin, ELF_LINK_FOREIGN_ORIGIN)
  ELF_LINK_FLAG(made_local, ELF_LINK_MADE_LOCAL)
  ELF_LINK_FLAG(made_dynamic, ELF_LINK_MADE_DYNAMIC)
  ELF_LINK_FLAG(gc_kept, ELF_LINK_GC_KEPT)
  ELF_LINK_FLAG(direct_ref, ELF_LINK_DIRECT_REF)
  ELF_LINK_FLAG(has_shared_def, ELF_LINK_HAS_SHARED_DEF)
  ELF_LINK_FLAG(strong_ref_from_shared, ELF_LINK_STRONG_REF_FROM_SHARED)
  ELF_LINK_FLAG(address_compared, ELF_LINK_ADDRESS_COMPARED)
  ELF_LINK_FLAG(unique_global, ELF_LINK_UNIQUE_GLOBAL)
  ELF_LINK_FLAG(protected_in_shared, ELF_LINK_PROTECTED_IN_SHARED)
  ELF_LINK_FLAG(section_bound, ELF_LINK_SECTION_BOUND)
  ELF_LINK_FLAG(weak_alias_member, ELF_LINK_WEAK_ALIAS_MEMBER)
  ELF_LINK_FLAG(in_output_relocs, ELF_LINK_IN_OUTPUT_RELOCS)
};
#undef ELF_LINK_FLAG

// The entry behind alias and warning entries.
elf_link_hash_entry *elf_link_real_entry(elf_link_hash_entry *entry);
inline elf_link_hash_entry *elf_entry(tov_link_hash_entry *entry) {
  return reinterpret_cast<elf_link_hash_entry *>(entry);
}

// A node of the table's local_dynamic_list: a local symbol given a ".dynsym" entry.
struct elf_local_dynamic_entry {
  elf_local_dynamic_entry *next;
  tov *input;
  int64_t symbol_index;
  int64_t dynsym_index;
  Elf_Internal_Sym symbol;  // st_name: the ".dynstr" index; binding local
};

// A node of loaded_dynamic_files.
struct elf_versioned_name_index;
struct elf_loaded_dynamic_file {
  elf_loaded_dynamic_file *next;
  tov *file;
  // The library's defined dynamic names with what their versions say, made on the first
  // versioned-symbol check that reads this library (in its pool); null until then.
  elf_versioned_name_index *versioned_names;
};

// An entry of first_definitions: a name and the first archive or library that offered it.
struct elf_first_definition_entry {
  tov_hash_entry root;
  tov *file;
};

// ---------------------------------------------------------------------------------------
// The table

// Unwind-header state of a link: the linker-made ".eh_frame_hdr" and what its table needs.
struct eh_hdr_table_entry {
  tov_vma initial_location;
  tov_vma range;
  tov_vma fde_address;
};
struct eh_hdr_state {
  asection *header_section;
  uint32_t entry_count;
  bool is_compact;
  void *cie_table;  // open hash table of kept CIE copies
  uint32_t fde_count;
  bool build_table;  // whether the sorted table can be built
  eh_hdr_table_entry *table;
  uint32_t entry_capacity;  // compact form: ".eh_frame_entry" sections, entry_count used
  asection **entry_sections;
};

struct sframe_encoder;
struct elf_sframe_decoder_list;

// A symbol of the final link waiting to be written into ".symtab": st_name holds the
// ".strtab" builder's index, or all ones for no name.
struct elf_pending_output_symbol {
  Elf_Internal_Sym symbol;
  uint64_t destination_index;
};

struct elf_link_table {
  tov_link_hash_table root;
  uint32_t target_id;
  bool dynamic_sections_made;
  bool has_dynamic_relocs;
  bool dynamic_section_symbols;
  bool has_ifunc_resolvers;
  bool needs_dt_pltgot;
  bool needs_dt_jmprel;
  bool adding_needed_libraries;
  tov *dynamic_file;
  int64_t new_entry_got_refcount;
  int64_t new_entry_plt_refcount;
  int64_t new_entry_got_offset;
  int64_t new_entry_plt_offset;
  uint64_t dynsym_count;
  uint64_t local_dynsym_count;
  elf_strtab_builder *dynamic_strings;  // ".dynstr", made on first need
  uint64_t hash_bucket_count;
  elf_needed_entry *needed_list;
  asection *text_symbol_base_section;
  asection *data_symbol_base_section;
  elf_link_hash_entry *got_symbol;
  elf_link_hash_entry *plt_symbol;
  elf_link_hash_entry *dynamic_symbol;
  elf_local_dynamic_entry *local_dynamic_list;
  elf_needed_entry *runpath_list;
  asection *tls_section;
  uint64_t tls_size;
  uint64_t tlsdesc_plt_offset;
  uint64_t tlsdesc_got_offset;
  uint32_t target_os;
  elf_loaded_dynamic_file *loaded_dynamic_files;
  tov_hash_table *first_definitions;
  asection *got_section;
  asection *got_plt_section;
  asection *got_reloc_section;
  asection *plt_section;
  asection *plt_reloc_section;
  asection *dynbss_section;
  asection *bss_copy_reloc_section;
  asection *data_rel_ro_section;
  asection *data_rel_ro_copy_reloc_section;
  asection *dynsym_section;
  asection *relr_section;
  asection *dynamic_section;  // its contents buffer belongs to the table (heap)
  void *merge_info;           // the kinds of mergeable input sections
  stab_link_state stab_info;  // merged stabs strings and header-file blocks
  eh_hdr_state eh_hdr;        // .eh_frame_hdr and the .eh_frame editing it depends on
  // The output ".sframe" (elflink-sframe.cpp): the encoder that collects every surviving
  // input FDE, made by the first merge; whether the encoder refused an FDE or FRE (the
  // output is then not written); the decoders of input sections not merged yet. The
  // output section itself is kept in the output's ELF data (elf_output_data.sframe_output).
  sframe_encoder *sframe_encoder;
  bool sframe_merge_failed;
  elf_sframe_decoder_list *sframe_decoders;
  // The final link's symbols not yet written (heap); the output's symbol_count of them
  // are used.
  elf_pending_output_symbol *pending_symbols;
  uint64_t pending_symbol_capacity;
};

inline bool elf_link_table_is_elf(const tov_link_info *info) {
  return info && info->link_table && info->link_table->kind == TOV_LINK_TABLE_ELF;
}
inline elf_link_table *elf_table_of(tov_link_info *info) {
  return elf_link_table_is_elf(info) ? reinterpret_cast<elf_link_table *>(info->link_table)
                                     : nullptr;
}
// The output's back-end record's link hooks (the output is an ELF file).
const elf_backend_link_hooks *elflink_output_hooks(const tov_link_info *info);

tov_hash_entry *_tov_elf_new_link_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                             const char *name);
bool _tov_elf_init_link_hash_table(elf_link_table *table, tov *output, tov_hash_entry_ctor ctor,
                                   unsigned entry_size);
tov_link_hash_table *_tov_elf_new_link_hash_table(tov *output);
void _tov_elf_free_link_hash_table(tov *output);
void _tov_elf_hide_symbol(tov_link_info *info, elf_link_hash_entry *entry, bool force_local);
// The ELF link table side of the vectors' link_make_symbol_local (through elf_link_support).
void elflink_hide_symbol_for_output(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
void _tov_elf_transfer_indirect_symbol_info(tov_link_info *info, elf_link_hash_entry *target,
                                            elf_link_hash_entry *indirect);
// The output back end's hide_symbol and transfer hooks, else the defaults above.
void elflink_hide(tov_link_info *info, elf_link_hash_entry *entry, bool force_local);
void elflink_transfer(tov_link_info *info, elf_link_hash_entry *target,
                      elf_link_hash_entry *indirect);
bool elf_renumber_local_dynsym(elf_link_hash_entry *entry, uint64_t *counter);
bool elf_renumber_global_dynsym(elf_link_hash_entry *entry, uint64_t *counter);
tov_hash_entry *elf_add_object_hash_entry_init(tov_hash_entry *memory, tov_hash_table *table,
                                               const char *name);

// ---------------------------------------------------------------------------------------
// Section-flag conditions, commons, visibility (elflink-queries.cpp)

bool _tov_elf_is_common_symbol(const Elf_Internal_Sym *sym);
uint32_t _tov_elf_common_symbols_index();
asection *_tov_elf_common_symbols_section();
uint32_t _tov_elf_got_entry_size(tov *output, tov_link_info *info, elf_link_hash_entry *entry,
                                 tov *input, unsigned long symbol_index);
void _tov_elf_copy_symbol_type(tov *output, tov_link_hash_entry *dest, tov_link_hash_entry *src);
void elf_merge_symbol_visibility(tov *file, elf_link_hash_entry *entry, unsigned st_other,
                                 asection *section, bool is_definition, bool is_dynamic);

// ---------------------------------------------------------------------------------------
// Small helpers and sort orders (elflink-helpers.cpp)

struct elf_dynamic_reloc_sort_record {
  uint64_t key;     // the symbol mask, or a precomputed offset
  int reloc_class;  // 1: relative
  Elf_Internal_Rela rela;
};

bool tov_elf_define_stack_size_symbol(tov *output, tov_link_info *info, const char *legacy_name,
                                      tov_vma default_size);
bool _tov_elf_fixup_input_groups(tov_link_info *info);
tov_vma elf_get_u32_native(const void *external);
tov_vma elf_get_u32_swapped(const void *external);
tov_vma elf_get_u64_native(const void *external);
tov_vma elf_get_u64_swapped(const void *external);
int elf_compare_relocs_relative_first(const void *a, const void *b);
int elf_compare_relocs_by_offset(const void *a, const void *b);
elf_section_symbol_index *elf_sort_section_symbols(uint64_t count, Elf_Internal_Sym *symbols);
int elf_compare_symbols_by_index(const void *a, const void *b);
// Pointers to {const char *name; ...} records: by name, then by record address.
int elf_compare_symbol_names(const void *a, const void *b);

// ---------------------------------------------------------------------------------------
// DT_NEEDED and run-path lists of a link (elflink-needed.cpp)

elf_needed_entry *tov_elf_needed_entries(tov *output, tov_link_info *info);
elf_needed_entry *tov_elf_runpath_entries(tov *output, tov_link_info *info);

// ---------------------------------------------------------------------------------------
// Relocations (elflink-relocs.cpp)

// The position in one input section's relocations and the symbol data of its file.
struct elf_reloc_cursor {
  tov *file;
  uint64_t local_count;
  Elf_Internal_Sym *local_symbols;
  elf_link_hash_entry **entries;
  uint64_t first_global;
  const Elf_Internal_Rela *current;
  const Elf_Internal_Rela *end;
  bool bad_symbol_table;
  Elf_Internal_Rela *relocs;  // the section's first relocation; null without any
  unsigned symbol_shift;      // r_info >> symbol_shift is the symbol index
  // With a bad symbol table the relocations are not trusted to come in offset order: the
  // discarded-section test then searches them through this index of the relocations sorted
  // by offset (equal offsets in table order), made from the file's pool on its first use.
  const Elf_Internal_Rela **by_offset;
};

Elf_Internal_Rela *_tov_elf_read_section_relocs(tov *input, tov_link_info *info, asection *section,
                                                void *external, Elf_Internal_Rela *internal,
                                                bool keep);
Elf_Internal_Rela *tov_elf_load_section_relocs(tov *input, asection *section, void *external,
                                               Elf_Internal_Rela *internal, bool keep);
bool _tov_elf_append_output_relocs(tov *output, asection *input_section,
                                   Elf_Internal_Shdr *input_reloc_header, Elf_Internal_Rela *relocs,
                                   elf_link_hash_entry **entries);
// The emit_relocs hook of the VxWorks outputs: in a program or shared library, relocations
// against what a shared library defines and the output places become relative to the
// output section that holds it (entry removed from `entries`); then all are appended as
// by _tov_elf_append_output_relocs.
bool tov_elf_vxworks_emit_relocs(tov *output, asection *input_section,
                                 Elf_Internal_Shdr *reloc_header, Elf_Internal_Rela *relocs,
                                 elf_link_hash_entry **entries);
typedef bool (*elf_reloc_action)(tov *input, tov_link_info *info, asection *section,
                                 const Elf_Internal_Rela *relocs);
bool _tov_elf_scan_section_relocs(tov *input, tov_link_info *info, elf_reloc_action action);
// The vectors' link_scan_relocs on an ELF link table (through elf_link_support).
bool elflink_check_file_relocs(tov *input, tov_link_info *info);
bool _tov_elf_link_dynamic_check(tov_link_info *info);
// The input's pool counts against the link's cache budget once, when it is added.
void _tov_elf_note_input_for_cache(tov_link_info *info, tov *input);
bool _tov_elf_same_relocs_target(const tov_target *a, const tov_target *b);
bool _tov_elf_relocs_interchangeable(const tov_target *input, const tov_target *output);
asection *_tov_elf_section_for_reloc_symbol(elf_reloc_cursor *cursor, uint64_t symbol_index,
                                            bool discarded_only);
tov_link_hash_entry *_tov_elf_find_archive_symbol(tov *archive, tov_link_info *info,
                                                  const char *name);
inline tov_link_hash_entry *const ELF_ARCHIVE_LOOKUP_FAILED =
    reinterpret_cast<tov_link_hash_entry *>(~uintptr_t{0});
void _tov_elf_remember_first_definition(tov *file, tov_link_info *info, const char *name,
                                        bool copy_name);
bool _tov_elf_report_as_needed(tov *input, tov_link_info *info, int event);
bool elflink_section_is_discarded(const asection *section);

// ---------------------------------------------------------------------------------------
// Dynamic symbols and binding queries (elflink-dynsym.cpp)

bool tov_elf_add_dynamic_symbol(tov_link_info *info, elf_link_hash_entry *entry);
int tov_elf_add_local_dynamic_symbol(tov_link_info *info, tov *input, int64_t index);
int64_t _tov_elf_local_dynamic_symbol_index(tov_link_info *info, tov *input, int64_t index);
bool _tov_elf_omit_section_symbol(tov *output, tov_link_info *info, asection *section);
bool _tov_elf_omit_section_symbol_always(tov *output, tov_link_info *info, asection *section);
bool _tov_elf_keep_undefined_weak_dynamic(tov_link_info *info, elf_link_hash_entry *entry);
bool _tov_elf_place_copy_symbol(tov_link_info *info, elf_link_hash_entry *entry, asection *dynbss);
bool _tov_elf_symbol_is_preemptible(elf_link_hash_entry *entry, tov_link_info *info,
                                    bool not_local_protected);
bool _tov_elf_symbol_resolves_locally(elf_link_hash_entry *entry, tov_link_info *info,
                                      bool local_protected);
bool _tov_elf_symbol_definition_kind(elf_link_hash_entry *entry);
bool _tov_elf_find_symbol_version(tov_link_info *info, elf_link_hash_entry *entry,
                                  const char *version, tov_version_tree **found, bool *hide);
// True when the symbol was dealt with (hidden, or not a regular definition).
bool _tov_elf_apply_version_script_hiding(tov_link_info *info, elf_link_hash_entry *entry);
bool tov_elf_note_script_assignment(tov *output, tov_link_info *info, const char *name,
                                    bool provide, bool hidden);
// The state of the flag-finishing traversal: failures set `failed`.
struct elflink_flags_state {
  tov_link_info *info;
  bool failed;
};
bool elf_finish_symbol_flags(elf_link_hash_entry *entry, elflink_flags_state *state);

// ---------------------------------------------------------------------------------------
// Linker-made dynamic sections, DT entries, DT_NEEDED, dynamic reloc sections and
// section-bound symbols (elflink-dynamic.cpp)

elf_link_hash_entry *_tov_elf_define_section_start_symbol(tov *file, tov_link_info *info,
                                                          asection *section, const char *name);
bool _tov_elf_make_got_sections(tov *file, tov_link_info *info);
bool _tov_elf_create_dynamic_tables(tov *file, tov_link_info *info);
bool _tov_elf_create_plt_sections(tov *file, tov_link_info *info);
asection *_tov_elf_find_tls_sections(tov *output, tov_link_info *info);
bool _tov_elf_append_dynamic_tag(tov_link_info *info, tov_vma tag, tov_vma value);
bool _tov_elf_strip_empty_dynamic_relocs(tov_link_info *info);
int tov_elf_append_needed_entry(tov *library, tov_link_info *info);
asection *_tov_elf_find_dynamic_reloc_section(tov *file, asection *section, bool is_rela);
asection *_tov_elf_find_or_make_dynamic_reloc_section(asection *section, tov *dynamic_file,
                                                      unsigned alignment_power, tov *file,
                                                      bool is_rela);
// False (nothing written, soft assertion) when the record would end past the section.
bool _tov_elf_add_rela_entry(tov *output, asection *reloc_section, const Elf_Internal_Rela *rela);
bool _tov_elf_add_rel_entry(tov *output, asection *reloc_section, const Elf_Internal_Rela *rel);
tov_link_hash_entry *_tov_elf_define_section_bound_symbol(tov_link_info *info, const char *name,
                                                          asection *section);
asection *_tov_elf_readonly_dynrelocs_section(elf_link_hash_entry *entry);
bool _tov_elf_warn_readonly_dynrelocs(elf_link_hash_entry *entry, tov_link_info *info);
bool _tov_elf_append_standard_dynamic_tags(tov *output, tov_link_info *info,
                                           bool need_dynamic_relocs);
// The number of ".dynamic" entries appended so far, and entry `i` of them.
uint64_t elflink_dynamic_entry_count(tov_link_info *info);
bool elflink_dynamic_entry(tov_link_info *info, uint64_t i, Elf_Internal_Dyn *out);

// ---------------------------------------------------------------------------------------
// Symbol versions of the output (elflink-versions.cpp)

// The definition side, run while the dynamic sections are sized: marks the script's
// literal names that are defined with their version, attaches a version node to every
// symbol the link defines, reports script names of undefined versions, and builds
// ".gnu.version_d" with its count in the output's file data. `soname` is the DT_SONAME
// text (its ".dynstr" index is taken again for the base definition), or null.
bool _tov_elf_define_versions(tov *output, tov_link_info *info, const char *soname);
// The reference side: builds ".gnu.version_r" (and elf_file_data.verref, verref_count)
// from the versioned shared definitions that ".dynsym" refers to.
bool _tov_elf_reference_versions(tov *output, tov_link_info *info);
struct elf_version_assign_state {
  tov_link_info *info;
  bool failed;
  // Where a version node made for an executable goes: the tree's last node and the
  // number of its numbered nodes, found once.
  bool tree_walked;
  tov_version_tree *last;
  uint32_t numbered;
};
bool elf_assign_symbol_version(elf_link_hash_entry *entry, elf_version_assign_state *state);
bool elf_collect_version_reference(elf_link_hash_entry *entry, elf_version_need_state *state);

// ---------------------------------------------------------------------------------------
// ".dynsym" numbering, ".hash", ".gnu.hash" and ".dynstr" (elflink-hash.cpp)

// After the dynamic sections are sized and before layout: numbers ".dynsym", sizes
// ".gnu.version" and ".dynsym", builds ".hash"'s header and all of ".gnu.hash" (which
// moves the hashed symbols to the end of ".dynsym", grouped by bucket), finishes ".dynstr"
// and turns every string index into its offset, and ends ".dynamic" with DT_NULL entries.
bool tov_elf_size_dynsym_hash_dynstr(tov *output, tov_link_info *info);
// The bucket count of a hash section over `count` name hashes; 0 when the counting array
// cannot be had. `bloom`: for ".gnu.hash" (at least 2 buckets, no multiple of 32 when
// searching).
uint64_t elf_hash_bucket_count(tov_link_info *info, const uint64_t *hash_values, uint64_t count,
                               bool bloom);
// Traverse callback: a dynamic entry's dynstr_offset becomes its final ".dynstr" offset.
bool elf_finalize_dynstr_offset(elf_link_hash_entry *entry, elf_strtab_builder *builder);

// ---------------------------------------------------------------------------------------
// Merging and adding symbols (elflink-merge.cpp, elflink-add.cpp)

bool elf_merge_new_definition(tov *input, tov_link_info *info, const char *name,
                              Elf_Internal_Sym *sym, asection **section, tov_vma *value,
                              elf_link_hash_entry **entry, tov **old_file, bool *old_weak,
                              uint32_t *old_alignment, bool *skip, tov **override,
                              bool *type_change_ok, bool *size_change_ok, bool *matched);
bool elf_link_add_default_version(tov *input, tov_link_info *info, elf_link_hash_entry *h,
                                  const char *name, Elf_Internal_Sym *sym, asection *section,
                                  tov_vma value, tov **old_file, bool *dynsym);
bool elf_link_add_object_symbols(tov *input, tov_link_info *info);
bool elf_needed_name_seen(const char *name, elf_needed_entry *from, elf_needed_entry *upto);
int elf_compare_weak_aliases(const void *a, const void *b);
int elf_link_convert_common_type(tov_link_info *info, int type);
// Whether another loaded library defines an undefined symbol of a library loaded for
// DT_NEEDED with the base or first version.
bool elf_link_check_versioned_symbol(tov_link_info *info, const elf_backend_data *backend,
                                     elf_link_hash_entry *entry);

// Dynamic-library classes (tov_elf_dynamic_library_flags)
inline constexpr unsigned ELF_DYN_LIB_AS_NEEDED = 1;
inline constexpr unsigned ELF_DYN_LIB_LOADED_FOR_NEEDED = 2;
inline constexpr unsigned ELF_DYN_LIB_NO_ADD_NEEDED = 4;
inline constexpr unsigned ELF_DYN_LIB_NO_NEEDED = 8;

// as_needed_event codes
inline constexpr int ELF_AS_NEEDED_BEFORE = 0;
inline constexpr int ELF_AS_NEEDED_NEEDED = 1;
inline constexpr int ELF_AS_NEEDED_NOT_NEEDED = 2;

// Soft assertion of the ELF linker: reported, the link goes on.
void elflink_soft_assert(int line);

// ---------------------------------------------------------------------------------------
// Section garbage collection and virtual-table collection (elflink-gc.cpp)

// One table symbol's record of used slots (elf_link_hash_entry.vtable_info).
struct elf_vtable_record {
  tov_size_type size;           // bytes of the table covered by `used`
  bool *used;                   // one per slot; used[-1] is the done flag of the propagation
  elf_link_hash_entry *parent;  // null: no VTINHERIT; ELF_VTABLE_NO_PARENT: no base
  bool in_progress;             // on the propagation's current chain
};
inline elf_link_hash_entry *const ELF_VTABLE_NO_PARENT =
    reinterpret_cast<elf_link_hash_entry *>(~uintptr_t{0});

bool _tov_elf_collect_garbage_sections(tov *output, tov_link_info *info);
bool _tov_elf_gc_keep_section(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook);
bool _tov_elf_gc_follow_reloc(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook,
                              elf_reloc_cursor *cursor);
asection *_tov_elf_gc_reloc_target(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook,
                                   elf_reloc_cursor *cursor, bool *bound_section_out);
asection *_tov_elf_gc_section_for_reloc(asection *section, tov_link_info *info,
                                        Elf_Internal_Rela *rel, elf_link_hash_entry *entry,
                                        Elf_Internal_Sym *sym);
asection *_tov_elf_gc_debug_section_for_reloc(asection *section, tov_link_info *info,
                                              Elf_Internal_Rela *rel, elf_link_hash_entry *entry,
                                              Elf_Internal_Sym *sym);
bool _tov_elf_gc_mark_entry_roots(tov_link_info *info);
bool _tov_elf_gc_keep_exported(elf_link_hash_entry *entry, void *info);
bool _tov_elf_gc_keep_linked_sections(tov_link_info *info, elf_gc_mark_hook_fn hook);
// The symbol part of a cursor for a file, then the relocation part for a section. The
// local symbols stay cached with the file; relocations are cached with the section.
bool _tov_elf_gc_init_reloc_cursor(elf_reloc_cursor *cursor, tov_link_info *info, tov *file,
                                   bool keep);
bool _tov_elf_gc_read_symbols(elf_reloc_cursor *cursor, tov_link_info *info, asection *section,
                              bool keep);
bool elf_link_keep_memory(tov_link_info *info);
bool _tov_elf_gc_assign_got_offsets(tov *output, tov_link_info *info);
bool elf_name_has_prefix(const char *name, const char *prefix);

bool _tov_elf_note_vtable_parent(tov *file, asection *section, elf_link_hash_entry *parent,
                                 tov_vma offset);
bool _tov_elf_note_vtable_use(tov *file, asection *section, elf_link_hash_entry *table,
                              tov_vma addend);
bool _tov_elf_gc_propagate_vtable(elf_link_hash_entry *entry, void *ok);
struct elf_gc_vtentry_state {
  tov_link_info *info;
  bool ok;
  void *sorted;  // per-section relocation order, made once (owned by the collection)
};
bool _tov_elf_gc_clear_unused_vtentries(elf_link_hash_entry *entry, void *state);

// ---------------------------------------------------------------------------------------
// Input-section decisions (elflink-sections.cpp)

// Registers an input's ".stab" sections with the link's stabs (the last step of entering
// a regular object).
bool _tov_elf_register_input_stabs(tov *file, tov_link_info *info);
// The link_merge_mergeable slot: registers every mergeable input section and merges.
bool _tov_elf_merge_mergeable_sections(tov *output, tov_link_info *info);
// Called for a registered section that the merge drops.
void elf_merge_section_dropped(tov *file, asection *section);
// Discard actions: 1 report the reference, 2 use the kept replacement section instead.
uint32_t _tov_elf_discarded_reloc_policy_default(asection *section);
bool tov_elf_same_section_type(tov *file1, asection *section1, tov *file2, asection *section2);

// ---------------------------------------------------------------------------------------
// Sizing the dynamic sections and the executable stack (elflink-prepare.cpp)

// Fixes what decides the sizes of the dynamic sections once all inputs are added: the
// exported symbols, the stack decision and the entries of ".dynamic" (their values come
// with the final link); lets the back end size its own dynamic sections.
bool tov_elf_prepare_dynamic_sections(tov *output, const char *soname, const char *run_path,
                                      const char *filter_library, const char *audit,
                                      const char *dependency_audit,
                                      const char *const *auxiliary_filters, tov_link_info *info,
                                      asection **interpreter_section);
// The stack flags of the output (PT_GNU_STACK) from the options and the inputs' stack
// notes; false for a stack the options make an error.
bool _tov_elf_decide_exec_stack(tov *output, tov_link_info *info);
// Numbers ".dynsym": output section symbols first (their count through the pointer, which
// also asks for the sections' indexes), then local, then global symbols. The result
// counts the null entry.
uint64_t _tov_elf_number_dynamic_symbols(tov *output, tov_link_info *info,
                                         uint64_t *section_symbol_count);
// The output sections whose section symbols stand for others in dynamic relocations.
void _tov_elf_pick_one_symbol_base_section(tov *output, tov_link_info *info);
void _tov_elf_pick_symbol_base_sections(tov *output, tov_link_info *info);

struct elf_prepare_state {
  tov_link_info *info;
  bool failed;
};
struct elf_sweep_state {
  tov_link_info *info;
  void (*hide_symbol)(tov_link_info *info, elf_link_hash_entry *entry, bool force_local);
};
bool elf_export_if_requested(elf_link_hash_entry *entry, elf_prepare_state *state);
bool elf_hide_swept_symbol(elf_link_hash_entry *entry, elf_sweep_state *state);
bool elf_prepare_dynamic_symbol(elf_link_hash_entry *entry, elf_prepare_state *state);

// ---------------------------------------------------------------------------------------
// The state of one final link and the output symbols (elflink-outsyms.cpp)

// One entry of the final link's local-name table: the next suffix of a local name.
struct elf_local_name_entry {
  tov_hash_entry root;
  uint64_t length;
  uint64_t counter;
};

// The value of elf_final_link_info.shndx_buffer while extended indexes are known to be
// needed and the array is not made yet.
inline uint32_t *const ELF_SHNDX_NEEDED = reinterpret_cast<uint32_t *>(~uintptr_t{0});

// elf_final_link_info, the state of one final link: below, with the complex-symbol
// declarations that use it.

tov_hash_entry *elf_final_link_string_entry_init(tov_hash_entry *memory, tov_hash_table *table,
                                                 const char *name);
// Releases the builder, the scratch buffers, the extended-index array and the
// complex-symbol name index.
void elf_final_link_free(tov *output, elf_final_link_info *flinfo);

// The traverse state of elf_link_output_extsym.
struct elf_output_extsym_state {
  bool failed;
  bool local_pass;
  bool file_symbol_done;
  elf_final_link_info *flinfo;
};

// 1 written (appended to the pending symbols), 0 failure, 2 refused by the back end.
int elf_link_add_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                               asection *input_section, elf_link_hash_entry *entry);
bool elf_link_flush_output_symbols(elf_final_link_info *flinfo);
bool elf_link_output_extsym(tov_hash_entry *entry, elf_output_extsym_state *state);
bool elf_link_check_section_count(tov *output, Elf_Internal_Sym *sym);
bool elf_write_import_library(tov *output, tov_link_info *info);

// Turns the spare DT_NULL entries at the end of ".dynamic" (count entries at `contents`)
// into DT_RELCOUNT/DT_RELACOUNT (relative_count non-zero; reloc_type SHT_REL or SHT_RELA)
// and DT_RELR, DT_RELRSZ, DT_RELRENT (relr_entry_size non-zero), each only where a DT_NULL
// still follows it; a tag without room is left out.
void elf_fill_spare_dynamic_tags(tov *dynamic_file, tov_byte *contents, uint64_t count,
                                 uint64_t relative_count, uint32_t reloc_type, tov_vma relr_address,
                                 tov_size_type relr_size, uint64_t relr_entry_size);

// ---------------------------------------------------------------------------------------
// Discarded sections and the discard-info pass (elflink-discard.cpp)

// Whether the relocation at `offset` of the cursor's section refers to a discarded section
// (or to a symbol that another file defines, the copy here having been dropped). Offsets
// are asked in increasing order; the cursor stays on the relocation that decided.
bool elf_reloc_targets_discarded_section(uint64_t offset, elf_reloc_cursor *cursor);
// After section placement: drops the ".stab" and .eh_frame records of discarded code, pads
// the .eh_frame inputs, runs the back ends' discard hooks and sizes ".eh_frame_hdr".
// -1 on error, 1 when a section changed size or contents, else 0.
int _tov_elf_drop_discarded_info(tov *output, tov_link_info *info);
// The state of one final link, made zero-filled by the final link and handed to the
// passes that write input files, output symbols and relocations, and to the back-end
// hooks that output symbols.

struct elf_final_link_info {
  tov_link_info *info;
  tov *output;
  elf_strtab_builder *symbol_strings;  // ".strtab"
  asection *hash_section;              // ".hash" of the dynamic file, or null
  asection *versym_section;            // ".gnu.version" of the dynamic file, or null
  // Scratch for one input section or file, sized for the largest.
  tov_byte *contents_buffer;
  tov_byte *external_reloc_buffer;
  Elf_Internal_Rela *internal_reloc_buffer;
  tov_byte *external_symbol_buffer;
  uint32_t *local_shndx_buffer;
  Elf_Internal_Sym *internal_symbol_buffer;
  // Per local symbol of the current input: its ".symtab" index (-1: not output), and the
  // section it belongs to.
  int64_t *local_indexes;
  asection **local_sections;
  // Extended section indexes of the output symbols; all ones while only known to be
  // needed (more than 0xff00 section headers).
  uint32_t *shndx_buffer;
  uint32_t file_symbol_count;
  tov_hash_table local_name_table;  // when unique local names are asked for
  // The local names of the current input sorted for complex-symbol expressions, made on
  // first need; released by elf_complex_name_index_free.
  struct elf_complex_name_index *complex_names;
};

// ---------------------------------------------------------------------------------------
// Complex-symbol expressions (elflink-complex.cpp)
//
// A relocation's symbol name may be a prefix-form expression over symbols ("s" or "S",
// a decimal length, ":", the name), constants ("#" and hexadecimal digits), the place
// (".") and operators. At most 4096 characters.

inline constexpr size_t ELF_COMPLEX_EXPRESSION_MAX = 4096;

// Evaluates the expression at *cursor in 64 bits (signed or unsigned comparisons,
// divisions and right shifts); on success *cursor points after it. Names are resolved
// first among the input's local symbols (the first local_count of `local_symbols`, with
// their sections in flinfo->local_sections) or the output's sections, then in the link
// table.
bool elf_eval_complex_symbol(tov_vma *result, const char **cursor, tov *input,
                             elf_final_link_info *flinfo, tov_vma dot,
                             Elf_Internal_Sym *local_symbols, uint64_t local_count, bool is_signed);
// An output section of that name, or NAME.end...: the end of the section NAME.
bool elf_resolve_section_name(const char *name, asection *output_sections, tov_vma *result,
                              tov *input);
bool elf_resolve_symbol_name(const char *name, tov *input, elf_final_link_info *flinfo,
                             tov_vma *result, Elf_Internal_Sym *local_symbols,
                             uint64_t local_count);
void elf_complex_name_index_free(elf_final_link_info *flinfo);

// ---------------------------------------------------------------------------------------
// Relocation link orders and complex relocations (elflink-reloc-orders.cpp)

// The bit fields of a complex relocation's addend.
struct elf_complex_reloc_field {
  unsigned start;       // bits 0-5
  unsigned length;      // bits 6-11: bits of the field
  unsigned word_size;   // bits 18-21: bytes of the word holding the field
  unsigned chunk_size;  // bits 22-25: bytes read and written at a time
  bool lsb0;            // bit 27: start counts from the least significant bit
  bool is_signed;       // bit 28
  bool truncate;        // bit 29: no overflow check
};
elf_complex_reloc_field elf_decode_complex_reloc_addend(uint64_t addend);

// Writes a section-reloc or symbol-reloc order as one relocation of the output section.
bool elf_reloc_link_order(tov *output, tov_link_info *info, asection *output_section,
                          tov_link_order *order);
// Stores value into the field the relocation's addend describes. OK or OVERFLOW; a field
// description that does not fit its word, or a word that passes the section's end, is
// OUT_OF_RANGE; a bad description is NOT_SUPPORTED with TOV_ERR_BAD_VALUE set.
tov_reloc_status_type _tov_elf_apply_complex_reloc(tov *input, asection *input_section,
                                                   tov_byte *contents, Elf_Internal_Rela *rel,
                                                   tov_vma value);

// ---------------------------------------------------------------------------------------
// Adjusting and sorting output relocations (elflink-reloc-sort.cpp)

// Puts the final ".symtab" index of the global symbols left in `data`'s entry slots into
// the section's output relocations, then (when `sort`) orders them by offset, equal
// offsets keeping their order.
bool elf_link_adjust_relocs(tov *output, asection *section, tov_elf_section_reloc_data *data,
                            bool sort, tov_link_info *info);
// Orders ".rela.dyn" or ".rel.dyn": relative relocations first, then grouped by symbol,
// PLT relocations last. The number of leading relative relocations (DT_RELCOUNT), 0 when
// nothing was sorted; the sorted section in *sorted.
uint64_t elf_link_sort_dynamic_relocs(tov *output, tov_link_info *info, asection **sorted);

// ---------------------------------------------------------------------------------------
// The final link (elflink-final.cpp) and linking one input file (elflink-input.cpp)

// The link_write_output slot of the ELF vectors: writes the whole output of a link whose
// sections were placed, merged, sized and laid out.
bool tov_elf_final_link(tov *output, tov_link_info *info);
// Traverse callback: a defined symbol of a merged section gets its place in the merged
// blob. Always true.
bool elf_fix_merged_symbol_value(elf_link_hash_entry *entry, tov *output);
// Copies one input file into the output: its local symbols, then its sections with their
// relocations applied (and rewritten when the output keeps them). Shared libraries are
// skipped.
bool elf_link_input_tov(elf_final_link_info *flinfo, tov *input);
