// Link-time decisions about input sections: registering and merging the mergeable
// sections of a link, what to do with relocations against discarded sections, and the
// comparison of two sections' ELF types.

#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/elf/merge.h"

namespace {

// A file without format data yields 0, which is ELFCLASSNONE, so it matches neither a 32-bit nor a
// 64-bit output and its sections stay out of the merge.
unsigned elf_class_of(const tov *file) {
  const elf_file_data *data = file->format_data ? elf_file_data_of(file) : nullptr;
  return data ? data->header.e_ident[EI_CLASS] : 0;
}

}  // namespace

// False means that a registration failed. A link without an ELF table, a dynamic input or a file
// with no .stabstr simply has nothing to register and counts as success.
bool _tov_elf_register_input_stabs(tov *file, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || (file->flags & (TOV_FILE_DYNAMIC | TOV_FILE_PLUGIN_PLACEHOLDER)) ||
      info->traditional_format || info->strip_mode == 1 || info->strip_mode == 3)
    return true;
  asection *stabstr = tov_lookup_section(file, ".stabstr");
  if (!stabstr) return true;
  for (asection *s = file->sections; s; s = s->next) {
    const char *name = s->name ? s->name : "";
    // Besides ".stab" itself, a digit must follow ".stab.": ".stab.1" passes, while ".stab.index"
    // and ".stabstr" do not.
    const bool stab_name = strcmp(name, ".stab") == 0 ||
                           (strncmp(name, ".stab.", 6) == 0 && name[6] >= '0' && name[6] <= '9');
    if (!stab_name || (s->flags & TOV_SF_MERGEABLE) || s->destination_section == &tov_abs_section ||
        !s->backend_data)
      continue;
    elf_section_info *esi = elf_section_info_of(s);
    if (!_tov_register_stab_input(file, &table->stab_info, s, stabstr, &esi->private_info, nullptr))
      return false;
    // The kind tells readers how to interpret private_info, so it is set only when the
    // registration left a record there.
    if (esi->private_info) s->special_info_kind = 1;
  }
  return true;
}

// Handed to _tov_merge_registered_sections as its callback. Resetting the kind to 0 stops
// private_info from being taken for a merge record afterwards.
void elf_merge_section_dropped(tov *, asection *section) {
  if (section->special_info_kind != 2) _tov_assertion_failed("elflink", 12460);
  section->special_info_kind = 0;
}

bool _tov_elf_merge_mergeable_sections(tov *output, tov_link_info *info) {
  if (!info) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  const unsigned output_class = elf_backend_of(output)->layout->elf_class;
  for (tov *input = info->input_files; input; input = input->link.next) {
    // Inputs of another flavour or ELF class are passed over, not treated as errors.
    if ((input->flags & TOV_FILE_DYNAMIC) || input->target->flavour != TOV_FLAVOUR_ELF ||
        elf_class_of(input) != output_class)
      continue;
    for (asection *s = input->sections; s; s = s->next) {
      // A section already read as another kind (a parsed .eh_frame) keeps that reading:
      // its slot holds that kind's record.
      if (!(s->flags & TOV_SF_MERGEABLE) || s->destination_section == &tov_abs_section ||
          !s->backend_data || (s->special_info_kind != 0 && s->special_info_kind != 2))
        continue;
      elf_section_info *esi = elf_section_info_of(s);
      if (!_tov_add_merge_section(output, &table->merge_info, s, &esi->private_info)) return false;
      if (esi->private_info) s->special_info_kind = 2;
    }
  }
  // A null merge_info after the walk means that no section was registered, so there is nothing to
  // merge.
  if (!table->merge_info) return true;
  return _tov_merge_registered_sections(output, info, table->merge_info, elf_merge_section_dropped);
}

// The result is a bit set: debug sections get 2 (pretend alone), ordinary sections get 3 (complain
// and pretend), and the unwind and exception tables named below get 0.
uint32_t _tov_elf_discarded_reloc_policy_default(asection *section) {
  constexpr uint32_t complain = 1, pretend = 2;
  if (section->flags & TOV_SF_DEBUG_INFO) return pretend;
  const char *name = section->name ? section->name : "";
  if (strcmp(name, ".eh_frame") == 0) return 0;
  // Something must follow the second dot, so ".eh_frame.foo" can qualify but a bare ".eh_frame."
  // cannot, and the output rules of the owner's backend must allow such names.
  if (strncmp(name, ".eh_frame.", 10) == 0 && name[10] != '\0' && section->owner &&
      elf_backend_of(section->owner)->link->eh_frame_prefix_sections)
    return 0;
  if (strcmp(name, ".sframe") == 0 || strcmp(name, ".gcc_except_table") == 0) return 0;
  return complain | pretend;
}

bool tov_elf_same_section_type(tov *file1, asection *section1, tov *file2, asection *section2) {
  // Sections whose ELF types cannot be compared count as the same type, so true is no proof that
  // both headers were looked at.
  if (!section1 || !section2 || !file1 || !file2 || file1->target->flavour != TOV_FLAVOUR_ELF ||
      file2->target->flavour != TOV_FLAVOUR_ELF || !section1->backend_data ||
      !section2->backend_data)
    return true;
  return elf_section_info_of(section1)->header.sh_type ==
         elf_section_info_of(section2)->header.sh_type;
}
