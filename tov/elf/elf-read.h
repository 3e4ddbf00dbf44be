#pragma once
// Small reading helpers shared by the ELF readers (internal to tov/elf).

#include "tov/elf/elf-tov.h"

// Reads exactly `count` bytes at the current position. A short read that the I/O layer
// did not explain leaves "file truncated".
bool _tov_elf_read_exact(tov *file, void *buffer, tov_size_type count);

// Reads `count` bytes at `offset` into a malloc'd buffer that grows with the data
// actually read, so that a count from a header never sizes an allocation beyond what the
// file holds. NULL on a short read or failed seek (error set).
tov_byte *_tov_elf_read_table(tov *file, uint64_t offset, uint64_t count);

// The plain ELF32 section-header conversion, without the file-size check.
void _tov_elf32_convert_shdr(tov *file, const void *external, Elf_Internal_Shdr *header);

// Reports a corrupt-input warning once per file and recognition attempt.
void _tov_elf_warn_corrupt_once(tov *file, const char *format);


// The section-header count at which the load recursion is cut: legitimate files need a
// handful of levels (a relocation table, its symbol table, its string table).
inline constexpr unsigned ELF_LOAD_DEPTH_LIMIT = 32;

// Whether the sections of a file's headers are made in one step (their table entry, ELF
// data and section symbol from the section reserve) where the general path through
// tov_add_section and the new-section hook would make exactly the same records. On by
// default; tests turn it off to compare the two paths.
extern thread_local bool _tov_elf_direct_header_sections;

// When set, recognition compares every header-table entry of a section with the section's
// copy before the entry shares it, not only the entries written after the section was
// made (both ways give the same tables; tests compare them).
extern thread_local bool _tov_elf_settle_compares_every_header;

// While it lives, the sections `file` makes (up to `count`, at most kMaxReservedSections)
// take their table entries, ELF data and section symbols from blocks made once, instead
// of one allocation of each per section. Sections beyond
// `count`, or of another file, are made as usual.
class elf_section_reserve {
 public:
  elf_section_reserve(tov *file, uint32_t count);
  elf_section_reserve(const elf_section_reserve &) = delete;
  elf_section_reserve &operator=(const elf_section_reserve &) = delete;
  ~elf_section_reserve();

 private:
  struct state {
    tov *file;
    char *data;
    elf_symbol *symbols;
    uint32_t data_left, symbols_left;
    bool direct;     // the sections may be made in one step (see add_header_section)
    bool uses_rela;  // the back end's default relocation kind
    // Bit t set: a header of type t (below 32) is always made into a plain section,
    // without marks (see _tov_elf_load_section_header). 0 unless `direct`.
    uint32_t plain_types;
    // Bit t set: a relocation table of type t may be attached in one step (see
    // direct_reloc_table). 0 unless `direct`.
    uint32_t reloc_types;
    // Bit t set: a symbol or string table of type t may be loaded in one step (see
    // direct_table). 0 unless `direct`.
    uint32_t table_types;
    // The section-name table once loaded (see header_name); null before.
    const char *names;
    uint64_t names_size;
  };
  state saved_;
  friend struct elf_section_reserve_access;
};
