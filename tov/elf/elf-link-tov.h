#pragma once
// The link record of the ELF object format: the hooks and constants of a back end that
// only linking and the final link's output use, and the output-only part of an ELF file's
// data. Reading code includes tov/elf/elf-tov.h alone and never sees these.

#include <cstdint>

#include "tov/elf/elf-tov.h"

// Writes one symbol of the final link; false stops the caller.
typedef int (*elf_output_symbol_fn)(void *data, const char *name, Elf_Internal_Sym *sym,
                                    asection *section, elf_link_hash_entry *entry);
// Picks the section a relocation keeps alive during section garbage collection.
typedef asection *(*elf_gc_mark_hook_fn)(asection *section, tov_link_info *info,
                                         Elf_Internal_Rela *rel, elf_link_hash_entry *entry,
                                         Elf_Internal_Sym *sym);

// ---------------------------------------------------------------------------------------
// The link hooks of a back end (elf_backend_data.link): one constant per back end, never
// changed at run time. A null hook means that there is no processor-specific step.

// What building the output's version references has used so far.
struct elf_version_need_state {
  tov_link_info *info;
  uint64_t version_count;  // version indexes used
  bool failed;
};
// Adds the C-library versions `names` (null-terminated) to the output's references to the
// C library, when it refers to one; `_tov_elf_add_relr_version_need` adds the version of
// packed relative relocations when the link packs them.
void _tov_elf_add_libc_version_need(elf_version_need_state *state, const char *const names[]);
void _tov_elf_add_relr_version_need(elf_version_need_state *state);

struct elf_backend_link_hooks {
  elf_link_hash_entry *(*find_archive_symbol)(tov *file, tov_link_info *info, const char *name);
  bool (*section_symbol_naming)(tov *output);
  // Sees each input symbol before the ELF symbol adder enters it.
  bool (*add_symbol)(tov *file, tov_link_info *info, Elf_Internal_Sym *sym, const char **name,
                     flagword *flags, asection **section, tov_vma *value);
  // Each symbol written by the final link; 1 written, 2 dropped, 0 failure.
  int (*output_symbol)(tov_link_info *info, const char *name, Elf_Internal_Sym *sym,
                       asection *section, elf_link_hash_entry *entry);
  bool (*create_dynamic_sections)(tov *file, tov_link_info *info);
  bool (*skip_section_dynamic_symbol)(tov *output, tov_link_info *info, asection *section);
  bool (*vectors_share_relocs)(const tov_target *a, const tov_target *b);
  bool (*check_relocs)(tov *file, tov_link_info *info, asection *section,
                       const Elf_Internal_Rela *relocs);
  bool (*relative_relocs_hook)(tov_link_info *info, bool *need_layout);
  bool (*relative_relocs_done_hook)(tov_link_info *info);
  bool (*check_input_directives)(tov *file, tov_link_info *info);
  bool (*as_needed_event)(tov *file, tov_link_info *info, int action);
  bool (*settle_dynamic_symbol)(tov_link_info *info, elf_link_hash_entry *entry);
  bool (*first_sizing_pass)(tov *output, tov_link_info *info);
  bool (*second_sizing_pass)(tov *output, tov_link_info *info);
  void (*choose_symbol_base_sections)(tov *output, tov_link_info *info);
  int (*relocate_section)(tov *output, tov_link_info *info, tov *input, asection *section,
                          tov_byte *contents, Elf_Internal_Rela *relocs,
                          Elf_Internal_Sym *local_syms, asection **local_sections);
  bool (*complete_dynamic_symbol)(tov *output, tov_link_info *info, elf_link_hash_entry *entry,
                                  Elf_Internal_Sym *sym);
  bool (*complete_dynamic_sections)(tov *output, tov_link_info *info, tov_byte *buffer);
  void (*before_writing_object)(tov *file, tov_link_info *info);
  bool (*gc_entry_roots)(tov_link_info *info);
  bool (*gc_root_dynamic_symbols)(elf_link_hash_entry *entry, void *data);
  asection *(*gc_reloc_target_section)(asection *section, tov_link_info *info,
                                       Elf_Internal_Rela *rel, elf_link_hash_entry *entry,
                                       Elf_Internal_Sym *sym);
  bool (*gc_second_mark_pass)(tov_link_info *info, elf_gc_mark_hook_fn mark_hook);
  bool (*emit_extra_local_symbols)(tov *output, tov_link_info *info, void *data,
                                   elf_output_symbol_fn out);
  bool (*emit_extra_global_symbols)(tov *output, tov_link_info *info, void *data,
                                    elf_output_symbol_fn out);
  long (*import_library_symbol_filter)(tov *file, tov_link_info *info, asymbol **symbols,
                                       long count);
  void (*transfer_indirect_symbol_info)(tov_link_info *info, elf_link_hash_entry *direct,
                                        elf_link_hash_entry *indirect);
  void (*hide_symbol)(tov_link_info *info, elf_link_hash_entry *entry, bool force_local);
  bool (*fixup_symbol)(tov_link_info *info, elf_link_hash_entry *entry);
  void (*merge_symbol_attribute)(elf_link_hash_entry *entry, unsigned st_other, bool definition,
                                 bool dynamic);
  bool (*ignore_undefined_symbol)(elf_link_hash_entry *entry);
  bool (*emit_relocs)(tov *output, asection *section, Elf_Internal_Shdr *reloc_header,
                      Elf_Internal_Rela *relocs, elf_link_hash_entry **entries);
  void (*update_relocs)(asection *section, struct tov_elf_section_reloc_data *reldata);
  uint32_t (*output_reloc_count)(tov_link_info *info, asection *section);
  uint32_t (*extra_reloc_count)(asection *section);
  bool (*sort_output_relocs)(asection *section);
  int (*dynamic_reloc_sort_class)(const tov_link_info *info, const asection *section,
                                  const Elf_Internal_Rela *rela);
  bool (*discard_info)(tov *file, elf_reloc_cursor *cursor, tov_link_info *info);
  bool (*ignore_discarded_relocs)(asection *section);
  uint32_t (*discarded_section_reloc_action)(asection *section);
  uint32_t (*eh_frame_address_size)(tov *file, const asection *section);
  bool (*allow_pcrel_eh_frame_encoding)(tov *file, tov_link_info *info, asection *section);
  bool (*allow_pcrel_lsda_encoding)(tov *file, tov_link_info *info, asection *section);
  bool eh_frame_prefix_sections;  // ".eh_frame." plus a suffix counts as .eh_frame
  tov_byte (*choose_eh_pointer_encoding)(tov *file, tov_link_info *info, asection *output_section);
  bool (*write_section)(tov *output, tov_link_info *info, asection *section, tov_byte *contents);
  void (*add_c_library_version_need)(elf_version_need_state *state);
  bool (*final_link_output_test)(tov *output);
  bool (*is_common_symbol)(tov *file, tov_link_hash_entry *entry);
  uint32_t (*common_symbols_index)(asection *section);
  asection *(*common_symbols_section)(asection *section);
  bool (*merge_symbol_override)(elf_link_hash_entry *entry, const Elf_Internal_Sym *sym,
                                asection **section, bool new_definition, bool old_definition,
                                tov *old_file, const asection *old_section);
  bool (*symbol_in_bloom_hash)(elf_link_hash_entry *entry);
  void (*xhash_record_position)(elf_link_hash_entry *entry, tov_vma position);
  uint64_t got_header_size;
  uint32_t (*got_element_size)(tov *output, tov_link_info *info, elf_link_hash_entry *entry,
                               tov *input, unsigned long symbol_index);
  bool (*merge_properties)(tov_link_info *info, tov *a, tov *b, elf_property *pa, elf_property *pb);
  tov *(*link_property_merge)(tov_link_info *info);
  void (*adjust_merged_properties)(tov_link_info *info, elf_property_list **list);
  tov_byte (*eh_frame_hdr_hook)(tov_link_info *info);
  uint32_t (*compact_eh_hook)(tov_link_info *info);
};

