#pragma once
// Applying one ARM relocation of a final link to the contents of an input section: the
// data words, the PC-relative words and small fields, the ARM and Thumb branches and
// calls that reach their destination directly, MOVW/MOVT pairs, the group relocations
// and the branch-future fields. Branches that need a stub or interworking glue go
// through the one the link made; without it they are refused, never written.

#include <cstdint>
#include <span>

#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elflink.h"

// The symbol of a relocation as the relocate-section hook resolved it.
struct elf32_arm_reloc_symbol {
  tov_vma value = 0;  // S: the destination's output address, without addend
  asection *section = nullptr;
  const char *name = nullptr;
  unsigned char type = 0;  // the ELF symbol type
  arm_st_branch_type branch_type = TARGET_STATE_UNKNOWN;
  elf_link_hash_entry *entry = nullptr;  // null for a local symbol
};

// Applies one relocation to `contents`, which hold the input section from its first
// byte, with the settings of the link's ARM link table (NOT_SUPPORTED without one). A field that does not lie wholly inside both the contents and the section gives
// OUT_OF_RANGE before anything is read or written. Clears *unresolved when the
// relocation needs no resolved symbol; a HAZARD leaves its text in *error_message.
tov_reloc_status_type elf32_arm_final_link_relocate(const reloc_howto_type *howto, tov *input,
                                                    tov *output, asection *input_section,
                                                    std::span<tov_byte> contents,
                                                    const Elf_Internal_Rela *rel,
                                                    const elf32_arm_reloc_symbol &symbol,
                                                    tov_link_info *info, bool *unresolved,
                                                    char **error_message);

// Splits `value` into ARM modified immediates (8 bits rotated right by an even amount)
// for groups 0..n and returns the encoding of group n (0 when n is -1); *residual gets
// the bits no group took.
uint32_t elf32_arm_group_relocation_value(tov_vma value, int n, tov_vma *residual);

// Architecture questions answered from the output's EABI attributes.
bool elf32_arm_arch_is_thumb_only(tov *output);
bool elf32_arm_arch_has_thumb2(tov *output);
bool elf32_arm_arch_is_v6t2_or_v7_plus(tov *output);
bool elf32_arm_arch_has_arm_nop(tov *output);
