// Editing parsed .eh_frame sections: dropping the FDEs of removed code and the CIEs no kept
// FDE needs, merging identical CIEs of different inputs, resolving personality routines,
// and laying the kept entries out anew.

#include <cstdlib>
#include <cstring>

#include "support/hashtab.h"
#include "tov/cursor.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/file.h"
#include "tov/section.h"

namespace {

void eh_soft_assert(int line) { _tov_assertion_failed("elf-eh-frame.c", line); }

// Process-wide: how many FDE-encoding warnings were given.
unsigned eh_fde_encoding_warnings = 0;

// An FDE starts with pointers of its own encoding, so it is aligned to their width but to no less
// than 4: width 2 gives 4, width 8 gives 8. A CIE needs 8 only when its personality pointer is
// marked as aligned to 8.
uint32_t alignment_of(const eh_entry &e, unsigned ptr_size) {
  if (e.is_cie) return e.u.cie.personality_aligned8 ? 8 : 4;
  unsigned w = eh_encoding_width(e.fde_pointer_encoding, ptr_size);
  return w > 4 ? w : 4;
}

// Hashes fields that cie_table_equal also compares, so CIEs that compare equal get the same hash.
// Keep the two in step when adding a field. The personality must already be resolved: until then
// its bytes hold a relocation index, which says nothing about which routine is meant.
uint32_t cie_hash(const eh_cie_info *c, const asection *output) {
  uint32_t h = 0;
  h = sup::jenkins_hash_bytes(&c->length, sizeof c->length, h);
  h = sup::jenkins_hash_bytes(&c->version, 1, h);
  h = sup::jenkins_hash_bytes(c->augmentation, strlen(c->augmentation) + 1, h);
  h = sup::jenkins_hash_bytes(&c->code_alignment, 8, h);
  h = sup::jenkins_hash_bytes(&c->data_alignment, 8, h);
  h = sup::jenkins_hash_bytes(&c->return_column, 8, h);
  h = sup::jenkins_hash_bytes(&c->aug_size, 8, h);
  h = sup::jenkins_hash_bytes(c->personality.bytes, 8, h);
  // The pointer value itself is hashed, so CIEs bound for different output sections do not meet.
  h = sup::jenkins_hash_bytes(&output, sizeof output, h);
  h = sup::jenkins_hash_bytes(&c->personality_encoding, 1, h);
  h = sup::jenkins_hash_bytes(&c->lsda_encoding, 1, h);
  h = sup::jenkins_hash_bytes(&c->fde_encoding, 1, h);
  uint8_t length8 = static_cast<uint8_t>(c->instructions_length);
  h = sup::jenkins_hash_bytes(&length8, 1, h);
  // At most 50 instruction bytes are hashed. Longer CIEs still get a valid hash, but
  // cie_table_equal refuses them, so they stay unmerged.
  size_t n = c->instructions_length < 50 ? c->instructions_length : 50;
  return sup::jenkins_hash_bytes(c->instructions, n, h);
}

// A copy of a kept CIE in the merge table, with the output section its section goes to.
struct cie_copy {
  // Held by value because the table serves many input sections, while pruning each one frees its
  // parsed CIEs. The entry pointer inside still leads to the kept CIE.
  eh_cie_info info;
  const asection *output;
};

uint32_t cie_table_hash(const void *p) { return static_cast<const cie_copy *>(p)->info.hash; }

int cie_table_equal(const void *a, const void *b) {
  const cie_copy &x = *static_cast<const cie_copy *>(a), &y = *static_cast<const cie_copy *>(b);
  const eh_cie_info &c = x.info, &d = y.info;
  if (c.hash != d.hash || c.length != d.length || c.version != d.version ||
      c.personality_is_local != d.personality_is_local ||
      strcmp(c.augmentation, d.augmentation) != 0)
    return 0;
  // A CIE whose augmentation starts with "eh" matches nothing, not even an identical one, so each
  // such CIE stays separate.
  if (c.augmentation[0] == 'e' && c.augmentation[1] == 'h') return 0;
  return c.code_alignment == d.code_alignment && c.data_alignment == d.data_alignment &&
         c.return_column == d.return_column && c.aug_size == d.aug_size &&
         memcmp(c.personality.bytes, d.personality.bytes, 8) == 0 && x.output == y.output &&
         c.personality_encoding == d.personality_encoding && c.lsda_encoding == d.lsda_encoding &&
         c.fde_encoding == d.fde_encoding && c.instructions_length == d.instructions_length &&
         c.instructions_length <= 50 &&
         memcmp(c.instructions, d.instructions, c.instructions_length) == 0;
}

// A backend without the hook places no restriction, so the answer is then true.
bool pcrel_allowed(tov *file, tov_link_info *info, asection *section) {
  const elf_backend_link_hooks *hooks = elf_backend_of(file)->link;
  return !hooks || !hooks->allow_pcrel_eh_frame_encoding ||
         hooks->allow_pcrel_eh_frame_encoding(file, info, section);
}

// Resolves the personality of a CIE about to be kept. False when it cannot be resolved
// (no relocation, or a local symbol without a kept section): the CIE is then kept as it
// is, unmerged.
bool resolve_personality(tov_link_info *info, eh_cie_info *ci, const Elf_Internal_Rela *relocs,
                         const Elf_Internal_Rela *relocs_end, elf_reloc_cursor *cursor,
                         asection *section) {
  // 0xff is the DWARF "omit" encoding: there is no personality to resolve, and the CIE can go on
  // to be merged.
  if (ci->personality_encoding == 0xff) return true;
  tov *file = section->owner;
  uint64_t at = ci->personality.reloc_index;
  // Clears the index before the same storage receives the routine's identity. All 8 bytes are
  // later hashed and compared, so leftovers of the index would keep equal CIEs apart.
  ci->personality.reloc_index = 0;
  if (!relocs || at >= static_cast<uint64_t>(relocs_end - relocs)) return false;
  const Elf_Internal_Rela &rel = relocs[at];
  bool wide = elf_backend_of(file)->layout->elf_class == ELFCLASS64;
  // ELF64 keeps the symbol index in the upper 32 bits of r_info, ELF32 above the low 8 bits.
  uint64_t index = wide ? rel.r_info >> 32 : rel.r_info >> 8;
  bool local = false;
  const Elf_Internal_Sym *sym = nullptr;
  if (index < cursor->first_global && index < cursor->local_count && cursor->local_symbols) {
    sym = &cursor->local_symbols[index];
    if ((sym->st_info >> 4) != 0) sym = nullptr;  // not STB_LOCAL: a global
  }
  // Global entries are numbered from first_global: with first_global 10, symbol 12 is entries[2].
  if (!sym && index >= cursor->first_global && cursor->entries) {
    elf_link_hash_entry *h = elf_link_real_entry(cursor->entries[index - cursor->first_global]);
    if (!h) return false;
    ci->personality.entry = h;
    local = _tov_elf_symbol_resolves_locally(h, info, false);
  } else if (sym) {
    if (sym->st_shndx <= 0) return false;
    asection *s = tov_elf_index_to_section(file, static_cast<unsigned>(sym->st_shndx));
    if (!s) return false;
    // When another section stands in for this one, it is the replacement that must have a place in
    // the output.
    if (s->replacement) s = s->replacement;
    if (!s->destination_section) return false;
    // A local personality is identified by file id and symbol index, so such CIEs merge only when
    // both agree. The flag keeps these bytes from matching a global entry pointer that happens to
    // have the same bits.
    ci->personality_is_local = 1;
    ci->personality.local.file_id = static_cast<uint32_t>(file->id);
    ci->personality.local.symbol_index = static_cast<uint32_t>(index);
    local = true;
  } else {
    return false;
  }
  // Only an absolute pointer is turned PC-relative, and only if the routine is bound within the
  // output. Encoding 0x00 qualifies; 0x1b does not, since 0x1b & 0x70 is 0x10, already
  // PC-relative.
  if (local && (info->output_kind & 1) && (ci->personality_encoding & 0x70) == 0 &&
      pcrel_allowed(file, info, section)) {
    ci->entry->u.cie.personality_to_pcrel = 1;
    ci->entry->u.cie.personality_is_pcrel = 1;
  }
  return true;
}

// The CIE a kept FDE ends up using.
eh_entry *choose_cie(tov_link_info *info, asection *section, eh_entry *c,
                     const Elf_Internal_Rela *relocs, const Elf_Internal_Rela *relocs_end,
                     elf_reloc_cursor *cursor) {
  // CIEs are revived on demand: one still marked removed is either unused so far or merged away,
  // and one not removed has been settled by an earlier FDE.
  if (!c->is_removed) return c;
  if (c->u.cie.is_merged) return c->u.cie.cie_ref.merged_into;
  // cie_ref changes its role over time: parsed info before first use, the owning section once
  // kept, the surviving CIE once merged. Fetch the info before the section is stored.
  eh_cie_info *ci = c->u.cie.cie_ref.info;
  c->is_removed = 0;
  c->u.cie.cie_ref.section = section;
  if (!ci) return c;
  // From here on, each failure returns c itself, already marked kept. The cost is a missed merge,
  // not a lost CIE.
  if (!resolve_personality(info, ci, relocs, relocs_end, cursor, section)) return c;
  elf_link_table *table = elf_table_of(info);
  if (!table) return c;
  const asection *output = section->destination_section;
  ci->hash = cie_hash(ci, output);
  eh_hdr_state &hdr = table->eh_hdr;
  auto *merge = static_cast<sup::open_hash_table *>(hdr.cie_table);
  if (!merge) {
    // Passing free as the deleter gives the table ownership of the malloc'd copies put in its
    // slots.
    merge = sup::open_hash_create_or_null(1, cie_table_hash, cie_table_equal, free);
    if (!merge) return c;
    hdr.cie_table = merge;
  }
  cie_copy key{*ci, output};
  void **slot = sup::open_hash_slot_hashed(merge, &key, ci->hash, sup::OPEN_HASH_INSERT);
  if (!slot) return c;
  if (!*slot) {
    auto *copy = static_cast<cie_copy *>(malloc(sizeof(cie_copy)));
    if (!copy) return c;
    *copy = key;
    *slot = copy;
    return c;
  }
  eh_entry *kept = static_cast<cie_copy *>(*slot)->info.entry;
  // An equal CIE is already kept, perhaps in another input section. This one is dropped again, and
  // is_merged sends later FDEs that name it straight to the survivor.
  c->is_removed = 1;
  c->u.cie.is_merged = 1;
  c->u.cie.cie_ref.merged_into = kept;
  // The survivor now serves this CIE's FDEs too, so it must take over their need for PC-relative
  // LSDA pointers.
  if (c->u.cie.lsda_to_pcrel) kept->u.cie.lsda_to_pcrel = 1;
  return kept;
}

// Without an output section or link orders there is nothing to compare with, and the section
// counts as last.
bool last_input_of_output(const asection *section) {
  const asection *out = section->destination_section;
  if (!out || !out->first_link_order) return true;
  const tov_link_order *last = out->last_link_order;
  // The tail of the list usually answers directly. If it is not an input section, the whole list
  // is scanned for the last one that is.
  if (last && last->kind == TOV_LINK_ORDER_INDIRECT) return last->input_section == section;
  const asection *found = nullptr;
  for (const tov_link_order *o = out->first_link_order; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_INDIRECT) found = o->input_section;
  return found == section;
}

// Extra bytes an entry gains in the output.
uint32_t extra_string_bytes(const eh_entry &e) {
  return e.is_cie ? e.insert_aug_size + e.u.cie.insert_fde_encoding : 0;
}
// In a CIE, each added augmentation letter brings one data byte, so it grows in two places. An FDE
// only gains the byte for its augmentation length.
uint32_t extra_data_bytes(const eh_entry &e) {
  return e.is_cie ? e.insert_aug_size + e.u.cie.insert_fde_encoding : e.insert_aug_size;
}
uint32_t output_size_of(const eh_entry &e) {
  if (e.is_removed) return 0;
  // A 4-byte entry is the zero terminator and does not grow. Otherwise, a 20-byte CIE gaining both
  // additions becomes 20 + 2 + 2 = 24 bytes, and a 20-byte FDE gaining a length byte becomes 21.
  if (e.byte_size == 4) return 4;
  return e.byte_size + extra_string_bytes(e) + extra_data_bytes(e);
}

// The entry whose input offset is the last not above the offset.
const eh_entry *entry_at_or_before(const eh_section_info *t, uint64_t offset) {
  // Needs at least one entry, sorted by input offset. With entries at 0, 24 and 64, offset 40
  // narrows the range to [1, 3), then [1, 2), and yields the entry at 24. An offset below the
  // first entry also yields entry 0.
  uint32_t lo = 0, hi = t->count;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t->entries[mid].input_offset <= offset)
      lo = mid;
    else
      hi = mid;
  }
  return &t->entries[lo];
}

