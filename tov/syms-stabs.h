#pragma once
// Address-to-line lookup through stabs: the per-file record that the ELF file data keeps
// (its `stabs_info` slot) and the index of the functions and files the stabs describe.

#include "tov/types.h"

// Stab types the lookup reads; every other type is skipped.
inline constexpr unsigned N_UNDF = 0x00;  // unit header: value is the unit's string bytes
inline constexpr unsigned N_FUN = 0x24;
inline constexpr unsigned N_SLINE = 0x44;
inline constexpr unsigned N_DSLINE = 0x46;
inline constexpr unsigned N_BSLINE = 0x48;
inline constexpr unsigned N_SO = 0x64;   // main source file; an empty name ends a file
inline constexpr unsigned N_SOL = 0x84;  // included file
inline constexpr unsigned STAB_ENTRY_SIZE = 12;

struct tov_stabs_index_entry {
  tov_vma address;
  const tov_byte *stab;      // the function's or file's stab
  const char *strings_base;  // start of the unit's strings
  const char *directory_name;
  const char *file_name;
  char *function_name;  // cut at its first ':' when it is answered
  int order;            // position before sorting
};

struct tov_stabs_info {
  asection *stab_section;  // NULL when the file has no usable stabs
  asection *string_section;
  tov_byte *stabs;               // malloc'd
  char *strings;                 // malloc'd, last byte NUL
  tov_stabs_index_entry *index;  // malloc'd, sorted, the end entry included
  int index_count;
  tov_stabs_index_entry *cached_entry;  // of the last line found
  tov_vma cached_address;
  const tov_byte *cached_stab;
  const char *cached_file_name;
  char *joined_file_name;  // the last directory-plus-file name built, from the pool

  // Bytes of `stabs` (a multiple of 12) and `strings`.
  tov_size_type stab_size;
  tov_size_type string_size;
};

// Answers one offset of a section: false only for failures the caller reports; true with
// *found false when the stabs say nothing. *slot holds the file's tov_stabs_info.
bool _tov_stabs_find_source_position(tov *file, asymbol **symbols, asection *section,
                                     tov_vma offset, bool *found, const char **file_name,
                                     const char **function, unsigned *line, void **slot);
int _tov_stabs_index_compare(const void *a, const void *b);
void _tov_stabs_free_info(tov *file, void **slot);
