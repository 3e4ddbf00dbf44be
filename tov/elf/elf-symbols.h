#pragma once
// ELF symbols on the read side: the symbol tables (static, dynamic, and the dynamic
// symbols of files without section headers, rebuilt from PT_DYNAMIC), the symbol
// versions tied to them, the symbol, line-lookup and clean-up entries of the ELF target
// vectors, and the DT_NEEDED, run-path and shared-object-name accessors of a library.

#include "tov/elf/elf-tov.h"

// ---------------------------------------------------------------------------------------
// Numbers only these readers look at

inline constexpr unsigned EM_MIPS_RS3_LE = 10;
inline constexpr unsigned EM_S390 = 22;
inline constexpr unsigned EM_S390_OLD = 0xa390;
inline constexpr unsigned EM_ALPHA_EXP = 0x9026;  // ELF64 machines with 8-byte DT_HASH words
inline constexpr uint64_t DT_MIPS_XHASH = 0x70000036;
inline constexpr uint16_t VER_FLG_BASE = 1;
inline constexpr uint16_t VERSYM_HIDDEN = 0x8000;
inline constexpr uint16_t VERSYM_VERSION = 0x7fff;

// External sizes of the version records.
inline constexpr unsigned ELF_VERDEF_SIZE = 20;
inline constexpr unsigned ELF_VERDAUX_SIZE = 8;
inline constexpr unsigned ELF_VERNEED_SIZE = 16;
inline constexpr unsigned ELF_VERNAUX_SIZE = 16;

// ---------------------------------------------------------------------------------------
// Symbol versions (elf-versions.cpp)

// Reads .gnu.version_d and .gnu.version_r (or their copies found through the dynamic
// segment) into elf_file_data.verdef / verref. With make_default_version a definition
// named after the library's DT_SONAME is added for imported symbols. True also when the
// file has no version tables.
bool _tov_elf_read_version_tables(tov *file, bool make_default_version);
// The version text printed after a symbol's name ("" for none, "Base" for the base
// version when asked, "<corrupt>" for an index nothing defines); null when the file has
// no usable version tables. *hidden receives the hidden bit (true for references).
const char *_tov_elf_symbol_version_text(tov *file, asymbol *symbol, bool base_wanted,
                                         bool *hidden);

// ---------------------------------------------------------------------------------------
// Dynamic symbols of files without section headers (elf-dynsym.cpp)

// The file offset of `size` bytes at `address` inside the file part of a PT_LOAD; -1
// with TOV_ERR_INVALID_OPERATION when no segment holds them. `bytes_left` receives the
// bytes from `address` to the end of the holding segment's file part (0 on failure).
file_ptr elf_file_offset_of_address(const Elf_Internal_Phdr *program_headers, size_t count,
                                    tov_vma address, tov_size_type size, tov_size_type *bytes_left);
// `count` 4-byte words at the current position, widened; a tov_malloc block the caller
// frees, or null.
tov_vma *elf_read_hash_words(tov *file, size_t count, tov_size_type file_size);
// The section a symbol of the dynamic segment is placed in (made on first need); null
// when the file's symbols do not come from the dynamic segment.
asection *_tov_elf_section_for_dynamic_symbol(tov *file, const Elf_Internal_Sym *symbol);

// ---------------------------------------------------------------------------------------
// An image in a process's memory (elf-memory.cpp)

// A readable file object over the ELF32 image whose header is at `header_address`, read
// through `reader`, with the template's target vector. `size` is the whole image's size
// as far as the caller knows it (0 unknown). The load base goes to `load_base`.
tov *tov_elf32_open_from_memory(tov *template_file, tov_vma header_address, tov_size_type size,
                                tov_vma *load_base, tov_memory_reader reader);
// The back-end record's read_from_memory slot.
tov *_tov_elf32_read_from_memory(tov *template_file, tov_vma address, tov_size_type *size,
                                 tov_vma *base, tov_memory_reader reader);

// ---------------------------------------------------------------------------------------
// Target-vector entries (elf-entries.cpp)

long _tov_elf_symbol_array_size(tov *file);
long _tov_elf_read_symbols(tov *file, asymbol **symbols);
long _tov_elf_dynamic_symbol_array_size(tov *file);
long _tov_elf_read_dynamic_symbols(tov *file, asymbol **symbols);
long _tov_elf_reloc_array_size(tov *file, asection *section);
long _tov_elf_read_relocs(tov *file, asection *section, arelent **relocs, asymbol **symbols);
long _tov_elf_dynamic_reloc_array_size(tov *file);
long _tov_elf_read_dynamic_relocs(tov *file, arelent **relocs, asymbol **symbols);
void _tov_elf_describe_symbol(tov *file, asymbol *symbol, tov_symbol_info_record *info);
bool _tov_elf_local_label_test(tov *file, const char *name);
alent *_tov_elf_get_lineno(tov *file, asymbol *symbol);
bool _tov_elf_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine);
bool _tov_elf_find_source_position(tov *file, asymbol **symbols, asection *section, tov_vma offset,
                                   const char **file_name, const char **function, unsigned *line,
                                   unsigned *discriminator);
bool _tov_elf_find_source_position_alt(tov *file, const char *alt_file, asymbol **symbols,
                                       asection *section, tov_vma offset, const char **file_name,
                                       const char **function, unsigned *line,
                                       unsigned *discriminator);
bool _tov_elf_find_symbol_source_line(tov *file, asymbol **symbols, asymbol *symbol,
                                      const char **file_name, unsigned *line);
bool _tov_elf_find_inlined_caller(tov *file, const char **file_name, const char **function,
                                  unsigned *line);
[[noreturn]] bool _tov_elf_no_info_to_howto(tov *file, arelent *reloc, Elf_Internal_Rela *rela);
tov_reloc_status_type tov_elf_vtable_reloc_noop(tov *file, arelent *reloc, asymbol *symbol,
                                                void *data, asection *input_section, tov *output,
                                                char **message);

// ---------------------------------------------------------------------------------------
// Readers the nearest-line entry asks after DWARF 2 to 5.

bool _tov_dwarf1_find_source_position(tov *file, asymbol **symbols, asection *section,
                                      tov_vma offset, const char **file_name, const char **function,
                                      unsigned *line);
void _tov_dwarf1_free_debug_info(tov *file, void **slot);
bool _tov_stabs_find_source_position(tov *file, asymbol **symbols, asection *section,
                                     tov_vma offset, bool *found, const char **file_name,
                                     const char **function, unsigned *line, void **slot);
void _tov_stabs_free_info(tov *file, void **slot);

// ---------------------------------------------------------------------------------------
// DT_NEEDED lists, run paths, dynamic-library class, shared-object name (elf-needed.cpp)

struct elf_needed_entry {
  elf_needed_entry *next;
  tov *file;  // the file whose .dynamic named it, or the library
  const char *name;
};

void tov_elf_store_needed_name(tov *library, const char *name);
int tov_elf_dynamic_library_flags(tov *library);
void tov_elf_store_dynamic_library_flags(tov *library, unsigned library_class);
const char *tov_elf_shared_object_name(tov *library);
bool tov_elf_read_needed_names(tov *library, elf_needed_entry **list);