// Local symbols of no type or of object type defined in a pruned section move with the
// entries they stand at. The moved array becomes the file's cached local symbols, which
// the later steps of the link read instead of the file's table.
void move_local_symbols(tov *file, const asection *section, elf_reloc_cursor *cursor) {
  Elf_Internal_Sym *symbols = cursor->local_symbols;
  const elf_section_info *si = elf_section_info_of(section);
  if (!symbols || !si || cursor->local_count < 2) return;
  bool moved = false;
  // Symbol 0 is the reserved null symbol of ELF.
  for (uint64_t i = 1; i < cursor->local_count; ++i) {
    Elf_Internal_Sym &sym = symbols[i];
    // st_info holds the binding in its high four bits and the type in the low four, so 0 and 1 are
    // exactly the local symbols of no type and of object type.
    if (sym.st_info > 1 || sym.st_shndx != static_cast<int32_t>(si->elf_index)) continue;
    sym.st_value = static_cast<uint64_t>(static_cast<int64_t>(sym.st_value) +
                                         eh_offset_delta(sym.st_value, section));
    moved = true;
  }
  if (!moved) return;
  elf_file_data *data = elf_file_data_of(file);
  auto *cached = reinterpret_cast<Elf_Internal_Sym *>(data->symbol_table_header.contents);
  // The cached array was edited in place, so it is already up to date; copying and freeing it
  // would be wasted work.
  if (cached == symbols) return;
  const uint64_t bytes = cursor->local_count * sizeof(Elf_Internal_Sym);
  auto *copy = static_cast<Elf_Internal_Sym *>(tov_malloc(bytes));
  if (!copy) return;
  memcpy(copy, symbols, bytes);
  free(cached);
  data->symbol_table_header.contents = reinterpret_cast<tov_byte *>(copy);
}

}  // namespace

