// Unwind index editing. An index entry is two words: a PREL31 offset to the code it
// starts to describe, then EXIDX_CANTUNWIND, an inline unwind word (bit 31 set) or a
// PREL31 offset to an exception-table entry. An entry describes the code from its start
// up to the next entry's start, so code without unwind data between two functions with
// some gets an EXIDX_CANTUNWIND entry of its own at the end of the code before it, and an
// entry that means what the one before it means is left out. Edits are recorded against
// the input index sections and carried out when they are written.

#include "tov/arm/elf32-arm-exidx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/cursor.h"
#include "tov/elf/elf-common.h"
#include "tov/elf/elflink.h"

namespace {

constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kPrel31Mask = 0x7fffffffu;
constexpr unsigned kRArmPrel31 = 42;

// What the code an entry starts is: no entry seen yet, cannot unwind, an inline unwind
// word, an exception-table entry.
enum class unwind_kind { none, cantunwind, inline_word, table };

uint32_t header_type(const asection *s) {
  const elf_section_info *si = elf_section_info_of(s);
  return si ? si->header.sh_type : 0;
}

bool is_arm_section(const asection *s) {
  return s && elf32_arm_data_of(s->owner) && elf32_arm_section_data_of(s);
}

// The index section recorded for a code section, or null.
asection *index_of(const asection *text) {
  const elf32_arm_section_info *si = elf32_arm_section_data_of(text);
  return si && si->link ? si->link->exidx_section : nullptr;
}

// Where a section is discarded: no output section or the absolute one.
bool discarded(const asection *s) {
  return !s->destination_section || s->destination_section == &tov_abs_section;
}

bool big_endian_data(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

void append_edit(asection *exidx, arm_unwind_table_edit *edit) {
  elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(exidx);
  if (!link) return;
  if (edit->index == 0 && edit->type == ARM_EXIDX_DELETE) {
    // The first entry goes to the front of the list.
    edit->next = link->exidx_edits;
    link->exidx_edits = edit;
    if (!link->exidx_edits_tail) link->exidx_edits_tail = edit;
    return;
  }
  edit->next = nullptr;
  if (link->exidx_edits_tail)
    link->exidx_edits_tail->next = edit;
  else
    link->exidx_edits = edit;
  link->exidx_edits_tail = edit;
}

arm_unwind_table_edit *new_edit(asection *exidx, arm_unwind_edit_type type, asection *linked,
                                uint32_t index) {
  auto *edit = static_cast<arm_unwind_table_edit *>(
      tov_pool_alloc(exidx->owner, sizeof(arm_unwind_table_edit)));
  if (!edit) return nullptr;
  *edit = {type, linked, index, nullptr};
  return edit;
}

void remember_raw_size(asection *exidx) {
  if (exidx->original_size == 0) exidx->original_size = exidx->size;
}

void delete_entry(asection *exidx, uint32_t index) {
  arm_unwind_table_edit *edit = new_edit(exidx, ARM_EXIDX_DELETE, nullptr, index);
  if (!edit) return;
  append_edit(exidx, edit);
  remember_raw_size(exidx);
  exidx->size -= kEntrySize;
  if (exidx->destination_section && exidx->destination_section->size >= kEntrySize)
    exidx->destination_section->size -= kEntrySize;
}

// The input entries of an index section (its size before any edit), or empty when they
// cannot be read. A size the file cannot hold is refused before the buffer is made.
std::vector<unsigned char> read_entries(asection *exidx) {
  if (_tov_section_size_implausible(exidx->owner, exidx)) return {};
  const tov_size_type size = exidx->original_size ? exidx->original_size : exidx->size;
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (size && !tov_get_section_contents(exidx->owner, exidx, bytes.data(), 0, size)) bytes.clear();
  return bytes;
}

}  // namespace

void elf32_arm_add_exidx_cantunwind_at_end(asection *text_section, asection *exidx_section) {
  arm_unwind_table_edit *edit =
      new_edit(exidx_section, ARM_EXIDX_INSERT_CANTUNWIND, text_section, ARM_EXIDX_AT_END);
  if (!edit) return;
  append_edit(exidx_section, edit);
  elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(exidx_section);
  if (link) link->extra_reloc_count++;
  remember_raw_size(exidx_section);
  exidx_section->size += kEntrySize;
  if (exidx_section->destination_section) exidx_section->destination_section->size += kEntrySize;
}

bool tov_elf32_arm_fill_exidx_gaps(asection **text_sections, unsigned count, tov_link_info *info,
                                   bool merge_exidx_entries) {
  if (!elf32_arm_table_of(info)) return true;
  const bool relocatable = info->output_kind == 2;

  // Each code section learns its index section.
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!elf32_arm_data_of(file)) continue;
    for (asection *s = file->sections; s; s = s->next) {
      if (header_type(s) != SHT_ARM_EXIDX) continue;
      const elf_section_info *si = elf_section_info_of(s);
      asection *text = si ? si->linked_to : nullptr;
      if (!is_arm_section(text)) continue;
      elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(text);
      if (link) link->exidx_section = s;
    }
  }

  unwind_kind last_kind = unwind_kind::none;
  uint32_t last_inline = 0;
  asection *last_exidx = nullptr;
  asection *last_text = nullptr;
  for (unsigned i = 0; i < count; ++i) {
    asection *text = text_sections[i];
    if (!is_arm_section(text)) continue;
    asection *exidx = index_of(text);
    if (!exidx) {
      // Code without unwind data ends what the entry before it describes.
      if (last_kind != unwind_kind::cantunwind && last_exidx && text->size != 0) {
        elf32_arm_add_exidx_cantunwind_at_end(last_text, last_exidx);
        last_kind = unwind_kind::cantunwind;
      }
      continue;
    }
    if (discarded(exidx) || header_type(exidx) != SHT_ARM_EXIDX || !is_arm_section(exidx)) continue;
    const std::vector<unsigned char> bytes = read_entries(exidx);
    if (bytes.empty() && exidx->size != 0) continue;
    tov_io::ByteCursor entries(bytes.data(), bytes.size(), big_endian_data(exidx->owner));
    // A table whose first entry does not start at its code leaves the start of the code
    // to the entry before it, unless that one cannot unwind.
    if (last_kind == unwind_kind::inline_word || last_kind == unwind_kind::table) {
      tov_io::ByteCursor first(bytes.data(), bytes.size(), big_endian_data(exidx->owner));
      const uint32_t word = first.u32();
      if (first.ok() && word != text->virtual_address && last_exidx) {
        elf32_arm_add_exidx_cantunwind_at_end(last_text, last_exidx);
        last_kind = unwind_kind::cantunwind;
      }
    }
    const uint32_t entry_count = static_cast<uint32_t>(bytes.size() / kEntrySize);
    for (uint32_t e = 0; e < entry_count; ++e) {
      entries.skip(4);
      const uint32_t second = entries.u32();
      if (!entries.ok()) break;
      bool remove = false;
      if (second == EXIDX_CANTUNWIND) {
        remove = last_kind == unwind_kind::cantunwind;
        last_kind = unwind_kind::cantunwind;
      } else if (second & 0x80000000u) {
        remove =
            merge_exidx_entries && last_kind == unwind_kind::inline_word && last_inline == second;
        last_kind = unwind_kind::inline_word;
        last_inline = second;
      } else {
        last_kind = unwind_kind::table;
      }
      if (remove && !relocatable) delete_entry(exidx, e);
    }
    last_exidx = exidx;
    last_text = text;
  }
  // The code after the last entry cannot be unwound.
  if (!relocatable && last_exidx && last_kind != unwind_kind::cantunwind)
    elf32_arm_add_exidx_cantunwind_at_end(last_text, last_exidx);
  return true;
}

