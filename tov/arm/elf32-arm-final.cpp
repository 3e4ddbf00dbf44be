// The ARM final link slot, the unwind-table garbage-collection pass, and the section
// writer's hooks. Stubs and glue are written after the ELF final link from the sections
// that the link laid out for them. Every writer of code that passes through the section
// writer (relocations, glue, BX veneers, stubs, erratum branches and veneers) stores it
// in the output's data byte order; in a BE8 image the section writer then turns its
// ARM words and Thumb halfwords little-endian by the section's map.

#include "tov/arm/elf32-arm-final.h"

#include <algorithm>
#include <span>

#include "tov/arm/elf32-arm-cortex-a8.h"
#include "tov/arm/elf32-arm-cmse.h"
#include "tov/arm/elf32-arm-errata.h"
#include "tov/arm/elf32-arm-exidx.h"
#include "tov/cursor.h"
#include "tov/writer.h"

namespace {

constexpr const char *kGlueSections[] = {".glue_7", ".glue_7t", ".vfp11_veneer",
                                         ".text.stm32l4xx_veneer", ".v4_bx"};

bool in_output(const asection *s) {
  return s && s->destination_section && s->destination_section != &tov_abs_section &&
         !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

// Stores a linker-made section's contents into its output section, unless the section
// writer wrote them.
bool store_linker_section(tov *output, tov_link_info *info, asection *s) {
  if (!in_output(s) || s->size == 0) return true;
  if (!s->contents) return true;
  if (elf32_arm_write_section(output, info, s, s->contents)) return true;
  return tov_set_section_contents(output, s->destination_section, s->contents,
                                  static_cast<file_ptr>(s->offset_in_destination), s->size);
}

uint32_t header_type(const asection *s) {
  const elf_section_info *si = elf_section_info_of(s);
  return si ? si->header.sh_type : 0;
}

bool output_big_endian(const tov *output) {
  return output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Reverses the bytes of each whole unit of `width` bytes in [start, end).
void reverse_units(std::span<tov_byte> bytes, uint64_t start, uint64_t end, unsigned width) {
  for (uint64_t at = start; at + width <= end; at += width) {
    tov_io::ByteCursor in(bytes.data(), bytes.size(), false);
    in.seek(at);
    const uint64_t unit = width == 4 ? in.u32() : in.u16();
    if (!in.ok()) return;
    tov_io::ByteWriter<true> out(std::in_place, bytes);
    out.patch_at(static_cast<size_t>(at), unit, width);
  }
}

// BE8: the code of a section, written big-endian like its data, goes out little-endian.
// The map's spans tell ARM words ('a') from Thumb halfwords ('t') and data ('d'), which
// stays; bytes of a span that make no whole unit stay too. A span may not reach past the
// section, whatever its mapping symbols say.
void swap_code_by_map(elf32_arm_section_link_data *link, std::span<tov_byte> bytes) {
  elf32_arm_map_entry *map = link->map;
  const uint32_t count = link->map_count;
  std::sort(map, map + count, [](const elf32_arm_map_entry &a, const elf32_arm_map_entry &b) {
    return elf32_arm_compare_map_entries(&a, &b) < 0;
  });
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t start = map[i].vma;
    uint64_t end = i + 1 < count ? map[i + 1].vma : bytes.size();
    if (end > bytes.size()) end = bytes.size();
    if (start >= end) continue;
    if (map[i].type == 'a')
      reverse_units(bytes, start, end, 4);
    else if (map[i].type == 't')
      reverse_units(bytes, start, end, 2);
  }
}

// Whether code is stored big-endian: in a big-endian output without BE8, or in a
// little-endian one with it.
bool code_big_endian(const elf32_arm_link_table *table, const tov *output) {
  return output_big_endian(output) != (table->byteswap_code != 0);
}

}  // namespace

tov_byte *elf32_arm_store_thumb2_insn(elf32_arm_link_table *table, tov *output, tov_byte *place,
                                      uint32_t insn) {
  elf32_arm_store_thumb16_insn(table, output, place, static_cast<uint16_t>(insn >> 16));
  return elf32_arm_store_thumb16_insn(table, output, place + 2, static_cast<uint16_t>(insn));
}

tov_byte *elf32_arm_store_thumb16_insn(elf32_arm_link_table *table, tov *output, tov_byte *place,
                                       uint16_t insn) {
  tov_io::with_byte_writer(
      code_big_endian(table, output), [&](auto &w) { w.put16(insn); },
      std::span<tov_byte>(place, 2));
  return place + 2;
}

bool elf32_arm_final_link_and_glue(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    _tov_set_invalid_operation();
    return false;
  }
  if (!tov_elf_final_link(output, info)) return false;
  // The glue and stub sections' maps come with their mapping symbols, which a link that
  // strips all symbols does not write; BE8 code needs the maps all the same.
  if (table->byteswap_code && info->strip_mode == 3 && info->output_kind != 2 &&
      !elf32_arm_record_linker_code_maps(info))
    return false;