unsigned _tov_elf_eh_fde_encoding_warnings() { return eh_fde_encoding_warnings; }

// Works in two passes: the first decides which FDEs stay and revives or merges the CIEs they use,
// the second gives the kept entries new positions. Returns true if an entry moved or the size
// changed, and false when the section has no parsed entries.
bool _tov_elf_prune_eh_frame_section(tov *file, tov_link_info *info, asection *section,
                                     eh_deleted_test deleted, elf_reloc_cursor *cursor) {
  eh_section_info *t = eh_section_info_of(section);
  if (!t) return false;
  const unsigned ptr_size = _tov_elf_eh_address_width(file, section);
  elf_link_table *table = elf_table_of(info);
  const Elf_Internal_Rela *relocs =
      cursor ? (cursor->relocs ? cursor->relocs : cursor->current) : nullptr;
  const Elf_Internal_Rela *relocs_end = cursor ? cursor->end : nullptr;
  const bool no_relocs = !relocs || relocs == relocs_end;
  for (uint32_t i = 0; i < t->count; ++i) {
    eh_entry &e = t->entries[i];
    if (e.byte_size == 4 && !e.is_cie) {
      // Only the terminator of the output's last input section survives.
      e.is_removed = last_input_of_output(section) ? 0 : 1;
      continue;
    }
    // CIEs are not judged here; choose_cie keeps one when a kept FDE asks for it. An FDE without a
    // CIE keeps the mark it came with.
    if (e.is_cie || !e.u.fde.fde_cie) continue;
    bool keep;
    // With no relocations to question, the FDE's address range decides: the start address lies at
    // offset 8 and the range follows it, at 12 for width 4. A zero range covers no code, so the
    // FDE goes.
    if ((section->flags & TOV_SF_MADE_BY_LINKER) && no_relocs) {
      unsigned w = eh_encoding_width(e.fde_pointer_encoding, ptr_size);
      tov_byte *contents = nullptr;
      keep = false;
      if (w && tov_malloc_and_get_section(file, section, &contents) &&
          uint64_t{e.input_offset} + 8 + 2 * w <= section->size)
        keep = eh_fetch_value(file, contents + e.input_offset + 8 + w, w, false) != 0;
      free(contents);
    } else {
      // Puts the cursor on this FDE's own relocations before the test. The one for the start
      // address is expected at offset 8, after the length and CIE pointer fields.
      if (relocs && e.first_reloc <= static_cast<uint64_t>(relocs_end - relocs))
        cursor->current = relocs + e.first_reloc;
      if (!cursor || cursor->current >= relocs_end ||
          cursor->current->r_offset != uint64_t{e.input_offset} + 8)
        eh_soft_assert(1518);
      keep = !deleted(uint64_t{e.input_offset} + 8, cursor);
    }
    if (!keep) continue;
    // The 0x70 bits say what the pointer is relative to: 0 is absolute and 0x50 is aligned. An
    // absolute one passes if it is to be made PC-relative. One unsuitable FDE turns the lookup
    // table off for the whole output.
    const unsigned app = e.fde_pointer_encoding & 0x70;
    if ((info->output_kind & 1) && ((app == 0 && !e.to_pcrel) || app == 0x50)) {
      if (table) {
        table->eh_hdr.build_table = false;
        if (info->eh_header_kind != 0) {
          // Ten warnings are printed, then one notice that the rest are dropped; that notice takes
          // the counter to 11, which silences later ones.
          if (eh_fde_encoding_warnings < 10) {
            _tov_report_message(
                "FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", file,
                section);
            ++eh_fde_encoding_warnings;
          } else if (eh_fde_encoding_warnings == 10) {
            _tov_report_message(
                "further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
            ++eh_fde_encoding_warnings;
          }
        }
      }
    }
    e.is_removed = 0;
    if (table) ++table->eh_hdr.fde_count;
    // The FDE may now point to a CIE in a different input section.
    e.u.fde.fde_cie = choose_cie(info, section, e.u.fde.fde_cie, relocs, relocs_end, cursor);
  }
  // Rewinds the cursor, which the tests above moved from FDE to FDE.
  if (cursor) cursor->current = relocs;
  // Must come after the loop, because choose_cie reads the parsed CIE info up to the last FDE.
  free(t->cies);
  t->cies = nullptr;
  // The new layout.
  bool changed = false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < t->count; ++i) {
    eh_entry &e = t->entries[i];
    if (e.is_removed) continue;
    uint32_t align = alignment_of(e, ptr_size);
    // Rounds the start up to the entry's alignment: at 21 with alignment 4, the entry goes to 24.
    at = (at + align - 1) / align * align;
    e.new_position = static_cast<uint32_t>(at);
    if (e.new_position != e.input_offset) changed = true;
    at += output_size_of(e);
  }
  at = (at + 3) / 4 * 4;
  if (at != section->size) changed = true;
  section->original_size = section->size;
  // Set before the symbols move: eh_offset_delta uses the new size as the target for symbols in
  // removed entries at the end.
  section->size = at;
  if (changed && cursor) move_local_symbols(file, section, cursor);
  return changed;
}

