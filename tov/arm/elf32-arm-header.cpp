// The ARM header flags of an output file: setting them, copying them from an input, and
// completing the file header when the file is written; and the PT_ARM_EXIDX segment of
// the unwind table.

#include <cstring>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"

namespace {

// The tests run left to right, so the backend is looked up only for a non-null ELF file that
// already has its format data.
bool is_arm_elf(const tov *file) {
  return file && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data &&
         elf_backend_of(file)->elf_machine_code == EM_ARM;
}

// A file without output data counts as not set, and mark_flags_set leaves it that way.
bool flags_set(tov *file) {
  elf_output_data *od = elf_file_data_of(file)->output;
  return od && od->flags_initialised;
}

void mark_flags_set(tov *file) {
  if (elf_output_data *od = elf_file_data_of(file)->output) od->flags_initialised = true;
}

constexpr unsigned kTagAbiVfpArgs = 28;

asection *loaded_exidx(tov *file) {
  asection *s = tov_lookup_section(file, ".ARM.exidx");
  return s && (s->flags & TOV_SF_LOADED) ? s : nullptr;
}

}  // namespace

// The first value stored wins: a later, different value leaves e_flags as it was, and the call
// still returns true.
bool elf32_arm_store_header_flags(tov *file, flagword flags) {
  elf_file_data *fd = elf_file_data_of(file);
  if (!flags_set(file) || fd->header.e_flags == flags) {
    fd->header.e_flags = flags;
    mark_flags_set(file);
    return true;
  }
  if (elf32_arm_eabi_version(flags) == 0) {
    if (flags & EF_ARM_INTERWORK)
      _tov_report_message(
          "warning: not setting interworking flag of %pB since it has already "
          "been specified as non-interworking",
          file);
    else
      _tov_report_message("warning: clearing the interworking flag of %pB due to outside request",
                          file);
  }
  return true;
}

bool elf32_arm_copy_header_flags(tov *in, tov *out) {
  if (!is_arm_elf(in) || !is_arm_elf(out)) return true;
  uint64_t i = elf_file_data_of(in)->header.e_flags;
  uint64_t &o = elf_file_data_of(out)->header.e_flags;
  // Only an output whose flags are set with EABI version 0 is compared with the input; otherwise
  // the input's flags are taken as they are.
  if (flags_set(out) && elf32_arm_eabi_version(o) == 0 && o != i) {
    // An APCS mismatch fails before the output header is touched.
    if ((o ^ i) & (EF_ARM_APCS_26 | EF_ARM_APCS_FLOAT)) return false;
    if ((o ^ i) & EF_ARM_INTERWORK) {
      // Interworking survives only if both sides have it: output 0x24 and input 0x20 differ in
      // 0x04, so the output ends as 0x20, with a warning.
      i &= ~uint64_t{EF_ARM_INTERWORK};
      if (o & EF_ARM_INTERWORK)
        _tov_report_message(
            "warning: clearing the interworking flag of %pB because "
            "non-interworking code in %pB has been linked with it",
            out, in);
    }
    // PIC is dropped by the same rule, but silently.
    if ((o ^ i) & EF_ARM_PIC) i &= ~uint64_t{EF_ARM_PIC};
  }
  o = i;
  mark_flags_set(out);
  return _tov_elf_copy_file_private(in, out);
}

bool elf32_arm_set_file_header(tov *file, tov_link_info *info) {
  if (!file->format_data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // The generic fill runs first so that the ARM changes below land on top of its header.
  if (!_tov_elf_fill_file_header(file, info)) return false;
  elf_file_data *fd = elf_file_data_of(file);
  Elf_Internal_Ehdr &eh = fd->header;
  if (elf32_arm_eabi_version(eh.e_flags) == 0) eh.e_ident[EI_OSABI] = ELFOSABI_ARM;
  eh.e_ident[EI_ABIVERSION] = 0;
  // The link's BE8 and FDPIC requests live in its ARM link table; a file written without
  // a link has neither.
  if (elf32_arm_link_table *table = elf32_arm_table_of(info)) {
    // A relocatable output keeps its code big-endian for the link that takes it in.
    if (table->byteswap_code && info->output_kind != 2) eh.e_flags |= EF_ARM_BE8;
    if (table->fdpic) eh.e_ident[EI_OSABI] |= ELFOSABI_ARM_FDPIC;
  }
  // Attribute value 1 selects the hard-float flag and any other value the soft-float one;
  // relocatable files get neither.
  if (elf32_arm_eabi_version(eh.e_flags) == 5 && (eh.e_type == ET_EXEC || eh.e_type == ET_DYN))
    eh.e_flags |= tov_elf_attribute_int(file, ELF_ATTR_VENDOR_PROC, kTagAbiVfpArgs) == 1
                      ? EF_ARM_ABI_FLOAT_HARD
                      : EF_ARM_ABI_FLOAT_SOFT;
  if (fd->output)
    for (elf_segment_plan *m = fd->output->segment_plan; m; m = m->next) {
      // Without this test an empty segment would pass as pure, since the loop below would find no
      // section to rule it out.
      if (m->count == 0) continue;
      bool pure = true;
      for (uint32_t k = 0; k < m->count && pure; ++k) {
        asection *s = m->sections[k];
        if (!s->backend_data || !(elf_section_info_of(s)->header.sh_flags & SHF_ARM_PURECODE))
          pure = false;
      }
      // One section lacking the pure-code flag or its ELF data is enough to leave the segment
      // alone; otherwise it becomes execute-only, without read permission.
      if (pure) {
        m->p_flags = PF_X;
        m->flags_given = 1;
      }
    }
  return true;
}

// Uses the same loaded_exidx test as elf32_arm_add_exidx_segment, so the count and the segment map
// agree on when the segment is needed.
int elf32_arm_exidx_segment_count(tov *output, tov_link_info *) {
  return loaded_exidx(output) ? 1 : 0;
}

bool elf32_arm_add_exidx_segment(tov *output, tov_link_info *) {
  asection *exidx = loaded_exidx(output);
  if (!exidx) return true;
  elf_output_data *od = elf_file_data_of(output)->output;
  // An existing PT_ARM_EXIDX entry is kept, so repeated calls add no second one.
  for (elf_segment_plan *m = od->segment_plan; m; m = m->next)
    if (m->p_type == PT_ARM_EXIDX) return true;
  elf_segment_plan *m = elf_new_segment_plan(output, 1);
  if (!m) return false;
  m->p_type = PT_ARM_EXIDX;
  m->count = 1;
  m->sections[0] = exidx;
  m->next = od->segment_plan;
  od->segment_plan = m;
  return true;
}
