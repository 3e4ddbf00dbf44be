// Output offsets of .eh_frame entries: where an old offset of a parsed and edited section
// (a relocation or a symbol) lands in the rewritten one.

#include "tov/elf/elf-secserv.h"
#include "tov/elf/eh-frame.h"

// Finds the entry by binary search, which needs entries sorted by input_offset and not
// overlapping. The result is a new offset, EH_OFFSET_DELETED for a removed entry, or
// EH_OFFSET_PCREL for a field whose pointer became pc-relative.
tov_vma _tov_elf_map_eh_frame_offset(tov *, tov_link_info *, asection *section, tov_vma offset) {
  const eh_section_info *t = eh_section_info_of(section);
  if (!t || t->count == 0) return offset;
  // Positions at or past the old end keep their distance from the end: with sizes 100 before and
  // 80 after, 104 becomes 84.
  if (offset >= section->original_size) return offset - section->original_size + section->size;
  uint32_t lo = 0, hi = t->count, probe = 0;
  const eh_entry *e = nullptr;
  while (lo < hi) {
    probe = lo + (hi - lo) / 2;
    const eh_entry &m = t->entries[probe];
    if (offset < m.input_offset) {
      hi = probe;
    } else if (offset >= uint64_t{m.input_offset} + m.byte_size) {
      lo = probe + 1;
    } else {
      e = &m;
      break;
    }
  }
  if (!e) {
    _tov_assertion_failed("elf-eh-frame.c", 1783);
    e = &t->entries[probe];
  }
  if (e->is_removed) return EH_OFFSET_DELETED;
  const uint64_t base = uint64_t{e->input_offset} + 8;
  if (e->is_cie) {
    if (e->u.cie.personality_to_pcrel && offset == base + e->u.cie.personality_at)
      return EH_OFFSET_PCREL;
  } else {
    if (e->to_pcrel && offset == base) return EH_OFFSET_PCREL;
    const eh_entry *cie = e->u.fde.fde_cie;
    if (cie && cie->u.cie.lsda_to_pcrel && offset == base + e->lsda_at) return EH_OFFSET_PCREL;
    // Element 0 is the count and the positions follow it; testing against the first one skips the
    // scan for lower offsets.
    if (e->set_loc_offsets && e->to_pcrel && offset >= base + e->set_loc_offsets[1])
      for (uint32_t i = 1; i <= e->set_loc_offsets[0]; ++i)
        if (offset == base + e->set_loc_offsets[i]) return EH_OFFSET_PCREL;
  }
  // An added CIE augmentation costs a letter and a data byte, hence the factor 2.
  uint32_t extra = 0;
  if (e->is_cie)
    extra = 2 * (e->insert_aug_size + e->u.cie.insert_fde_encoding);
  else
    extra = e->insert_aug_size;
  return offset + e->new_position - e->input_offset + extra;
}
