#pragma once
// The ".sframe" sections of an ELF link: each input ".sframe" is decoded once its code has
// been placed, the FDEs of discarded code are flagged, and while the inputs are linked
// their surviving FDEs and FREs go into one encoder held by the link table, which the end
// of the link writes as the output ".sframe".

#include <cstdint>

#include "tov/elf/elflink.h"
#include "tov/sframe/sframe.h"

// special_info_kind of a decoded input ".sframe".
inline constexpr unsigned ELF_SPECIAL_INFO_SFRAME = 7;

// What is known of one FDE of an input section.
struct sframe_func_record {
  uint32_t deleted;       // the function's code was discarded
  uint32_t reloc_offset;  // of the relocation that sets the FDE's start address; 0 none
  uint32_t reloc_index;   // that relocation's index among the section's relocations
};

// The record of a decoded input ".sframe" (elf_section_info.private_info), in the input
// file's pool.
struct sframe_section_info {
  sframe_decoder *decoder;  // null once the section has been merged
  uint32_t fde_count;
  sframe_func_record *func_records;
  uint32_t decoder_slot;  // of the decoder in the link's list of unmerged decoders
};

inline sframe_section_info *sframe_section_info_of(const asection *section) {
  if (section->special_info_kind != ELF_SPECIAL_INFO_SFRAME || !section->backend_data)
    return nullptr;
  return static_cast<sframe_section_info *>(elf_section_info_of(section)->private_info);
}

// Whether the relocation at `offset` (the cursor stands on it) refers to discarded code.
typedef bool (*elf_sframe_deleted_test)(uint64_t offset, elf_reloc_cursor *cursor);

// Whether an output ".sframe" is worth making: one of the inputs of the output's
// ".sframe" holds more than a bare header.
bool _tov_elf_has_sframe_output(tov_link_info *info);

// Decodes one input ".sframe" and ties its FDEs to their relocations; true when the
// record was installed. A section that cannot be used loses its SFrame data with a
// message; one that is empty, discarded or already decoded is declined silently.
bool _tov_elf_read_sframe_section(tov *file, tov_link_info *info, asection *section,
                                  elf_reloc_cursor *cursor);
bool elf_sframe_read_func_relocs(tov *file, asection *section, sframe_section_info *record,
                                 elf_reloc_cursor *cursor);
// Flags the FDEs whose start relocation refers to discarded code; true when any was.
bool _tov_elf_prune_sframe_section(asection *section, elf_sframe_deleted_test deleted,
                                   elf_reloc_cursor *cursor);
// Records the output ".sframe" in the output's ELF data; false when there is none.
bool _tov_elf_remember_sframe_output(tov *output, tov_link_info *info);

// The ".sframe" step of the discard pass: reads and prunes every ELF input section of the
// output ".sframe" and records the output section. Nothing is done (0) when the output
// has no ".sframe"; -1 when a relocation cursor cannot be set up; 1 when a section
// changed size, else 0.
int _tov_elf_discard_sframe_info(tov *output, tov_link_info *info, elf_sframe_deleted_test deleted);

// Merges one decoded input section, with its relocated contents, into the link's
// encoder; false when the section cannot be merged (no decoder, ABI code 0, an ABI or
// version that differs from the first input's). An FDE or FRE the encoder refuses is
// recorded in the link table, and the output ".sframe" is then not written.
bool _tov_elf_add_sframe_section(tov *output, tov_link_info *info, asection *section,
                                 const tov_byte *contents);
// Writes the encoder into the output ".sframe" and releases it; true without an output
// ".sframe". After a refused FDE or FRE nothing is written and the result is false.
bool _tov_elf_emit_sframe_section(tov *output, tov_link_info *info);

// Releases the encoder and the decoders of input sections never merged (the link table
// is being freed).
void _tov_elf_free_sframe_state(elf_link_table *table);
