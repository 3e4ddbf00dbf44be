#pragma once
// The string-table builder of every string table the library writes into an ELF file
// (".shstrtab", ".strtab", ".dynstr"): strings get a stable index when added, identical
// strings share it, each use holds a reference, and finishing shares the bytes of
// strings that are the tail of a longer one before giving every index its byte offset.

#include <cstdint>

#include "tov/hash.h"
#include "tov/types.h"

struct elf_strtab_entry {
  tov_hash_entry head;
  // Bytes with the NUL; 0 while not registered. After finishing: 0 for a string that is
  // not written, minus the length for a string kept as the tail of another.
  int32_t length;
  uint32_t references;
  union {
    uint64_t index;               // before finishing; all ones while there is none
    elf_strtab_entry *container;  // while finishing, for a tail
    uint64_t offset;              // after finishing
  } place;
};

struct elf_strtab_builder {
  tov_hash_table table;
  uint64_t count;          // indices handed out, index 0 (the empty string) included
  uint64_t capacity;       // slots of entries
  uint64_t finished_size;  // 0 until finished
  elf_strtab_entry **entries;
};

inline constexpr uint64_t ELF_STRTAB_FAILED = ~uint64_t{0};

elf_strtab_builder *_tov_elf_strtab_init();
void _tov_elf_strtab_free(elf_strtab_builder *builder);
uint64_t _tov_elf_strtab_add_string(elf_strtab_builder *builder, const char *string, bool copy);
void _tov_elf_strtab_add_ref(elf_strtab_builder *builder, uint64_t index);
void _tov_elf_strtab_drop_ref(elf_strtab_builder *builder, uint64_t index);
uint32_t _tov_elf_strtab_ref_count(elf_strtab_builder *builder, uint64_t index);
void _tov_elf_strtab_clear_refs(elf_strtab_builder *builder);
// The snapshot: the count followed by one 32-bit reference count per index (slot 0
// unused); a tov_malloc block the caller frees.
void *_tov_elf_strtab_save_refs(elf_strtab_builder *builder);
void _tov_elf_strtab_restore_refs(elf_strtab_builder *builder, const void *snapshot);
uint64_t _tov_elf_strtab_total_size(elf_strtab_builder *builder);
uint64_t _tov_elf_strtab_entry_count(elf_strtab_builder *builder);
void _tov_elf_strtab_finish(elf_strtab_builder *builder);
uint64_t _tov_elf_strtab_final_offset(elf_strtab_builder *builder, uint64_t index);
const char *_tov_elf_strtab_string_at(elf_strtab_builder *builder, uint64_t index,
                                      uint64_t *offset);
bool _tov_elf_strtab_write(tov *file, elf_strtab_builder *builder);