// The link hooks of a file's back end.
inline const elf_backend_link_hooks *elf_link_hooks_of(const tov *file) {
  return elf_backend_of(file)->link;
}

// ---------------------------------------------------------------------------------------
// Output data (elf_file_data.output of a file opened for writing)

// The output-only part of the file data.
struct elf_output_data {
  elf_segment_plan *segment_plan;
  elf_strtab_builder *section_name_table;  // freed at close
  asymbol **section_symbols;
  uint32_t section_symbol_count;
  int64_t program_header_size;  // -1: not yet known
  // Set once headers_size has told a link how much room the headers take: the link placed
  // its sections after that room, so the layout must not reserve less.
  bool program_headers_promised;
  uint32_t stack_flags;
  bool flags_initialised;
  file_ptr next_file_position;
  asection *sframe_output;
  // Written by the layout and the object writer.
  uint32_t section_name_table_index;
  uint32_t string_table_index;
  bool (*first_after_write_hook)(tov *file);
  bool (*second_after_write_hook)(tov *file);
  struct elf_header_match_index *header_match_index;  // built on the first header match
};

// ---------------------------------------------------------------------------------------
// The ELF link support, a layer above this one: what the ELF vectors' link slots call.
// The library's umbrella (tov/umbrella.cpp) points elf_link_support at it.

struct elf_link_support_entries {
  bool (*add_object_symbols)(tov *file, tov_link_info *info);
  bool (*check_file_relocs)(tov *file, tov_link_info *info);
  void (*make_symbol_local)(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
  bool (*collect_garbage_sections)(tov *output, tov_link_info *info);
  bool (*merge_mergeable_sections)(tov *output, tov_link_info *info);
  bool (*final_link)(tov *output, tov_link_info *info);
  // The linker-made ".eh_frame_hdr" of an ELF link; null for another link or none.
  asection *(*unwind_header_section)(tov_link_info *info);
};
extern const elf_link_support_entries *const elf_link_support;

// ---------------------------------------------------------------------------------------
// The generic ELF32 link hooks and link slots

extern const elf_backend_link_hooks elf32_generic_link_hooks;
bool tov_elf32_generic_link_enter_symbols(tov *file, tov_link_info *info);
long tov_elf_filter_import_symbols(tov *file, tov_link_info *info, asymbol **symbols, long count);
