#pragma once
// The relocations of a final ARM link that go through the GOT or the thread pointer:
// GOT entries (GOT32, GOT_PREL), GOT-relative values (GOTOFF32, GOTPC), and the TLS
// models as a static executable resolves them (general and local dynamic with constant
// module words, initial exec, local exec, and the descriptor sequences rewritten in
// place). Relocations that would need a dynamic relocation are refused (NOT_SUPPORTED).

#include <cstdint>
#include <span>

#include "tov/arm/elf32-arm-relocate.h"

// One GOT or TLS relocation being applied, as the relocation routine prepared it.
struct elf32_arm_got_reloc {
  const reloc_howto_type *howto;  // of `type`
  unsigned type;                  // after the TARGET and descriptor mappings
  bool relaxed;                   // `type` came from a relaxed descriptor relocation
  tov *input;
  tov *output;
  asection *section;
  std::span<tov_byte> contents;  // the input section, as far as both it and the section reach
  const Elf_Internal_Rela *rel;
  const elf32_arm_reloc_symbol *symbol;
  tov_link_info *info;
  elf32_arm_link_table *table;
  tov_vma place;  // P
  bool plt;       // the symbol has a PLT entry
  bool *unresolved;
  const struct elf32_arm_plt_use *plt_use;  // that entry
  char **error_message = nullptr;           // the text of a HAZARD
};

// Whether elf32_arm_relocate_got_tls applies this type.
bool elf32_arm_is_got_tls_type(unsigned type);

// Applies GOTOFF32, GOTPC, GOT32, GOT_PREL, TLS_GD32, TLS_LDM32, TLS_LDO32, TLS_IE32,
// TLS_LE32, the descriptor types that were not relaxed, and the FDPIC types: the
// function-descriptor relocations GOTFUNCDESC, GOTOFFFUNCDESC and FUNCDESC and the TLS
// forms GD32_FDPIC, LDM32_FDPIC and IE32_FDPIC, which store GOT-pointer offsets. On first use a GOT entry is
// filled in the GOT's contents (bounds-checked; OUT_OF_RANGE when the entry lies past
// them) and its offset gets bit 0.
tov_reloc_status_type elf32_arm_relocate_got_tls(const elf32_arm_got_reloc &r);

// Whether a descriptor relocation (TLS_GOTDESC, TLS_CALL, TLS_DESCSEQ, THM_TLS_CALL,
// THM_TLS_DESCSEQ) of this link is relaxed: always outside shared objects, unless the
// symbol is undefined weak.
bool elf32_arm_tls_descriptor_relaxed(unsigned type, tov_link_info *info,
                                      const elf32_arm_reloc_symbol &symbol);

// Rewrites the code of a relaxed descriptor sequence to initial exec (`initial_exec`,
// global symbols) or local exec. The call and the sequence instructions are rewritten
// completely (*done is set); a TLS_GOTDESC word only has its PC bias removed (or is
// cleared for local exec) and is then relocated as TLS_IE32 or TLS_LE32 (*done stays
// clear). The instruction must lie inside `contents` (OUT_OF_RANGE, nothing written);
// an instruction of an unexpected kind is reported and refused (NOT_SUPPORTED).
// elf32_arm_final_link_relocate does this itself for every relaxed descriptor type, so
// the relocate-section hook hands these relocations over unchanged.
tov_reloc_status_type elf32_arm_relax_tls_descriptor(tov *input, tov *output, asection *section,
                                                     std::span<tov_byte> contents,
                                                     const Elf_Internal_Rela *rel, unsigned type,
                                                     bool initial_exec, bool *done);
