#pragma once
// The editing of ".ARM.exidx" unwind index tables: every code section of the output is
// covered by an index entry, a run of entries that mean the same is kept as its first,
// and the edits decided before the layout is final are carried out when the tables and
// their relocations are written.

#include <cstdint>

#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-tov.h"

// The second word of an index entry for code that cannot be unwound.
inline constexpr uint32_t EXIDX_CANTUNWIND = 1;

enum arm_unwind_edit_type : uint32_t {
  ARM_EXIDX_DELETE = 0,            // the input entry at `index` is left out
  ARM_EXIDX_INSERT_CANTUNWIND = 1  // an EXIDX_CANTUNWIND entry for the end of linked_section
};

// One edit of an index section; a section's edits are in the order of their entries.
struct arm_unwind_table_edit {
  arm_unwind_edit_type type;
  asection *linked_section;  // inserts: the code section whose end the entry covers
  uint32_t index;            // the input entry; 0xffffffff for inserts after the last
  arm_unwind_table_edit *next;
};

inline constexpr uint32_t ARM_EXIDX_AT_END = 0xffffffffu;

// Makes the index tables of the link cover all code. `text_sections` are the code input
// sections of the output in order of increasing address. Entries are merged (identical
// adjacent inline words; adjacent EXIDX_CANTUNWIND entries always) unless
// merge_exidx_entries is false, and never in a relocatable link. Index sections change
// size: the output must be laid out again. Always true.
bool tov_elf32_arm_fill_exidx_gaps(asection **text_sections, unsigned count, tov_link_info *info,
                                   bool merge_exidx_entries);

// Appends an EXIDX_CANTUNWIND entry for the end of text_section to exidx_section, which
// grows by one entry (and its output section with it) and needs one more relocation in
// a relocatable output.
void elf32_arm_add_exidx_cantunwind_at_end(asection *text_section, asection *exidx_section);

// Writes an index input section with its edits carried out into the output; `contents`
// are its relocated input entries. When the link keeps relocations in its output, the
// ones just copied from this input follow their entries (those of deleted entries are
// dropped) and an entry inserted at the end gets its R_ARM_PREL31 against the section
// symbol of its code's output section. False only when memory runs out or the store
// fails.
bool elf32_arm_write_exidx_section(tov *output, tov_link_info *info, asection *section,
                                   const tov_byte *contents);

// The update_relocs hook: the relocation section of an edited ".ARM.exidx" holds no
// more than the relocations its inputs left once written.
void elf32_arm_update_exidx_relocs(asection *section, tov_elf_section_reloc_data *data);