// Gives the amount to add to an input offset to reach its place in the new layout, so it needs the
// positions assigned by pruning. Sections without parsed entries yield 0.
int64_t eh_offset_delta(uint64_t offset, const asection *section) {
  const eh_section_info *t = eh_section_info_of(section);
  if (!t || t->count == 0) return 0;
  const eh_entry *e = entry_at_or_before(t, offset);
  int64_t delta;
  if (!e->is_removed) {
    delta = int64_t{e->new_position} - int64_t{e->input_offset};
  } else if (e->is_cie && e->u.cie.is_merged) {
    // The survivor may lie in another input section, so both positions are taken within the output
    // section. With the survivor at 0 in a section placed at 0, and this CIE at 0 in one placed at
    // 0x100, the delta is -0x100.
    const eh_entry *kept = e->u.cie.cie_ref.merged_into;
    const asection *kept_section = kept->u.cie.cie_ref.section;
    return int64_t{kept->new_position} +
           static_cast<int64_t>(kept_section ? kept_section->offset_in_destination : 0) -
           (int64_t{e->input_offset} + static_cast<int64_t>(section->offset_in_destination));
  } else {
    const eh_entry *end = t->entries + t->count;
    const eh_entry *next = e + 1;
    while (next < end && next->is_removed) ++next;
    // Anything inside a removed entry collapses onto the start of the next kept entry, or onto the
    // section's new end.
    uint64_t target = next < end ? next->new_position : section->size;
    return static_cast<int64_t>(target) - static_cast<int64_t>(offset);
  }
  uint64_t d = offset - e->input_offset;
  if (e->is_cie) {
    uint32_t n = e->insert_aug_size + e->u.cie.insert_fde_encoding;
    if (n) {
      // The 9 bytes are length, CIE id and version. Offsets past the augmentation string shift by
      // n, and those past the augmentation data by n again, matching the two places where a CIE
      // grows.
      if (d > 9 + uint64_t{e->u.cie.aug_string_length}) delta += n;
      if (d > 9 + uint64_t{e->u.cie.aug_string_length} + e->u.cie.aug_data_length) delta += n;
    }
  } else if (e->insert_aug_size) {
    unsigned w = eh_encoding_width(e->fde_pointer_encoding,
                                   _tov_elf_eh_address_width(section->owner, section));
    // The new length byte goes in after the start address and range. For width 4 that is 8 + 2 * 4
    // = 16, so only offsets beyond 16 shift by one.
    if (d > 12 && d > 8 + 2 * uint64_t{w}) delta += 1;
  }
  return delta;
}

