// Two passes of the final link over relocations already written into output relocation
// sections: the global symbols' final ".symtab" indexes go into the relocations written
// before the symbols had them, each section is ordered by offset, and the dynamic
// relocation section is ordered relative relocations first, then by symbol.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

// Finishes relocations in place, on entries already encoded in memory. elf_link_adjust_relocs
// takes one output relocation section: it patches in symbol indexes from the parallel
// symbol_entries array, lets the back end update the result, and may then sort by offset, which
// has to come last because it breaks the pairing with that array. elf_link_sort_dynamic_relocs
// works on the contents of the input sections linked into the dynamic relocation section: it
// decodes them into one record array, sorts that twice, may move the PLT input section to the end
// of the list, and writes the records back in list order.
constexpr const char *kSource = "elflink";

// The offset is decoded once per entry, so the sort compares and moves these small keys instead of
// the external entries.
struct offset_key {
  uint64_t offset;
  uint64_t index;  // position before the sort: equal offsets keep their order
};

typedef tov_vma (*offset_reader)(const void *external);

// r_offset is the first field of both REL and RELA entries, so a reader given the start of an
// entry needs just the word size and the byte order of the headers, and no full swap-in.
offset_reader reader_for(const tov *output, unsigned arch_bits) {
  tov_byte_order order = output->target->header_endianness;
  if (order != TOV_ORDER_BIG_ENDIAN && order != TOV_ORDER_LITTLE_ENDIAN)
    _tov_abort_internal_error(kSource, 9612, "elf_link_adjust_relocs");
  bool big = order == TOV_ORDER_BIG_ENDIAN;
  if (arch_bits == 64) return big ? elf_get_u64_swapped : elf_get_u64_native;
  return big ? elf_get_u32_swapped : elf_get_u32_native;
}

// Orders `count` external relocations of `entry_size` bytes at `base` by r_offset, equal
// offsets in their present order. The relocations of each input are mostly in order
// already; a section that is wholly in order is left as it is.
bool sort_by_offset(tov_byte *base, uint64_t count, unsigned entry_size, offset_reader read) {
  auto *keys = static_cast<offset_key *>(tov_malloc(count * sizeof(offset_key)));
  if (!keys) return false;
  bool ordered = true;
  for (uint64_t i = 0; i < count; ++i) {
    keys[i] = {read(base + i * entry_size), i};
    if (i && keys[i].offset < keys[i - 1].offset) ordered = false;
  }
  if (ordered) {
    free(keys);
    return true;
  }
  // std::sort is not stable, so the index breaks ties: offsets 8, 4, 8 give keys (8,0), (4,1),
  // (8,2) and the entries come out as 1, 0, 2.
  std::sort(keys, keys + count, [](const offset_key &a, const offset_key &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
  });
  // A key names its entry's old position, so the entries are gathered in a second buffer; moving
  // them within base would overwrite some still to be read. If this allocation fails, base is
  // unchanged.
  auto *sorted = static_cast<tov_byte *>(tov_malloc(count * entry_size));
  if (!sorted) {
    free(keys);
    return false;
  }
  for (uint64_t i = 0; i < count; ++i)
    memcpy(sorted + i * entry_size, base + keys[i].index * entry_size, entry_size);
  memcpy(base, sorted, count * entry_size);
  free(sorted);
  free(keys);
  return true;
}

}  // namespace

