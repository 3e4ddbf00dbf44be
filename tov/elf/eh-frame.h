#pragma once
// The tables of parsed .eh_frame input sections: one record per CIE or FDE, made by the
// link code that parses and edits the sections, read by the output-offset mapper.

#include <cstdint>

#include "tov/elf/elf-tov.h"

struct elf_link_hash_entry;
struct eh_cie_info;

// One CIE or FDE of a parsed section.
struct eh_entry {
  union {
    struct {
      eh_entry *fde_cie;          // the CIE; null marks an FDE to drop
      eh_entry *next_in_section;  // next FDE describing the same code section
    } fde;
    struct {
      // The eh_cie_info while unmerged, then the CIE it was merged into, or the
      // .eh_frame input section holding it once kept.
      union {
        eh_cie_info *info;
        eh_entry *merged_into;
        asection *section;
      } cie_ref;
      uint32_t personality_at : 8;     // personality pointer, from the byte after the CIE id
      uint32_t aug_string_length : 3;  // including its NUL
      uint32_t aug_data_length : 5;    // from after the string to the instructions
      uint32_t gc_visited : 1;
      uint32_t lsda_to_pcrel : 1;
      uint32_t personality_to_pcrel : 1;
      uint32_t personality_is_pcrel : 1;
      uint32_t personality_aligned8 : 1;
      uint32_t insert_fde_encoding : 1;  // an 'R' letter and its byte are to be added
      uint32_t is_merged : 1;
    } cie;
  } u;
  uint32_t first_reloc;  // index of the first relocation at or after the entry
  uint32_t byte_size;    // 4 + length, less trailing padding
  uint32_t input_offset;
  uint32_t new_position;
  uint32_t fde_pointer_encoding : 8;
  uint32_t lsda_pointer_encoding : 8;
  uint32_t lsda_at : 8;  // LSDA pointer, from the byte after the CIE pointer
  uint32_t is_cie : 1;
  uint32_t is_removed : 1;
  uint32_t insert_aug_size : 1;  // a 'z' letter and augmentation-size bytes are to be added
  uint32_t to_pcrel : 1;         // the FDE's first pointer is to become pc-relative
  // Null, or [0] = the number n of DW_CFA_set_loc instructions and [1..n] the offsets of
  // their operands from the byte after the CIE pointer (file pool).
  uint32_t *set_loc_offsets;
};

// What CIE merging compares, one per CIE.
struct eh_cie_info {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t personality_is_local;
  char augmentation[20];
  uint64_t code_alignment;
  int64_t data_alignment;
  uint64_t return_column;
  uint64_t aug_size;
  // While parsing the relocation index of the personality pointer; later the resolved
  // entry or, for a local personality, {file id, symbol index}.
  union {
    uint64_t reloc_index;
    elf_link_hash_entry *entry;
    struct {
      uint32_t file_id;
      uint32_t symbol_index;
    } local;
    unsigned char bytes[8];
  } personality;
  eh_entry *entry;
  uint8_t personality_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint8_t lsda_may_be_pcrel;
  // Whole length of the initial instructions (not cut to a byte, so that two CIEs whose
  // instructions differ past the copied prefix never compare equal).
  uint32_t instructions_length;
  unsigned char instructions[50];
};

// One parsed .eh_frame input section (file pool; elf_section_info.private_info).
struct eh_section_info {
  uint32_t count;
  eh_cie_info *cies;  // kept for merging in final links (heap); null in relocatable links
  eh_entry *entries;  // count records in section order, in the same pool block
};

inline constexpr unsigned EH_SPECIAL_INFO_EH_FRAME = 3;
inline constexpr unsigned EH_SPECIAL_INFO_EH_FRAME_ENTRY = 6;

inline eh_section_info *eh_section_info_of(const asection *section) {
  if (section->special_info_kind != EH_SPECIAL_INFO_EH_FRAME) return nullptr;
  return static_cast<eh_section_info *>(elf_section_info_of(section)->private_info);
}

// Offset mapping results besides a new offset.
inline constexpr tov_vma EH_OFFSET_DELETED = ~tov_vma{0};
inline constexpr tov_vma EH_OFFSET_PCREL = ~tov_vma{0} - 1;  // needs no run-time relocation