  // Each stub section once: by the group whose link section it serves first.
  if (table->stub_groups)
    for (uint32_t id = 0; id <= table->top_id; ++id) {
      const elf32_arm_stub_group &g = table->stub_groups[id];
      if (!g.stub_section || !g.link_section || g.link_section->id != id) continue;
      if (!store_linker_section(output, info, g.stub_section)) return false;
    }
  // The secure-gateway veneers serve no group.
  if (!store_linker_section(output, info, table->cmse_stub_section)) return false;

  if (table->glue_owner)
    for (const char *name : kGlueSections) {
      asection *s = tov_lookup_section(table->glue_owner, name);
      if (s && !store_linker_section(output, info, s)) return false;
    }
  return true;
}

// Before the output is written: with interworking through glue rather than BLX, every
// global symbol that has an ARM-to-Thumb glue symbol gets its glue written.
void elf32_arm_before_write(tov *, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || table->use_blx) return;
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *entry, void *data) {
        return elf32_arm_write_symbol_glue(elf_entry(entry), static_cast<tov_link_info *>(data));
      },
      info);
}

bool elf32_arm_gc_keep_cmse_entries(tov_link_info *info, elf_gc_mark_hook_fn mark) {
  if (!_tov_elf_gc_keep_linked_sections(info, mark)) return false;
  bool marked_any = false;
  // Each pass keeps the tables of code kept by the pass before; one pass over the
  // sections keeps every table whose code is kept, since tables describe no tables. The
  // first also keeps the secure gateways' functions, which nothing may call from here.
  for (bool again = true, first = true; again; first = false) {
    again = false;
    if (first && !elf32_arm_gc_keep_cmse_special_symbols(info, mark, &marked_any)) return false;
    for (tov *file = info->input_files; file; file = file->link.next) {
      if (!elf32_arm_data_of(file)) continue;
      for (asection *s = file->sections; s; s = s->next) {
        if (s->gc_keep || header_type(s) != SHT_ARM_EXIDX) continue;
        const elf_section_info *si = elf_section_info_of(s);
        if (!si || !si->linked_to || !si->linked_to->gc_keep) continue;
        if (!_tov_elf_gc_keep_section(info, s, mark)) return false;
        again = marked_any = true;
      }
    }
  }
  if (marked_any && !_tov_elf_gc_keep_linked_sections(info, mark)) return false;
  return true;
}

uint32_t elf32_arm_extra_reloc_count(asection *section) {
  if (!section || !elf32_arm_data_of(section->owner)) return 0;
  const elf32_arm_section_info *si = elf32_arm_section_data_of(section);
  return si && si->link ? si->link->extra_reloc_count : 0;
}

bool elf32_arm_write_section(tov *output, tov_link_info *info, asection *section,
                             tov_byte *contents) {
  if (!elf32_arm_table_of(info) || !section || !elf32_arm_data_of(section->owner)) return false;
  elf32_arm_section_info *si = elf32_arm_section_data_of(section);
  if (!si) return false;
  // Unwind tables are always written here, with their edits carried out.
  if (header_type(section) == SHT_ARM_EXIDX)
    return elf32_arm_write_exidx_section(output, info, section, contents);
  if (!si->link) return false;
  elf32_arm_section_link_data *link = si->link;
  // The erratum branches and veneers go into the contents, which the caller then writes.
  // An out-of-range branch is a link error, reported there.
  elf32_arm_write_vfp11_errata(output, info, section, contents);
  elf32_arm_write_stm32l4xx_errata(output, info, section, contents);
  // Branches that meet the Cortex-A8 erratum go to their veneers; a veneer out of reach
  // is a link error, reported there.
  if (elf32_arm_table_of(info)->fix_cortex_a8)
    elf32_arm_write_cortex_a8_branches(info, section, contents);
  if (link->map_count == 0 || link->map_count == static_cast<uint32_t>(-1)) return false;
  // A relocatable output stays as its inputs are: the link that takes it in relocates
  // its code big-endian and turns it then.
  if (elf32_arm_table_of(info)->byteswap_code && info->output_kind != 2 && contents)
    swap_code_by_map(link, std::span<tov_byte>(contents, static_cast<size_t>(section->size)));
  // The map has served its purpose (its storage is the file's pool): a section with edits
  // is written once.
  link->map = nullptr;
  link->map_count = static_cast<uint32_t>(-1);
  link->map_room = 0;
  return false;
}
