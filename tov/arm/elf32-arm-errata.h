#pragma once
// The VFP11 and STM32L4XX erratum workarounds: each hazardous instruction of the inputs
// is replaced by a branch to a veneer in a section of the glue owner that runs the
// instruction (or its safe equivalent) and branches back.

#include <cstdio>

#include "tov/arm/elf32-arm-link.h"

// One erratum record of a section: a patched branch in a scanned section or a veneer in
// the veneer section, linked to its partner. Newest first in the section's list.
struct elf32_vfp11_erratum_list {
  elf32_vfp11_erratum_list *next;
  tov_vma vma;  // all ones until located
  elf32_vfp11_erratum_list *partner;
  uint32_t insn_or_id;  // branch: the VFP instruction; veneer: its number
  uint32_t type;        // 0 branch to ARM veneer, 1 to Thumb veneer, 2 ARM veneer, 3 Thumb veneer
};

struct elf32_stm32l4xx_erratum_list {
  elf32_stm32l4xx_erratum_list *next;
  tov_vma vma;  // all ones until located
  elf32_stm32l4xx_erratum_list *partner;
  uint32_t insn_or_id;  // branch: the load, first halfword in bits 16-31; veneer: its number
  uint32_t type;        // 0 branch, 1 veneer
};

enum tov_arm_vfp11_pipe : int {
  VFP11_PIPE_FMAC = 0,
  VFP11_PIPE_LS = 1,
  VFP11_PIPE_DS = 2,
  VFP11_PIPE_NONE = 3,
};

// STM32L4XX fix modes.
enum : int32_t { STM32L4XX_FIX_NONE = 0, STM32L4XX_FIX_DEFAULT = 1, STM32L4XX_FIX_ALL = 2 };

inline constexpr const char kVfp11VeneerSection[] = ".vfp11_veneer";
inline constexpr const char kStm32l4xxVeneerSection[] = ".text.stm32l4xx_veneer";

// The pipeline an instruction uses, the registers it writes (ORed into *write_mask) and
// the registers it reads (up to 3 into registers).
tov_arm_vfp11_pipe tov_arm_vfp11_insn_decode(uint32_t insn, uint32_t *write_mask, int *registers,
                                             int *register_count);

// Settles the fix modes against the output's architecture (after attribute merging).
void tov_elf32_arm_check_vfp11_fix_option(tov *output, tov_link_info *info);
void tov_elf32_arm_check_stm32l4xx_fix_option(tov *output, tov_link_info *info);
// The scans of one input (after section placement): records and veneer sizes.
bool tov_elf32_arm_find_vfp11_hazards(tov *input, tov_link_info *info);
bool tov_elf32_arm_find_stm32l4xx_hazards(tov *input, tov_link_info *info);
// After the final layout: the addresses of both ends of every record of one input.
void tov_elf32_arm_vfp11_fix_veneer_locations(tov *input, tov_link_info *info);
void tov_elf32_arm_stm32l4xx_fix_veneer_locations(tov *input, tov_link_info *info);

// The veneer section of the glue owner, made (empty, code) on first use; null without a
// glue owner or when it cannot be made.
asection *elf32_arm_errata_veneer_section(elf32_arm_link_table *table, const char *name);
// Defines a local linker symbol in `section` at `value` (a function when `function`);
// false when the name is taken or cannot be entered.
bool elf32_arm_errata_add_symbol(tov_link_info *info, asection *section, const char *name,
                                 tov_vma value, bool function);
// The output address of a linker symbol, or false when it is not defined in a section.
bool elf32_arm_errata_symbol_address(tov_link_info *info, const char *name, tov_vma *address);
// The output address of an input section.
tov_vma elf32_arm_errata_section_address(const asection *section);
// Whether a section is code the scans examine: program bits, executable, placed, not the
// veneer section `veneer_name`, with a non-empty map (sorted here).
bool elf32_arm_errata_scanned_section(asection *section, const char *veneer_name);
// Makes sure that the veneer sections have room for their contents (zeroed).
bool elf32_arm_errata_allocate_veneer_contents(elf32_arm_link_table *table);

// Writes the patched branches and veneers that belong to `section` into its contents.
// False after a reported error (an out-of-range branch).
bool elf32_arm_write_vfp11_errata(tov *output, tov_link_info *info, asection *section,
                                  tov_byte *contents);
bool elf32_arm_write_stm32l4xx_errata(tov *output, tov_link_info *info, asection *section,
                                      tov_byte *contents);
// Fills [from, to) of a Thumb veneer with UDF instructions: one 16-bit one to reach a
// word boundary from `base`, then 32-bit ones.
void elf32_arm_pad_with_thumb_udf(elf32_arm_link_table *table, tov *output, tov_byte *base,
                                  uint64_t from, uint64_t to);

// A link error: through the linker's error callback, which marks the link failed, or
// the library's message reporter when there is none. The format starts with "%X".
template <typename... Args>
void elf32_arm_errata_link_error(tov_link_info *info, const char *format, Args... args) {
  if (info->callbacks && info->callbacks->error_message)
    info->callbacks->error_message(format, args...);
  else
    _tov_report_message(format + 2, args...);
}

// The location step of both workarounds over one input's records: a branch record (type
// below veneer_first) finds "PREFIX_N" of its veneer and gives its address to the veneer
// record; a veneer record finds "PREFIX_N_r" and gives its address to the branch record.
template <typename Record>
void elf32_arm_locate_erratum_records(tov *input, tov_link_info *info, const char *prefix,
                                      const char *what,
                                      Record *(elf32_arm_section_link_data::*list),
                                      uint32_t veneer_first, uint32_t last_type) {
  for (asection *s = input->sections; s; s = s->next) {
    elf32_arm_section_info *arm = elf32_arm_section_data_of(s);
    if (!arm || !arm->link) continue;
    for (Record *r = arm->link->*list; r; r = r->next) {
      char name[64];
      const bool is_branch = r->type < veneer_first;
      if (r->type > last_type || !r->partner)
        _tov_abort_internal_error(__FILE__, __LINE__, "locate_records");
      if (is_branch)
        snprintf(name, sizeof name, "%s_%x", prefix, r->partner->insn_or_id);
      else
        snprintf(name, sizeof name, "%s_%x_r", prefix, r->insn_or_id);
      tov_vma address = 0;
      if (!elf32_arm_errata_symbol_address(info, name, &address)) {
        _tov_report_message("%pB: unable to find %s veneer `%s'", input, what, name);
        continue;
      }
      // A branch record learns where its veneer is and the other way round.
      r->partner->vma = address;
    }
  }
}