bool elf_link_adjust_relocs(tov *output, asection *section, tov_elf_section_reloc_data *data,
                            bool sort, tov_link_info *info) {
  Elf_Internal_Shdr *header = data->header;
  if (!header) return true;  // no relocations of this kind
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  void (*swap_in)(tov *, const void *, Elf_Internal_Rela *);
  void (*swap_out)(tov *, const Elf_Internal_Rela *, void *);
  // The section's entry size alone selects the REL or RELA routines, and a size matching neither
  // aborts. This also guarantees a nonzero divisor for the capacity check below.
  if (header->sh_entsize == layout->rel_size) {
    swap_in = layout->swap_rel_in;
    swap_out = layout->swap_rel_out;
  } else if (header->sh_entsize == layout->rela_size) {
    swap_in = layout->swap_rela_in;
    swap_out = layout->swap_rela_out;
  } else {
    _tov_abort_internal_error(kSource, 9548, "elf_link_adjust_relocs");
  }
  unsigned per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  if (per > 3) _tov_abort_internal_error(kSource, 9551, "elf_link_adjust_relocs");
  const unsigned entry_size = static_cast<unsigned>(header->sh_entsize);
  const unsigned shift = layout->arch_bits == 64 ? 32 : 8;
  const uint64_t type_mask = layout->arch_bits == 64 ? 0xffffffffu : 0xffu;
  const uint64_t count = data->count;
  // Bounds the loops below: count entries must lie within sh_size bytes of contents. An empty
  // section passes even without contents.
  if (count && (!header->contents || count > header->sh_size / entry_size)) {
    elflink_soft_assert(9560);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  elf_link_hash_entry **entries = data->symbol_entries;
  for (uint64_t i = 0; entries && i < count; ++i) {
    elf_link_hash_entry *h = entries[i];
    if (!h) continue;
    // elf_reloc_link_order sets the index to -2 when a relocation is waiting for its symbol's
    // output index. If it is still -2 here under section garbage collection, the symbol got no
    // index, and the link fails with a message instead of writing a relocation without its symbol.
    if (h->index == -2 && info->gc_sections && !info->keep_exported_in_gc) {
      _tov_report_message(
          "%pB:%pA: error: relocation references symbol %s which was removed by garbage "
          "collection",
          output, section, h->root.root.string);
      _tov_report_message("%pB:%pA: error: try relinking with --gc-keep-exported enabled", output,
                          section);
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    if (h->index < 0) {
      // No output symbol to point at: the relocation keeps symbol 0.
      elflink_soft_assert(9588);
      continue;
    }
    tov_byte *at = header->contents + i * entry_size;
    Elf_Internal_Rela relocs[3];
    swap_in(output, at, relocs);
    // Replaces the symbol and keeps the type bits in each internal relocation of the entry. With
    // index 5 and type 1, r_info becomes 0x500000001 for 64-bit and 0x501 for 32-bit.
    for (unsigned k = 0; k < per; ++k)
      relocs[k].r_info = static_cast<uint64_t>(h->index) << shift | (relocs[k].r_info & type_mask);
    swap_out(output, relocs, at);
  }

  // The hook runs once the symbol indexes are in place but before sorting, while symbol_entries
  // still lines up with the relocations.
  const elf_backend_link_hooks *hooks = elf_link_hooks_of(output);
  if (hooks && hooks->update_relocs) hooks->update_relocs(section, data);

  if (sort && count) {
    if (entry_size > 24) _tov_abort_internal_error(kSource, 9629, "elf_link_adjust_relocs");
    if (!sort_by_offset(header->contents, count, entry_size, reader_for(output, layout->arch_bits)))
      return false;
    // The slots no longer follow the relocations.
    free(data->symbol_entries);
    // Clearing the pointer also makes a later call skip the index loop, which would otherwise
    // patch symbols into entries that have since moved.
    data->symbol_entries = nullptr;
  }
  return true;
}

namespace {

// Which of ".rela.dyn" and ".rel.dyn" holds the dynamic relocations when both are
// non-empty: the sizes of their inputs vote. 0 for none (an error was reported).
asection *choose_dynamic_reloc_section(tov *output, const elf_class_layout *layout) {
  asection *rela = tov_lookup_section(output, ".rela.dyn");
  asection *rel = tov_lookup_section(output, ".rel.dyn");
  bool have_rela = rela && rela->size != 0, have_rel = rel && rel->size != 0;
  if (!have_rela && !have_rel) return nullptr;
  if (!have_rela || !have_rel) return have_rela ? rela : rel;
  enum { none, vote_rela, vote_rel } vote = none;
  for (asection *s : {rela, rel})
    for (tov_link_order *o = s->first_link_order; o; o = o->next) {
      if (o->kind != TOV_LINK_ORDER_INDIRECT) continue;
      tov_size_type size = o->input_section->size;
      // An input votes only if its size fits one format. With entries of 24 and 16 bytes, 72 votes
      // RELA, 32 votes REL, 48 fits both and abstains, and 40 fits neither and is an error. An
      // empty input abstains too.
      bool by_rela = size % layout->rela_size == 0, by_rel = size % layout->rel_size == 0;
      if (by_rela == by_rel) {
        if (by_rela) continue;
        _tov_report_message("%pB: unable to sort relocs - they are of an unknown size", output);
        tov_set_error(TOV_ERR_INVALID_OPERATION);
        return nullptr;
      }
      auto here = by_rela ? vote_rela : vote_rel;
      if (vote != none && vote != here) {
        _tov_report_message("%pB: unable to sort relocs - they are in more than one size", output);
        tov_set_error(TOV_ERR_INVALID_OPERATION);
        return nullptr;
      }
      vote = here;
    }
  // If every input abstained, the RELA section is chosen.
  return vote == vote_rel ? rel : rela;
}

int compare_relative_first(const elf_dynamic_reloc_sort_record &a,
                           const elf_dynamic_reloc_sort_record &b) {
  return elf_compare_relocs_relative_first(&a, &b);
}
int compare_by_group(const elf_dynamic_reloc_sort_record &a,
                     const elf_dynamic_reloc_sort_record &b) {
  return elf_compare_relocs_by_offset(&a, &b);
}

}  // namespace

// Returns the number of leading relative relocations. A result of 0 can mean that there were none
// or that sorting was skipped; *sorted is set only when the records were written back, so a caller
// can tell the two apart by presetting it.
uint64_t elf_link_sort_dynamic_relocs(tov *output, tov_link_info *info, asection **sorted) {
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  asection *dynamic = choose_dynamic_reloc_section(output, layout);
  if (!dynamic) return 0;
  const bool is_rela = strcmp(dynamic->name, ".rela.dyn") == 0;
  const unsigned external_size = is_rela ? layout->rela_size : layout->rel_size;
  void (*swap_in)(tov *, const void *, Elf_Internal_Rela *) =
      is_rela ? layout->swap_rela_in : layout->swap_rel_in;
  void (*swap_out)(tov *, const Elf_Internal_Rela *, void *) =
      is_rela ? layout->swap_rela_out : layout->swap_rel_out;
  // One internal relocation per external one: the records hold one.
  if (layout->relocs_per_external > 1) return 0;

  tov_size_type total = 0;
  for (tov_link_order *o = dynamic->first_link_order; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_INDIRECT) total += o->input_section->size;
  const unsigned octets = tov_file_target_byte_octets(output, dynamic);
  // The sort needs the indirect inputs to account for the whole section. If other link orders
  // contribute bytes, the totals differ and the section is left unsorted.
  if (total != dynamic->size || total / external_size == 0) return 0;
  const uint64_t count = total / external_size;
  auto *records = static_cast<elf_dynamic_reloc_sort_record *>(
      tov_zmalloc(count * sizeof(elf_dynamic_reloc_sort_record)));
  if (!records) {
    // Running out of memory is not an error for the link: it warns, if there is a callback, and
    // leaves the relocations in their present order.
    if (info->callbacks && info->callbacks->symbol_warning)
      info->callbacks->symbol_warning(info, "not enough memory to sort relocations", nullptr,
                                      output, nullptr, 0);
    return 0;
  }

  const elf_backend_link_hooks *hooks = elf_link_hooks_of(output);
  const uint64_t symbol_mask = layout->arch_bits == 64 ? ~uint64_t{0xffffffff} : ~uint64_t{0xff};
  for (tov_link_order *o = dynamic->first_link_order; o; o = o->next) {
    if (o->kind != TOV_LINK_ORDER_INDIRECT) continue;
    asection *in = o->input_section;
    if (in->size == 0) continue;
    // The input's place in the section gives its first record: offset 48 with 24-byte entries and
    // one octet per byte is record 2.
    uint64_t first = o->input_section->offset_in_destination * octets / external_size;
    uint64_t n = in->size / external_size;
    // Testing first against count before subtracting keeps count - first from wrapping, so no
    // input can write past the record array.
    if (!in->contents || first > count || n > count - first) {
      free(records);
      return 0;
    }
    for (uint64_t k = 0; k < n; ++k) {
      elf_dynamic_reloc_sort_record &r = records[first + k];
      swap_in(output, in->contents + k * external_size, &r.rela);
      r.reloc_class = hooks && hooks->dynamic_reloc_sort_class
                          ? hooks->dynamic_reloc_sort_class(info, in, &r.rela)
                          : 0;
      // The key serves twice: it carries the symbol mask during the first sort and is overwritten
      // with a group offset for the second.
      r.key = symbol_mask;
    }
  }

  // Relative relocations first, then by symbol and offset.
  std::stable_sort(records, records + count,
                   [](const auto &a, const auto &b) { return compare_relative_first(a, b) < 0; });
  uint64_t relative = 0;
  while (relative < count && records[relative].reloc_class == 1) ++relative;
  // The rest by class, each symbol's group where its first relocation lies.
  for (uint64_t i = relative; i < count;) {
    // Relies on the first sort having put relocations of one symbol next to each other. Each run
    // shares the offset of its first member: a symbol with offsets 0x20 and 0x48 gets key 0x20 on
    // both records.
    uint64_t j = i;
    const uint64_t symbol = records[i].rela.r_info & symbol_mask;
    const uint64_t group_offset = records[i].rela.r_offset;
    for (; j < count && (records[j].rela.r_info & symbol_mask) == symbol; ++j)
      records[j].key = group_offset;
    i = j;
  }
  // The relative relocations are left out of this sort, so they stay at the front and the returned
  // count remains true.
  std::stable_sort(records + relative, records + count,
                   [](const auto &a, const auto &b) { return compare_by_group(a, b) < 0; });

  // PLT relocations kept in this section go last, their input section after the others
  // (DT_JMPREL points at them).
  elf_link_table *table = elf_table_of(info);
  asection *plt_relocs = table ? table->plt_reloc_section : nullptr;
  if (plt_relocs && plt_relocs->destination_section == dynamic) {
    uint64_t plt_count = 0;
    while (plt_count < count && records[count - 1 - plt_count].reloc_class == 4) ++plt_count;
    // The section is moved only if the class 4 records at the tail fill it exactly. Writing back
    // in list order then puts those records, and no others, into it.
    if (plt_count && plt_count * external_size == plt_relocs->size * octets) {
      tov_link_order *prev = nullptr, *o = dynamic->first_link_order;
      for (; o && !(o->kind == TOV_LINK_ORDER_INDIRECT && o->input_section == plt_relocs);
           prev = o, o = o->next) {
      }
      // Nothing moves if the section was not found or is already last. Otherwise it is unlinked
      // first and then appended, with its next pointer cleared to end the list.
      if (o && o->next) {
        (prev ? prev->next : dynamic->first_link_order) = o->next;
        dynamic->last_link_order->next = o;
        o->next = nullptr;
        dynamic->last_link_order = o;
      }
    }
  }

  uint64_t written = 0;
  for (tov_link_order *o = dynamic->first_link_order; o; o = o->next) {
    if (o->kind != TOV_LINK_ORDER_INDIRECT) continue;
    asection *in = o->input_section;
    // Offsets are recomputed because the list order may have changed. After 3 records of 24 bytes,
    // the next input starts at 72 with one octet per byte.
    in->offset_in_destination = written * external_size / octets;
    uint64_t n = in->size / external_size;
    for (uint64_t k = 0; k < n && written < count; ++k, ++written)
      swap_out(output, &records[written].rela, in->contents + k * external_size);
  }
  free(records);
  *sorted = dynamic;
  return relative;
}
