// Section garbage collection through parsed .eh_frame sections: every input .eh_frame is
// parsed before marking, so that a kept code section keeps only what its own FDEs refer
// to (their LSDAs, and the personality routines of their CIEs) and an FDE alone never
// keeps the code it describes.

#include <cstring>

#include "tov/elf/elflink-eh-frame.h"
#include "tov/file.h"
#include "tov/section.h"

bool _tov_elf_gc_parse_eh_frames(tov_link_info *info) {
  if (info->eh_header_kind == 2) return true;
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!file->target || file->target->flavour != TOV_FLAVOUR_ELF || !file->sections ||
        file->sections->special_info_kind == 4)
      continue;
    elf_file_data *data = elf_file_data_of(file);
    if (!data) continue;
    for (asection *s = tov_lookup_section(file, ".eh_frame"); s;
         s = tov_next_same_name_section(file, s)) {
      if (s->owner != file) break;
      elf_reloc_cursor cursor;
      if (!_tov_elf_gc_read_symbols(&cursor, info, s, false)) break;
      _tov_elf_read_eh_frame_section(file, info, s, &cursor);
      // The cursor's arrays are the file's and the section's cached ones.
      if (eh_section_info_of(s) && !(s->flags & TOV_SF_MADE_BY_LINKER)) data->eh_frame_section = s;
    }
  }
  return true;
}

bool _tov_elf_gc_keep_fde_targets(tov_link_info *info, asection *code, asection *eh,
                                  elf_gc_mark_hook_fn hook, elf_reloc_cursor *cursor) {
  elf_section_info *si = elf_section_info_of(code);
  if (!si || !cursor->relocs) return true;
  const uint64_t total = static_cast<uint64_t>(cursor->end - cursor->relocs);
  // Follows the relocations of one entry, from its first one to its end.
  auto follow_entry = [&](const eh_entry *e) {
    if (e->first_reloc > total) return true;
    const uint64_t end = uint64_t{e->input_offset} + e->byte_size;
    for (cursor->current = cursor->relocs + e->first_reloc;
         cursor->current < cursor->end && cursor->current->r_offset < end; ++cursor->current)
      if (!_tov_elf_gc_follow_reloc(info, eh, hook, cursor)) return false;
    return true;
  };
  for (auto *fde = static_cast<eh_entry *>(si->fde_list); fde; fde = fde->u.fde.next_in_section) {
    if (!follow_entry(fde)) return false;
    eh_entry *cie = fde->u.fde.fde_cie;
    if (cie && !cie->u.cie.gc_visited) {
      // The CIE's relocation is its personality routine.
      cie->u.cie.gc_visited = 1;
      if (!follow_entry(cie)) return false;
    }
  }
  return true;
}
