#pragma once
// Branch stubs of ARM links (elf32-arm-stubs.cpp): the stub types' templates, the stub
// groups, the choice of a stub for one branch, the sizing loop the linker drives, the
// writing of the stubs and the lookup of a branch's stub while sections are relocated.
//
// The secure-gateway veneers are found by elf32-arm-cmse.cpp and the Cortex-A8 erratum
// veneers by elf32-arm-cortex-a8.cpp, both during the sizing; they are sized and written
// here with the other stubs, the Thumb Cortex-A8 veneers after all others.

#include <cstdint>

#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-internal.h"

struct elf32_arm_stub_template {
  const elf32_arm_stub_insn *insns;
  int32_t count;
};

// One row per stub type, in the order of elf32_arm_stub_type.
extern const elf32_arm_stub_template elf32_arm_stub_templates[24];

// The bytes of a stub type's template.
int32_t elf32_arm_stub_size(elf32_arm_stub_type type);

// Whether a stub of this type is entered in Thumb state.
bool elf32_arm_stub_is_thumb_entry(elf32_arm_stub_type type);

// The stub a branch needs, or ARM_STUB_NONE; a stub leaves the state it must reach in
// *branch_type.
elf32_arm_stub_type elf32_arm_choose_stub_type(
    tov_link_info *info, asection *input, const Elf_Internal_Rela *rel, unsigned char symbol_type,
    arm_st_branch_type *branch_type, elf32_arm_link_entry *symbol, tov_vma destination,
    asection *destination_section, tov *input_file, const char *name);

// The stub's name in the stub table (malloc'ed), or null.
char *elf32_arm_make_stub_key(const asection *group_section, const asection *destination_section,
                              const elf32_arm_link_entry *symbol, const Elf_Internal_Rela *rel,
                              elf32_arm_stub_type type);

// The stub section that holds a stub of this type for branches of `input`, made through
// the linker's callback on first need; the secure-gateway veneers (which need no `input`)
// have theirs in the output section ".gnu.sgstubs". `link_section_out`, when given,
// receives the group's link section.
asection *elf32_arm_stub_section_for_group(asection **link_section_out, asection *input,
                                           elf32_arm_link_table *table, elf32_arm_stub_type type);

// Ends the process after the one error that ends it: a secure-gateway veneer too far from
// its function. `exit` unless a program that must go on past it (a fuzzing driver)
// installs its own; when that returns, the branch gets no stub and the link fails.
extern void (*elf32_arm_end_process)(int status);

// The stub a branch of `input` to this destination goes through, or null.
elf32_arm_stub_entry *elf32_arm_lookup_branch_stub(
    const asection *input, const asection *destination_section, elf32_arm_link_entry *symbol,
    const Elf_Internal_Rela *rel, elf32_arm_link_table *table, elf32_arm_stub_type type);

// The output address of a placed stub.
tov_vma elf32_arm_stub_address(const elf32_arm_stub_entry *stub);

// The linker's calls, in this order: the groups (1 done, 0 not an ARM link, -1 out of
// memory), every input section in output order, the sizing (which adds the stub sections
// through the callback and lays the output out again), then, after the final layout, the
// stubs' contents. A sizing that does not settle within 100 passes fails, as does the
// writing of a stub whose own relocation is out of range.
int tov_elf32_arm_prepare_stub_groups(tov *output, tov_link_info *info);
void tov_elf32_arm_list_input_section(tov_link_info *info, asection *input);
bool tov_elf32_arm_size_branch_stubs(tov *output, tov *stub_file, tov_link_info *info,
                                     int64_t group_size,
                                     elf32_arm_add_stub_section_fn add_stub_section,
                                     elf32_arm_layout_again_fn layout_sections_again);
// Before the section garbage collection: the output sections that hold only stubs stay.
void tov_elf32_arm_keep_dedicated_stub_sections(tov_link_info *info);
bool tov_elf32_arm_write_all_stubs(tov_link_info *info);
