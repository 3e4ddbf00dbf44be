#pragma once
// ELF section services (elf-secserv.cpp): copies of the program headers, generic
// back-end slot defaults, the "@plt" synthetic symbols, the last write check and the
// secondary relocation sections and mapped section contents.

#include "tov/elf/elf-relocs.h"

// An extra RELA section carried through unchanged; sh_info names its section.
inline constexpr uint32_t SHT_SECONDARY_RELOC = 0x60000004;

// e_phnum internal program headers in bytes; -1 ("file in wrong format") for non-ELF.
int64_t tov_elf_program_headers_size(tov *file);
// Copies the internal program headers into `buffer`; their count, or -1 for non-ELF.
int tov_elf_get_program_headers(tov *file, Elf_Internal_Phdr *buffer);
int _tov_elf_default_dynamic_reloc_sort_class(const tov_link_info *info, const asection *section,
                                              const Elf_Internal_Rela *rela);
bool _tov_elf_type_is_function(uint32_t type);
tov_size_type _tov_elf_function_symbol_size(const asymbol *symbol, asection *section,
                                            tov_vma *code_offset);
// The make_synthetic_symbols slot: one "name@plt" symbol per PLT relocation of a linked
// image, in one tov_malloc block (symbols, then names) that the caller frees.
long _tov_elf_make_synthetic_symbols(tov *file, long count, asymbol **symbols, long dynamic_count,
                                     asymbol **dynamic_symbols, asymbol **result);
// The PLT relocation section `reloc_name` of a file, when it holds REL or RELA entries of
// the dynamic symbol table and a ".plt" section is there too (then set in `plt`); null
// otherwise.
asection *_tov_elf_plt_relocation_section(tov *file, const char *reloc_name, asection **plt);
// Bytes of the name of a PLT relocation's synthetic symbol with its NUL.
size_t _tov_elf_plt_symbol_name_room(tov *file, const arelent *reloc);
// Fills `out` as the synthetic symbol of the PLT relocation at `value` in `plt`, its name
// written at `names` ("sym@plt", or "sym+0xADDEND@plt"); returns the end of the name.
char *_tov_elf_make_plt_symbol(tov *file, asymbol *out, const arelent *reloc, asection *plt,
                               tov_vma value, char *names, char *names_end);
// The value of a local symbol in the relocation's section: its output offset + output
// section address + st_value. For a section symbol of a merged section the addend is
// rewritten to the place of the merged entry (the section may be replaced).
tov_vma tov_elf_merged_local_symbol_value(tov *output, Elf_Internal_Sym *symbol, asection **section,
                                          Elf_Internal_Rela *rela);
// st_value + addend, mapped through a merged section's map.
tov_vma tov_elf_merged_local_symbol_offset(tov *file, Elf_Internal_Sym *symbol, asection **section,
                                           tov_vma addend);
// The output offset of an input offset of a section the linker rewrites; -1 when the
// place was deleted.
tov_vma tov_elf_map_input_offset(tov *file, tov_link_info *info, asection *section, tov_vma offset);

// Offset maps of the sections the linker rewrites (merged constants and strings, stabs,
// .eh_frame). The link code that builds the maps supplies them.
tov_vma _tov_map_merged_offset(tov *file, asection **section, void *merge_map, tov_vma offset);
tov_vma _tov_map_stab_offset(asection *section, void *stab_map, tov_vma offset);
tov_vma _tov_elf_map_eh_frame_offset(tov *output, tov_link_info *info, asection *section,
                                     tov_vma offset);

bool _tov_elf_final_write_check(tov *file);
bool _tov_elf_init_secondary_reloc_section(tov *file, Elf_Internal_Shdr *header, const char *name,
                                           unsigned index);
bool _tov_elf_read_secondary_relocs(tov *file, asection *section, asymbol **symbols, bool dynamic);
bool _tov_elf_copy_secondary_reloc_fields(const tov *input, tov *output,
                                          const Elf_Internal_Shdr *in, Elf_Internal_Shdr *out);
bool _tov_elf_write_secondary_relocs(tov *file, asection *section);
// Section contents for a reader that keeps them: mapped when the back end maps contents
// and the section is large, read otherwise. Mapped contents stay the section's.
bool elf_mmap_section_contents(tov *file, asection *section, tov_byte **buffer);
bool _tov_elf_link_mmap_section_contents(tov *file, asection *section, tov_byte **buffer);
void _tov_elf_link_munmap_section_contents(asection *section);