namespace {

// The relocations an edited index input has just added to its output section (the last
// `appended` of `data`) follow their entries: those of deleted entries are dropped, the
// others move back one entry per deletion before theirs, and an entry inserted at the end
// gets its R_ARM_PREL31 against the section symbol of its code's output section.
void move_input_relocs(tov *output, tov_link_info *info, asection *section,
                       tov_elf_section_reloc_data *data, uint64_t appended, uint64_t in_count,
                       bool add_insert) {
  Elf_Internal_Shdr *header = data->header;
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  const bool rela = header->sh_entsize == layout->rela_size;
  if (!rela && header->sh_entsize != layout->rel_size)
    _tov_abort_internal_error("elf32-arm", __LINE__, "move_input_relocs");
  const uint64_t size = header->sh_entsize;
  const uint64_t room = header->sh_size / size;
  if (!header->contents || data->count > room || appended > data->count) return;
  auto swap_in = rela ? layout->swap_rela_in : layout->swap_rel_in;
  auto swap_out = rela ? layout->swap_rela_out : layout->swap_rel_out;

  // Per input entry: deleted or not, and the deletions before it.
  const elf32_arm_section_info *si = elf32_arm_section_data_of(section);
  std::vector<uint32_t> before(static_cast<size_t>(in_count) + 1, 0);
  std::vector<bool> gone(static_cast<size_t>(in_count), false);
  const arm_unwind_table_edit *last = nullptr;
  for (const arm_unwind_table_edit *e = si->link->exidx_edits; e; e = e->next) {
    last = e;
    if (e->type == ARM_EXIDX_DELETE && e->index < in_count) gone[e->index] = true;
  }
  for (uint64_t i = 0; i < in_count; ++i) before[i + 1] = before[i] + (gone[i] ? 1 : 0);

  asection *os = section->destination_section;
  const tov_vma start =
      (info->output_kind == 2 ? 0 : os->virtual_address) + section->offset_in_destination;
  const uint64_t first = data->count - appended;
  uint64_t to = first;
  for (uint64_t i = first; i < data->count; ++i) {
    Elf_Internal_Rela r[3] = {};
    swap_in(output, header->contents + i * size, r);
    const uint64_t entry = r[0].r_offset >= start ? (r[0].r_offset - start) / kEntrySize : in_count;
    if (entry < in_count) {
      if (gone[entry]) continue;
      r[0].r_offset -= uint64_t{before[entry]} * kEntrySize;
    }
    swap_out(output, r, header->contents + to * size);
    if (data->symbol_entries) data->symbol_entries[to] = data->symbol_entries[i];
    ++to;
  }
  data->count = static_cast<uint32_t>(to);
  if (!add_insert || !last || last->type != ARM_EXIDX_INSERT_CANTUNWIND ||
      last->index != ARM_EXIDX_AT_END || data->count >= room)
    return;
  const asection *text = last->linked_section;
  if (!text || !text->destination_section || section->size < kEntrySize) return;
  Elf_Internal_Rela r[3] = {};
  r[0].r_offset = start + section->size - kEntrySize;
  r[0].r_info = static_cast<uint64_t>(text->destination_section->format_index) << 8 | kRArmPrel31;
  if (rela) r[0].r_addend = static_cast<int64_t>(text->offset_in_destination + text->size);
  swap_out(output, r, header->contents + uint64_t{data->count} * size);
  if (data->symbol_entries) data->symbol_entries[data->count] = nullptr;
  data->count++;
}

// Carries the edits over to the relocations the input's own were copied to, when the
// link keeps relocations in its output.
void move_output_relocs(tov *output, tov_link_info *info, asection *section, uint64_t in_count) {
  const elf32_arm_section_info *si = elf32_arm_section_data_of(section);
  const elf_section_info *isi = elf_section_info_of(section);
  asection *os = section->destination_section;
  elf_section_info *osi = os ? elf_section_info_of(os) : nullptr;
  if (!si || !si->link || !si->link->exidx_edits || !isi || !osi) return;
  if (info->output_kind != 2 && !info->keep_relocs_in_output) return;
  bool inserted = false;
  for (const tov_elf_section_reloc_data *in : {&isi->rel, &isi->rela}) {
    if (!in->header || !in->header->sh_entsize) continue;
    tov_elf_section_reloc_data *out = nullptr;
    if (osi->rel.header && osi->rel.header->sh_entsize == in->header->sh_entsize)
      out = &osi->rel;
    else if (osi->rela.header && osi->rela.header->sh_entsize == in->header->sh_entsize)
      out = &osi->rela;
    if (!out) continue;
    move_input_relocs(output, info, section, out, in->header->sh_size / in->header->sh_entsize,
                      in_count, !inserted);
    inserted = true;
  }
  if (!inserted) {
    // An input without relocations still gets the one its insert needs.
    tov_elf_section_reloc_data *out = osi->rel.header    ? &osi->rel
                                      : osi->rela.header ? &osi->rela
                                                         : nullptr;
    if (out) move_input_relocs(output, info, section, out, 0, in_count, true);
  }
}

}  // namespace

