#pragma once
// The Cortex-A8 erratum workaround (elf32-arm-cortex-a8.cpp). A 32-bit Thumb-2 branch
// whose first halfword is the last halfword of a 4 KiB page, that follows a 32-bit
// instruction other than a branch and whose target lies in the branch's own page can
// go astray on the Cortex-A8. The stub sizing finds such branches in every pass and
// gives each a small veneer among the stubs; when the section is written the branch is
// pointed at its veneer, which lies in another page and branches on to the target.

#include <cstdint>
#include <vector>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-internal.h"

// A branch relocation at an address ending in 0xffe, noted while the sizing walks the
// relocations of a file; the scan finds a branch's destination through it.
struct elf32_arm_a8_reloc {
  uint64_t from;  // the branch's output address
  uint64_t destination;
  elf32_arm_link_entry *symbol;  // null for a local symbol
  const char *symbol_name;
  uint32_t reloc_type;
  arm_st_branch_type branch_type;
  // A long-branch or interworking stub serves the branch already, or the branch is no
  // branch once relocated (a call of an undefined symbol without a PLT entry).
  bool has_other_stub;
};

// One branch that gets a Cortex-A8 veneer.
struct elf32_arm_a8_fix {
  tov *input_file;
  asection *section;
  uint64_t offset;         // of the branch in `section`
  uint64_t target_offset;  // the target's address minus the section's output address
  uint64_t branch_insn;    // the branch, first halfword in bits 16-31
  char stub_name[18];      // "%x:%x": the section's id and `offset`
  elf32_arm_stub_type stub_type;
  arm_st_branch_type branch_type;  // ARM for the BLX veneer, else Thumb
};

// The workaround's state through one stub sizing: the fixes of the pass under way (the
// slots of the pass before are compared with them, position by position) and the
// relocations noted in the file being walked. The fix array goes to the link table at
// the end; a sizing that fails frees it.
struct elf32_arm_a8_sizing {
  elf32_arm_a8_fix *fixes = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
  uint32_t previous_count = 0;
  std::vector<elf32_arm_a8_reloc> relocs;

  elf32_arm_a8_sizing() = default;
  elf32_arm_a8_sizing(const elf32_arm_a8_sizing &) = delete;
  elf32_arm_a8_sizing &operator=(const elf32_arm_a8_sizing &) = delete;
  ~elf32_arm_a8_sizing();
};

// Linker API, after the build attributes are merged: an unset fix (-1) is turned on for
// an ARMv7-A output (Tag_CPU_arch 10 with profile 'A' or none) and off for any other.
void tov_elf32_arm_default_cortex_a8_fix(tov *output, tov_link_info *info);

// -1, 0 or 1 by unsigned order.
int elf32_arm_compare_vma(const uint64_t *a, const uint64_t *b);

// The Thumb-2 B.W (encoding T4) of a branch offset (from the branch's address + 4).
uint32_t elf32_arm_encode_thumb2_b(uint32_t offset);

// The branch that replaces a patched one: B.W for veneer types 18 and 19, BL for 20 and
// BLX for 21, to `offset` (stub address minus branch address minus 4); 0 for any other
// type.
uint32_t elf32_arm_cortex_a8_redirect_insn(elf32_arm_stub_type type, uint32_t offset);

// The sizing's steps: room for the first fixes; the start of a pass; one branch
// relocation of the walk (only Thumb branches at addresses ending in 0xffe are kept); the
// scan of one file once its relocations are walked (*changed set when a fix moved); the
// end of a pass (*changed set when the number of fixes changed); the veneers' sizes
// added to their groups' stub sections once the stubs are measured; and, after the last
// pass, one stub entry per fix, the fixes then kept by the table.
bool elf32_arm_cortex_a8_begin_sizing(elf32_arm_a8_sizing *a8);
void elf32_arm_cortex_a8_begin_pass(elf32_arm_a8_sizing *a8);
void elf32_arm_cortex_a8_note_branch(elf32_arm_a8_sizing *a8, const asection *section,
                                     const Elf_Internal_Rela *rel, tov_vma destination,
                                     elf32_arm_link_entry *symbol, const char *symbol_name,
                                     arm_st_branch_type branch_type, bool has_other_stub);
bool elf32_arm_cortex_a8_scan_file(elf32_arm_a8_sizing *a8, tov *input, tov_link_info *info,
                                   bool *changed);
void elf32_arm_cortex_a8_end_pass(const elf32_arm_a8_sizing *a8, bool *changed);
bool elf32_arm_cortex_a8_size_stub_sections(const elf32_arm_a8_sizing *a8,
                                            elf32_arm_link_table *table);
bool elf32_arm_cortex_a8_make_stub_entries(elf32_arm_a8_sizing *a8, elf32_arm_link_table *table);

// What the redirection of one section's branches works on.
struct elf32_arm_a8_patch {
  tov_link_info *info;  // whose error callback marks the link failed
  asection *section;    // the input section being written
  tov_byte *contents;
};

// Points one fixed branch of the section being written at its veneer. False, after the
// message (a link error), when the veneer lies in the branch's own page or out of the branch's reach.
bool elf32_arm_patch_cortex_a8_branch(elf32_arm_stub_entry *stub, elf32_arm_a8_patch *patch);

// The section writer's step: every fixed branch of `section` redirected in `contents`. A
// veneer that cannot be reached is a link error (the link is marked failed); false then.
bool elf32_arm_write_cortex_a8_branches(tov_link_info *info, asection *section, tov_byte *contents);
