#pragma once
// The writing side of the ELF object format: the file layout of an output file (section
// headers and their numbers, file positions, the symbol table), the object writer, the
// output helpers the copy and link code share, and the ELF entries of the writing slots
// of the target vectors.

#include "tov/elf/elf-strtab.h"
#include "tov/elf/elf-tov.h"
#include "tov/link.h"

// ---------------------------------------------------------------------------------------
// File layout (elf-layout.cpp)

// Lays the output out once: headers, numbers, symbol table, positions, program headers.
bool _tov_elf_compute_file_layout(tov *file, tov_link_info *info);
// tov_map_over_sections callback; `state` is an elf_header_build_state.
void elf_build_section_header(tov *file, asection *section, void *state);
struct elf_header_build_state {
  tov_link_info *info;
  bool failed;
};
// A file whose allocated headers are all notes or NOBITS (a separate debug file).
bool tov_elf_is_debug_info_only(tov *file);

// ---------------------------------------------------------------------------------------
// Symbol table output (elf-symtab-out.cpp)

bool _tov_elf_build_symbol_table(tov *file, elf_strtab_builder **strtab, bool relocatable,
                                 tov_link_info *info);

// ---------------------------------------------------------------------------------------
// Header setup and the object writer (elf-write.cpp)

bool _tov_elf_fill_file_header(tov *file, tov_link_info *info);
bool _tov_elf_edit_headers(tov *file, tov_link_info *info);
bool _tov_elf_write_object_contents(tov *file);
bool _tov_elf_write_core_contents(tov *file);
// The index of the slot's symbol in the output ".symtab", or -1 with
// "symbol required but not present".
int elf_output_symbol_index(tov *file, asymbol **slot);
// The writing slots of the ELF vectors.
int _tov_elf_headers_size(tov *file, tov_link_info *info);
bool _tov_elf_write_section_contents(tov *file, asection *section, const void *data,
                                     file_ptr offset, tov_size_type count);

// ---------------------------------------------------------------------------------------
// Output helpers (elf-output.cpp)

// The ELF index of the output header that matches an input header; 0 when none.
unsigned elf_find_matching_output_section(tov *output, const Elf_Internal_Shdr *input_header,
                                          unsigned hint);
bool elf_init_reloc_section_header(tov *output, Elf_Internal_Shdr **slot, const char *name,
                                   bool rela, bool name_later);
char *elf_zdebug_name_from_debug(tov *file, const char *name);
// The section kept in place of a discarded linked-once or group member; null when none.
asection *_tov_elf_find_kept_section(asection *discarded, tov_link_info *info);
// Whether two sections define the same symbols by name, binding, type and visibility
// (values aside); with `info` the files' per-section symbol lists are kept for later calls.
bool elf_sections_define_same_symbols(asection *s1, asection *s2, tov_link_info *info);

// ---------------------------------------------------------------------------------------
// NaCl and VxWorks variant hooks (elf-nacl.cpp)

bool tov_elf_nacl_pad_code_segments(tov *output, tov_link_info *info);
bool tov_elf_nacl_edit_headers(tov *output, tov_link_info *info);
bool tov_elf_nacl_write_padding(tov *output);
// The loader symbols "__GOTT_BASE__" and "__GOTT_INDEX__" of a position-independent link
// or of a shared library become weak.
bool tov_elf_vxworks_add_symbol(tov *input, tov_link_info *info, Elf_Internal_Sym *symbol,
                                const char **name, flagword *flags, asection **section,
                                tov_vma *value);
bool tov_elf_vxworks_final_write(tov *output);
// Fills the value of a thread-local dynamic tag; false for any other tag.
bool tov_elf_vxworks_finish_tls_dynamic_tag(tov *output, Elf_Internal_Dyn *entry);