bool elf32_arm_write_exidx_section(tov *output, tov_link_info *info, asection *section,
                                   const tov_byte *contents) {
  const bool relocatable = info->output_kind == 2;
  const elf32_arm_section_info *si = elf32_arm_section_data_of(section);
  const arm_unwind_table_edit *edit = si && si->link ? si->link->exidx_edits : nullptr;
  const tov_size_type in_size = section->original_size ? section->original_size : section->size;
  const uint64_t in_count = contents ? in_size / kEntrySize : 0;
  const uint64_t out_count = section->size / kEntrySize;
  auto *out = static_cast<tov_byte *>(calloc(section->size ? section->size : 1, 1));
  if (!out) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  const bool big = big_endian_data(output);
  tov_io::ByteCursor in(contents, contents ? in_size : 0, big);
  asection *os = section->destination_section;
  const tov_vma base = os && os != &tov_abs_section ? os->virtual_address : 0;
  void (*put32)(uint64_t, void *) = output->target->data_put_32;
  // What moving entries does to their PREL31 words: entries after a deleted one sit 8
  // bytes nearer to what they point at, those after an insert 8 bytes further.
  uint32_t moved = 0;
  uint64_t in_index = 0, out_index = 0;
  while (out_index < out_count) {
    const bool at_edit = edit && (edit->index == in_index ||
                                  (edit->index == ARM_EXIDX_AT_END && in_index >= in_count));
    if (at_edit && edit->type == ARM_EXIDX_DELETE) {
      in.skip(kEntrySize);
      ++in_index;
      moved += kEntrySize;
      edit = edit->next;
      continue;
    }
    tov_byte *place = out + out_index * kEntrySize;
    if (at_edit) {
      const asection *text = edit->linked_section;
      uint32_t first = 0;
      if (text && text->destination_section) {
        const tov_vma end = text->offset_in_destination + text->size;
        if (relocatable) {
          first = static_cast<uint32_t>(end);
        } else {
          const tov_vma here = base + section->offset_in_destination + out_index * kEntrySize;
          first = static_cast<uint32_t>(text->destination_section->virtual_address + end - here);
        }
      }
      put32(first & kPrel31Mask, place);
      put32(EXIDX_CANTUNWIND, place + 4);
      moved -= kEntrySize;
      edit = edit->next;
      ++out_index;
      continue;
    }
    if (in_index >= in_count) break;  // an edit beyond the entries: the rest stays zero
    uint32_t first = in.u32();
    uint32_t second = in.u32();
    if (!in.ok()) break;
    if (!(first & 0x80000000u)) first = (first + moved) & kPrel31Mask;
    if (second != EXIDX_CANTUNWIND && !(second & 0x80000000u))
      second = (second + moved) & kPrel31Mask;
    put32(first, place);
    put32(second, place + 4);
    ++in_index;
    ++out_index;
  }
  bool ok = true;
  if (!(section->flags & TOV_SF_REMOVED_FROM_OUTPUT) && (section->flags & TOV_SF_LOADED) && os &&
      os != &tov_abs_section && section->size)
    ok = tov_set_section_contents(
        output, os, out, static_cast<file_ptr>(section->offset_in_destination), section->size);
  free(out);
  move_output_relocs(output, info, section, in_count);
  return ok;
}

void elf32_arm_update_exidx_relocs(asection *section, tov_elf_section_reloc_data *data) {
  if (!section || !data || !data->header || !section->owner) return;
  if (!elf32_arm_data_of(section->owner) || header_type(section) != SHT_ARM_EXIDX) return;
  // Relocations of deleted entries were dropped as their inputs were written: the
  // section holds no more than the count.
  const uint64_t entry_size = data->header->sh_entsize;
  if (entry_size && data->header->sh_size / entry_size > data->count)
    data->header->sh_size = uint64_t{data->count} * entry_size;
}
