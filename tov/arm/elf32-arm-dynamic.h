#pragma once
// The contents of the ARM PLT and GOT: the instruction templates of the PLT variants,
// the questions about a symbol's PLT entry that the relocation routine asks, the
// output's Thumb-only decision, and the writing of dynamic relocations.

#include <cstdint>

#include "tov/arm/elf32-arm-link.h"

// ---------------------------------------------------------------------------------------
// Templates (elf32-arm-plt-write.cpp). Each fills `words` and returns how many it wrote.
// A Thumb instruction pair is one word with its first halfword in bits 0-15, as the
// halfwords are stored one after the other.

// The ARM entry for d = GOT slot - (entry + 8): 3 words, or 4 in the long form.
unsigned elf32_arm_plt_arm_entry(uint32_t d, bool long_form, uint32_t words[4]);
// The ARM header for the data word .got.plt - (.plt + 16): 5 words.
unsigned elf32_arm_plt_arm_header(uint32_t got_plt_from_plt, uint32_t words[5]);
// The Thumb-2 entry of Thumb-only outputs for d2 = GOT slot - (entry + 12): 4 words.
unsigned elf32_arm_plt_thumb2_entry(uint32_t d2, uint32_t words[4]);
// The Thumb-2 header for the data word .got.plt - (.plt + 10), so that its lazy jump
// loads .got.plt + 8: 3 code words and the data word.
unsigned elf32_arm_plt_thumb2_header(uint32_t got_plt_from_plt, uint32_t words[4]);
// The NaCl header for its displacement: 16 words.
unsigned elf32_arm_plt_nacl_header(uint32_t displacement, uint32_t words[16]);
// The NaCl entry at entry_offset for d3 = GOT slot - (entry + 16): 4 words.
unsigned elf32_arm_plt_nacl_entry(uint32_t d3, uint64_t entry_offset, uint32_t words[4]);

// The address of the PLT entry of PLT relocation `index` for the generic "@plt" symbols
// of the NaCl, FDPIC and VxWorks vectors, by the geometry of the file's variant: NaCl
// .plt + 64 + 16 x index; VxWorks .plt + 16 (executables; 0 otherwise) + 24 x index;
// FDPIC .plt + 40 x index, or the 40-byte lazy entry whose descriptor in ".got.plt" the
// relocation names when the file has that section. All ones (no symbol) when the file
// does not tell.
tov_vma elf32_arm_plt_entry_address(unsigned long index, const asection *plt, const arelent *rel);

// The ARM-entry halfwords before an entry called from Thumb code: bx pc; b .-2.
inline constexpr uint16_t kArmPltThumbStub[2] = {0x4778, 0xe7fd};

// ---------------------------------------------------------------------------------------
// The output's instruction sets

// Whether the output runs Thumb code only (profile 'M', or no profile and a Thumb-only
// Tag_CPU_arch), as decided once for the link from the output's merged attributes; the
// first question decides when nothing decided before.
bool elf32_arm_output_thumb_only(tov_link_info *info);
// Decides the question from the output's attributes as they stand now (after every
// input has been merged, before sizing) and keeps the answer in the table's
// `thumb_only`; a plain-variant table of a Thumb-only output gets the Thumb-2 PLT
// geometry (16-byte header and entries).
void elf32_arm_settle_thumb_only(tov_link_info *info);

// ---------------------------------------------------------------------------------------
// A relocation's symbol and its PLT entry (elf32-arm-got.cpp)

struct elf32_arm_plt_use {
  bool has_entry = false;
  bool in_iplt = false;       // the entry lies in ".iplt" and is written by now
  tov_vma address = 0;        // of the entry (the ARM or Thumb-2 part, past a Thumb stub)
  uint64_t got_offset = 0;    // of the entry's slot in ".got.plt" or ".igot.plt"
  bool noncall_refs = false;  // the symbol's address is taken too
};

// Finds the PLT entry of a relocation's symbol: a global's (h) or, for a local symbol of
// `input`, its ".iplt" record at symbol_index. An entry of an indirect function resolved
// in the output is written on first use, its ".igot.plt" slot holding dynamic_value (the
// resolver). False only when that write fails.
bool elf32_arm_use_plt_entry(tov *input, tov *output, tov_link_info *info, elf_link_hash_entry *h,
                             uint64_t symbol_index, tov_vma dynamic_value, elf32_arm_plt_use *use);

// The address of the ".igot.plt" slot at got_offset, or 0 without the section.
tov_vma elf32_arm_igot_slot_address(tov_link_info *info, uint64_t got_offset);

// Stores the address at the next word of ".rofixup" (FDPIC); a word past the section is a
// soft assertion.
void elf32_arm_append_rofixup(tov *output, asection *rofixup, tov_vma address);

// The address of "_GLOBAL_OFFSET_TABLE_" in the output, or 0 while it is not defined.
tov_vma elf32_arm_got_symbol_address(tov_link_info *info);

// FDPIC: fills the 8-byte function descriptor at `offset` of ".got" once (bit 0 of
// *funcdesc_offset marks it filled). A position-independent output leaves it to the
// loader: an R_ARM_FUNCDESC_VALUE relocation naming dynamic symbol dynindx, the words
// relocated_value (the entry point relative to that symbol) and all ones. An executable
// gets the entry point `address` and the address of "_GLOBAL_OFFSET_TABLE_", with a
// ".rofixup" word for each. False when the relocation or the words have no room.
bool elf32_arm_store_function_descriptor(tov *output, tov_link_info *info, int32_t *funcdesc_offset,
                                         long dynindx, int32_t offset, tov_vma relocated_value,
                                         tov_vma address);

// Whether one more relocation of this type fits the section elf32_arm_add_dynreloc would
// append it to (the IPLT relocation section for R_ARM_IRELATIVE without dynamic
// sections); a relocation the sizing did not reserve is reported instead of appended.
bool elf32_arm_dynreloc_fits(tov_link_info *info, asection *reloc_section, unsigned type);

// The dynamic_reloc_sort_class hook (elf32-arm-dynsec.cpp): 1 RELATIVE, 2 COPY, 3 IRELATIVE or a relocation
// against an indirect function of ".dynsym", 4 JUMP_SLOT, 0 the others. A symbol index
// past ".dynsym" is reported and the type decides.
int elf32_arm_dynamic_reloc_kind(const tov_link_info *info, const asection *section,
                                 const Elf_Internal_Rela *rel);