// Run it once per symbol, after pruning: the value is taken as an input offset and overwritten
// with the new one, so a second run would shift it again. Returning true lets a table walk go on.
bool _tov_elf_adjust_eh_frame_global_symbol(elf_link_hash_entry *entry, void *) {
  if ((entry->root.type == TOV_LINK_SYM_DEFINED || entry->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
      entry->root.def_section && eh_section_info_of(entry->root.def_section))
    entry->root.def_value =
        static_cast<tov_vma>(static_cast<int64_t>(entry->root.def_value) +
                             eh_offset_delta(entry->root.def_value, entry->root.def_section));
  return true;
}

// Call it after all sections are pruned, since it drops the merge table and relies on the final
// FDE count. Returns true only when the header section was given a size.
bool _tov_elf_finish_eh_frame_merging(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  eh_hdr_state &hdr = table->eh_hdr;
  if (!hdr.is_compact && hdr.cie_table) {
    sup::open_hash_destroy(static_cast<sup::open_hash_table *>(hdr.cie_table));
    hdr.cie_table = nullptr;
  }
  if (info->eh_header_kind == 0 || info->output_kind == 2 || !hdr.header_section) return false;
  // The full header takes 12 bytes, including the FDE count, plus 8 per FDE: 3 kept FDEs give 36.
  // Without a lookup table only the first 8 bytes remain.
  if (info->eh_header_kind == 2)
    hdr.header_section->size = 8;
  else
    hdr.header_section->size = hdr.build_table ? 12 + 8 * uint64_t{hdr.fde_count} : 8;
  return true;
}
