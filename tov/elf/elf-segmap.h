#pragma once
// Segments of an ELF output file: the segment plan (which sections go into which program
// header), the count of program headers needed before the plan exists, the layout that
// turns the plan into program headers and file positions, the plan copied from an input
// file's program headers, and the copy of ELF private data between two files.

#include <cstdint>
#include <cstdio>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-tov.h"
#include "tov/link.h"

// One planned program header, allocated zero-filled from the output file's pool with room
// for its section pointers.
struct elf_segment_plan {
  elf_segment_plan *next;
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_paddr;
  uint64_t vaddr_offset;  // added to the first section's address (the whole address
                          // when the plan has no sections)
  uint64_t p_align;
  uint64_t segment_size;  // PT_GNU_STACK / PT_GNU_RELRO size, when size_given
  uint32_t flags_given : 1;
  uint32_t paddr_given : 1;
  uint32_t align_given : 1;
  uint32_t size_given : 1;
  uint32_t holds_file_header : 1;
  uint32_t holds_program_headers : 1;
  uint32_t keep_position : 1;  // not ordered by load address
  uint32_t index;              // position in the list = index of its program header
  uint32_t count;
  asection *sections[];
};

// The name a program-header listing prints for a segment type it knows; null for others.
const char *elf_segment_type_name(uint64_t type);

// A plan of `count` section slots from the file's pool (zeroed); null when exhausted.
elf_segment_plan *elf_new_segment_plan(tov *file, size_t count);

// Bytes of program headers the file will need.
tov_size_type get_program_header_size(tov *file, tov_link_info *info);
// Builds elf_output_data.segment_plan unless one exists, cleans it up, lets the back end
// edit it and sets program_header_size.
bool _tov_elf_plan_program_headers(tov *file, tov_link_info *info, bool *need_layout);
// qsort comparator of two asection pointers: the order of sections inside segments.
int elf_compare_sections_for_segments(const void *a, const void *b);
// qsort comparator of two elf_segment_plan pointers: the layout order of segments.
int elf_compare_segment_sections(const void *a, const void *b);
elf_segment_plan *elf_new_dynamic_segment(tov *file, asection *dynamic);
// The program header of the first plan holding the section, or null.
Elf_Internal_Phdr *elf_segment_of_section(tov *file, asection *section);

// Whether a section header lies in a segment.
bool elf_section_in_segment(const Elf_Internal_Shdr *section, const Elf_Internal_Phdr *segment,
                            bool check_address, bool strict);

// The two steps of the file layout for executables, shared objects and cores: the
// loadable segments (plan, program headers, file positions of their sections; sets
// next_file_position), and, after the other sections are placed, the completion of the
// segments that only point at sections.
bool elf_assign_load_section_positions(tov *file, tov_link_info *info);
bool elf_complete_non_load_segments(tov *file, tov_link_info *info);

// The output's plan copied from the input's program headers.
bool elf_rebuild_segment_plan(tov *input, tov *output);
// The ELF index of the output header matching an input header (for sh_link/sh_info).
unsigned elf_find_matching_output_section(tov *output, const Elf_Internal_Shdr *input_header,
                                          unsigned hint);

// The copy slots of the ELF target vectors.
bool _tov_elf_copy_file_private(tov *input, tov *output);
bool _tov_elf_prepare_section_private(tov *in, asection *isec, tov *out, asection *osec,
                                      tov_link_info *info);
bool _tov_elf_copy_section_private(tov *in, asection *isec, tov *out, asection *osec);
bool _tov_elf_copy_symbol_private(tov *in, asymbol *isym, tov *out, asymbol *osym);
bool _tov_elf_copy_header_private(tov *in, tov *out);
bool tov_elf_fix_group_sizes(tov *file, asection *discarded);

// Printing of ELF private data.
bool _tov_elf_print_file_private(tov *file, FILE *stream);
// One symbol: kind 0 its name, 1 the short form, 2 the full line; no newline.
void _tov_elf_dump_symbol(tov *file, FILE *stream, asymbol *symbol, int kind);
// The ELF index of a section, with the special indices; -257 and
// TOV_ERR_NONREPRESENTABLE_SECTION when it has none.
unsigned tov_elf_index_of_section(tov *file, asection *section);

// Placeholder indices of absolute output symbols that named input tables.
inline constexpr int32_t ELF_SHNDX_INPUT_SYMTAB = -192;
inline constexpr int32_t ELF_SHNDX_INPUT_DYNSYM = -191;
inline constexpr int32_t ELF_SHNDX_INPUT_STRTAB = -190;
inline constexpr int32_t ELF_SHNDX_INPUT_SHSTRTAB = -189;
inline constexpr int32_t ELF_SHNDX_INPUT_SHNDX = -188;
