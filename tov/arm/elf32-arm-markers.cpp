// Mapping symbols of the output: "$d" at the start of every ARM input section that has
// none of its own, written through the final link's output routine and recorded in the
// section's map. Linker-made code carries its own mapping symbols: the branch stubs get
// theirs here; glue, veneers and PLT entries are not made by this back end yet, so a link
// that holds some fails here instead of writing code that listing tools would misread.

#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm-stubs.h"

#include <cstring>

namespace {

bool has_contents(tov *file, const char *name) {
  asection *s = file ? tov_lookup_section(file, name) : nullptr;
  return s && s->size != 0;
}

// Linker-made code whose mapping symbols are not written yet.
bool holds_linker_made_code(const elf32_arm_link_table *table) {
  if (table->arm_glue_size || table->thumb_glue_size || table->bx_glue_size) return true;
  tov *dynamic_file = table->elf.dynamic_file;
  return has_contents(dynamic_file, ".plt") || has_contents(dynamic_file, ".iplt");
}

}  // namespace

bool elf32_arm_emit_marker_symbol(void *data, elf_output_symbol_fn out, asection *section, int kind,
                                  tov_vma offset) {
  static const char *const kNames[] = {"$a", "$t", "$d"};
  asection *os = section->destination_section;
  elf_section_info *osi = os ? elf_section_info_of(os) : nullptr;
  if (!osi || osi->elf_index == 0) return true;
  elf32_arm_section_map_add(section, kNames[kind][1], offset);
  Elf_Internal_Sym sym{};
  sym.st_value = os->virtual_address + section->offset_in_destination + offset;
  sym.st_shndx = static_cast<uint32_t>(osi->elf_index);
  return out(data, kNames[kind], &sym, os, nullptr) == 1;
}

bool elf32_arm_emit_marker_symbols(tov *, tov_link_info *info, void *data,
                                   elf_output_symbol_fn out) {
  if (info->strip_mode == 3 && info->output_kind != 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    _tov_set_invalid_operation();
    return false;
  }
  elf32_arm_settle_use_blx(info);

  for (tov *in = info->input_files; in; in = in->link.next) {
    if (!(in->flags & TOV_FILE_HAS_SYMBOLS) || (in->flags & TOV_FILE_DYNAMIC) ||
        !elf32_arm_data_of(in))
      continue;
    for (asection *s = in->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_FILE_DATA) || (s->flags & TOV_SF_MADE_BY_LINKER) ||
          (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || s->size == 0)
        continue;
      elf32_arm_section_info *asi = elf32_arm_section_data_of(s);
      if (!asi || (asi->link && asi->link->map_count)) continue;
      asection *os = s->destination_section;
      if (!os || os == &tov_abs_section || !(os->flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE)))
        continue;
      if (!elf32_arm_emit_marker_symbol(data, out, s, 2, 0)) return false;
    }
  }

  if (table->stub_file)
    for (asection *s = table->stub_file->sections; s; s = s->next)
      if (strstr(s->name, ".__stub") && !elf32_arm_emit_stub_markers(table, s, data, out))
        return false;

  if (holds_linker_made_code(table)) {
    _tov_set_invalid_operation();
    return false;
  }
  return true;
}
