#pragma once
// Link-time stabs: the strings of every input ".stabstr" merged into one linker-made
// ".stabstr", the header entry of each input but the first dropped, repeated header-file
// blocks (N_BINCL ... N_EINCL with identical contents) reduced to one N_EXCL entry, and
// entries of discarded functions and variables removed. Each input ".stab" keeps a
// record that maps its old entry offsets to the new ones.

#include "tov/elf/elf-secserv.h"

inline constexpr unsigned STAB_ENTRY_SIZE = 12;
inline constexpr uint8_t N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82,
                         N_EINCL = 0xa2, N_EXCL = 0xc2;

struct stab_header_totals {
  stab_header_totals *next;
  uint64_t char_sum;
  uint64_t char_count;
  char *chars;  // heap
};

// An entry of the header-file names table.
struct stab_include_entry {
  tov_hash_entry root;
  stab_header_totals *totals;
};

struct stab_link_state {
  tov_strtab *strings;
  tov_hash_table includes;
  asection *stabstr_section;  // the linker-made ".stabstr"; null until the first input
};

struct stab_exclusion {
  stab_exclusion *next;
  uint64_t entry_offset;  // of the N_BINCL entry
  uint64_t value;         // the character sum, written as the entry's value
  uint8_t type;           // N_BINCL, or N_EXCL when the header was seen before
};

struct stab_section_record {
  stab_exclusion *exclusions;
  uint64_t *cumulative_skips;  // null, or per entry the bytes of deleted entries before it
  uint64_t *string_indices;    // per entry: merged offset; 0 unset; all ones deleted
};

// The test of whether the relocation at `offset` of the section the cursor walks refers
// to a discarded section.
typedef bool (*stab_deleted_test)(uint64_t offset, elf_reloc_cursor *cursor);

bool _tov_register_stab_input(tov *file, stab_link_state *state, asection *stab, asection *stabstr,
                              void **record_slot, uint64_t *string_offset);
bool _tov_discard_stab_entries(tov *file, asection *stab, void *record, stab_deleted_test deleted,
                               elf_reloc_cursor *cursor);
bool _tov_emit_stab_section(tov *output, stab_link_state *state, asection *stab, void **record_slot,
                            tov_byte *contents);
bool _tov_emit_stab_strings(tov *output, stab_link_state *state);
// Frees the merged strings and the header-file table (also done by writing the strings).
void _tov_free_stab_state(stab_link_state *state);
