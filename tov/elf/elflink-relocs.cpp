// Reading an input section's relocations into one internal array (cached under the
// link's memory budget), scanning a file's relocations for its back end, copying
// relocations into an output relocation section, the section of a relocation's symbol,
// and the archive-map lookup with its record of first definitions.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

// Reads, checks and copies relocations, and answers symbol questions for the link.
// _tov_elf_read_section_relocs sizes one internal array, fills it with the REL entries and then
// the RELA entries through read_reloc_block, and caches it on the section if asked to keep it.
// _tov_elf_scan_section_relocs asks _tov_elf_link_dynamic_check before each read whether the
// memory budget still allows caching, passes the array to a back end action, and frees it if it
// was not cached. The append, symbol section and archive lookups stand apart from that path and
// rely on tables their callers have set up.
bool read_reloc_block(tov *input, asection *section, const Elf_Internal_Shdr *header,
                      Elf_Internal_Rela *out, uint64_t capacity) {
  const elf_class_layout *layout = elf_backend_of(input)->layout;
  void (*swap)(tov *, const void *, Elf_Internal_Rela *);
  unsigned entry;
  if (header->sh_entsize == layout->rel_size) {
    swap = layout->swap_rel_in;
    entry = layout->rel_size;
  } else if (header->sh_entsize == layout->rela_size) {
    swap = layout->swap_rela_in;
    entry = layout->rela_size;
  } else {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  ufile_ptr readable = tov_readable_size(input);
  // A readable size of 0 sets no limit here; otherwise a section larger than the file is refused
  // before its buffer is allocated.
  if (readable != 0 && header->sh_size > readable) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  uint64_t count = header->sh_size / entry;
  // The header may hold more entries than the caller's array has room for; the surplus is not
  // read.
  if (count > capacity) count = capacity;
  if (count == 0) return true;
  auto *buffer = static_cast<tov_byte *>(tov_malloc(count * entry));
  if (!buffer) return false;
  bool ok = tov_seek(input, static_cast<file_ptr>(header->sh_offset), SEEK_SET) == 0 &&
            tov_read(buffer, count * entry, input) == count * entry;
  // A short read may leave no error set, so one is supplied; an error already recorded is kept.
  if (!ok && tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
  elf_file_data *data = elf_file_data_of(input);
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  uint64_t nsyms = symtab.sh_size && layout->sym_size ? symtab.sh_size / layout->sym_size : 0;
  unsigned shift = layout->arch_bits == 64 ? 32 : 8;
  for (uint64_t i = 0; ok && i < count; ++i) {
    Elf_Internal_Rela *r = out + i * layout->relocs_per_external;
    swap(input, buffer + i * entry, r);
    uint64_t symbol = r->r_info >> shift;
    // Without a symbol table only symbol 0, meaning no symbol, is valid. Otherwise the index must
    // be below the symbol count: a 240-byte table of 24-byte symbols holds 10, so index 10 is
    // refused.
    if (symtab.sh_size == 0) {
      if (symbol != 0) {
        _tov_report_message(
            "%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the "
            "object file has no symbol table",
            input, static_cast<unsigned long>(symbol), static_cast<unsigned long>(r->r_offset),
            section);
        tov_set_error(TOV_ERR_BAD_VALUE);
        ok = false;
      }
    } else if (symbol >= nsyms) {
      _tov_report_message(
          "%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'", input,
          static_cast<unsigned long>(symbol), static_cast<unsigned long>(nsyms),
          static_cast<unsigned long>(r->r_offset), section);
      tov_set_error(TOV_ERR_BAD_VALUE);
      ok = false;
    }
  }
  free(buffer);
  return ok;
}

uint64_t header_entries(const Elf_Internal_Shdr *h) {
  return h && h->sh_entsize ? h->sh_size / h->sh_entsize : 0;
}

// Whether a relocation section claims no more bytes than the file holds: checked before the
// internal array, whose size the header's count sets, is allocated.
bool reloc_header_within_file(tov *input, const Elf_Internal_Shdr *h) {
  if (!h) return true;
  ufile_ptr readable = tov_readable_size(input);
  if (readable != 0 && h->sh_size > readable) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  return true;
}

}  // namespace

// Use the returned pointer, not the buffer passed in: an array cached earlier is returned even
// when the caller supplies one. With keep set, a newly allocated array belongs to the file's pool
// and must not be freed by the caller; without it, the caller frees it. Null covers both failure
// and a section that has no relocations.
Elf_Internal_Rela *_tov_elf_read_section_relocs(tov *input, tov_link_info *info, asection *section,
                                                void *, Elf_Internal_Rela *internal, bool keep) {
  elf_section_info *si = elf_section_info_of(section);
  if (!si) return nullptr;
  if (si->relocs) return si->relocs;
  if (section->reloc_count == 0) return nullptr;
  const elf_class_layout *layout = elf_backend_of(input)->layout;
  uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  uint64_t total = uint64_t{section->reloc_count} * per;
  uint64_t rel_count = header_entries(si->rel.header);
  uint64_t rela_count = header_entries(si->rela.header);
  // Both headers together must supply at least reloc_count entries, or the tail of the array would
  // never be filled.
  if (rel_count + rela_count < section->reloc_count) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  if (!reloc_header_within_file(input, si->rel.header) ||
      !reloc_header_within_file(input, si->rela.header))
    return nullptr;
  Elf_Internal_Rela *buffer = internal;
  bool allocated = false;
  if (!buffer) {
    size_t bytes = total * sizeof(Elf_Internal_Rela);
    buffer =
        static_cast<Elf_Internal_Rela *>(keep ? tov_pool_zalloc(input, bytes) : tov_zmalloc(bytes));
    if (!buffer) return nullptr;
    allocated = true;
    // Kept arrays count toward the budget that _tov_elf_link_dynamic_check tests; temporary ones
    // do not.
    if (keep && info) info->cache_size += bytes;
  }
  // REL entries come first and RELA entries fill the rest. With reloc_count 5 and 2 REL entries, 3
  // RELA entries are read and placed from buffer + 2 * per.
  uint64_t rel_part = rel_count < section->reloc_count ? rel_count : section->reloc_count;
  bool ok = true;
  if (si->rel.header && rel_part)
    ok = read_reloc_block(input, section, si->rel.header, buffer, rel_part);
  uint64_t rest = section->reloc_count - rel_part;
  if (ok && si->rela.header && rest)
    ok = read_reloc_block(input, section, si->rela.header, buffer + rel_part * per, rest);
  if (!ok) {
    // A buffer supplied by the caller is left alone on failure; one allocated here goes back to
    // wherever it came from.
    if (allocated) {
      if (keep)
        tov_pool_release(input, buffer);
      else
        free(buffer);
    }
    return nullptr;
  }
  // Cached only after both blocks were read and checked, so later calls cannot pick up a partly
  // filled array.
  if (keep) si->relocs = buffer;
  return buffer;
}

// With no link info passed on, an array kept through this entry point is not charged to the link's
// cache budget.
Elf_Internal_Rela *tov_elf_load_section_relocs(tov *input, asection *section, void *external,
                                               Elf_Internal_Rela *internal, bool keep) {
  return _tov_elf_read_section_relocs(input, nullptr, section, external, internal, keep);
}

// Adds the pool's size as it stands now, so this should run once per input: a second call would
// count the same bytes again.
void _tov_elf_note_input_for_cache(tov_link_info *info, tov *input) {
  if (info && input) info->input_pool_bytes += input->pool_bytes;
}

// Once the budget is reached, keep_memory is cleared and later calls stop at the first test. An
// all-ones limit means no limit. Reaching the limit counts as exceeding it: 60 cached plus 40 in
// pools against 100 turns caching off.
bool _tov_elf_link_dynamic_check(tov_link_info *info) {
  if (!info->keep_memory) return false;
  if (info->max_cache_size == ~uint64_t{0}) return true;
  // The running total of the input pools replaces a walk over every input per read.
  if (info->cache_size + info->input_pool_bytes >= info->max_cache_size) {
    info->keep_memory = false;
    return false;
  }
  return true;
}

bool _tov_elf_same_relocs_target(const tov_target *a, const tov_target *b) { return a == b; }

bool _tov_elf_relocs_interchangeable(const tov_target *input, const tov_target *output) {
  if (input == output) return true;
  if (input->flavour != TOV_FLAVOUR_ELF || output->flavour != TOV_FLAVOUR_ELF) return false;
  auto *a = static_cast<const elf_backend_data *>(input->backend_record);
  auto *b = static_cast<const elf_backend_data *>(output->backend_record);
  if (a->arch != b->arch) return false;
  const auto *ha = a->link, *hb = b->link;
  // Compares the hook pointers without calling them: two targets of one architecture match if
  // their back ends use the same function.
  return ha && hb && ha->vectors_share_relocs == hb->vectors_share_relocs;
}

// Returns true for inputs it passes over, such as dynamic objects, files with another target id
// and targets whose relocations are not shared; false means that a read or the action failed.
bool _tov_elf_scan_section_relocs(tov *input, tov_link_info *info, elf_reloc_action action) {
  elf_link_table *table = elf_table_of(info);
  if ((input->flags & TOV_FILE_DYNAMIC) || !table) return true;
  if ((elf_file_data_of(input)->object_flags & ELF_OBJECT_TARGET_ID_MASK) != table->target_id)
    return true;
  const elf_backend_link_hooks *hooks = elf_backend_of(input)->link;
  bool (*share)(const tov_target *, const tov_target *) = hooks && hooks->vectors_share_relocs
                                                              ? hooks->vectors_share_relocs
                                                              : _tov_elf_same_relocs_target;
  if (!share(input->target, info->output_file->target)) return true;
  for (asection *s = input->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_OCCUPIES_MEMORY) || !(s->flags & TOV_SF_HAS_RELOCATIONS) ||
        (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || s->reloc_count == 0)
      continue;
    if ((s->flags & TOV_SF_DEBUG_INFO) && info->strip_mode == 1) continue;
    if (s->destination_section == &tov_abs_section) continue;
    // Asked anew for each section, because caching the previous one may have used up the budget.
    bool keep = _tov_elf_link_dynamic_check(info);
    Elf_Internal_Rela *relocs =
        _tov_elf_read_section_relocs(input, info, s, nullptr, nullptr, keep);
    // Sections with no relocations were passed over above, so null here is a real failure.
    if (!relocs) return false;
    bool ok = action(input, info, s, relocs);
    // If the section's cache does not hold this array, it was allocated for this pass and is freed
    // here, before the action's result is tested, so a failing action does not leak it.
    if (elf_section_info_of(s)->relocs != relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

bool elflink_check_file_relocs(tov *input, tov_link_info *info) {
  const elf_backend_link_hooks *hooks = elf_backend_of(input)->link;
  if (!hooks || !hooks->check_relocs) return true;
  return _tov_elf_scan_section_relocs(input, info, hooks->check_relocs);
}

bool _tov_elf_append_output_relocs(tov *output, asection *input_section,
                                   Elf_Internal_Shdr *input_header, Elf_Internal_Rela *relocs,
                                   elf_link_hash_entry **entries) {
  asection *out = input_section->destination_section;
  elf_section_info *osi = out ? elf_section_info_of(out) : nullptr;
  tov_elf_section_reloc_data *data = nullptr;
  // The output section may have both kinds of relocation section; the one whose entry size equals
  // the input's takes the entries.
  if (osi && osi->rel.header && osi->rel.header->sh_entsize == input_header->sh_entsize)
    data = &osi->rel;
  else if (osi && osi->rela.header && osi->rela.header->sh_entsize == input_header->sh_entsize)
    data = &osi->rela;
  if (!data) {
    _tov_report_message("%pB: relocation size mismatch in %pB section %pA", output,
                        input_section->owner, input_section);
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  bool rela = data->header->sh_entsize == layout->rela_size;
  unsigned size = rela ? layout->rela_size : layout->rel_size;
  uint64_t n = header_entries(input_header);
  uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  tov_byte *base = data->header->contents;
  uint64_t capacity = data->header->sh_size / size;
  // Checking count against capacity first keeps the subtraction from wrapping. With capacity 10,
  // count 8 and 3 new entries, 10 - 8 = 2 is too few and the append is refused.
  if (!base || data->count > capacity || capacity - data->count < n) {
    elflink_soft_assert(12345);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Writing starts after the entries already there. relocs advances by per internal relocations
    // for each external one, while entries has one slot per external relocation.
    tov_byte *at = base + (data->count + i) * size;
    if (rela)
      layout->swap_rela_out(output, relocs + i * per, at);
    else
      layout->swap_rel_out(output, relocs + i * per, at);
    if (entries && entries[i]) entries[i]->set_in_output_relocs();
  }
  // Advanced only after all entries are written; the next append starts from this count.
  data->count += static_cast<uint32_t>(n);
  return true;
}

// A discarded section is one mapped to the absolute section without being that section itself.
// Sections whose special_info_kind is 2 or 4 are mapped there too but do not count as discarded.
bool elflink_section_is_discarded(const asection *s) {
  return s != &tov_abs_section && s->destination_section == &tov_abs_section &&
         s->special_info_kind != 2 && s->special_info_kind != 4;
}

// For a local symbol this returns its section, limited to discarded ones if discarded_only is set.
// For a global symbol it returns a section only if that section is discarded, whatever the flag
// says, so null does not mean the symbol is undefined.
asection *_tov_elf_section_for_reloc_symbol(elf_reloc_cursor *c, uint64_t index,
                                            bool discarded_only) {
  // An index below the first global is a local symbol whatever its binding says: the
  // entry array starts at the first global.
  if (index < c->first_global) {
    if (index >= c->local_count || !c->local_symbols) return nullptr;
    const Elf_Internal_Sym &sym = c->local_symbols[index];
    // Index 0 marks an undefined symbol, and negative values do not name a section either.
    if (sym.st_shndx <= 0) return nullptr;
    asection *s = tov_elf_index_to_section(c->file, static_cast<unsigned>(sym.st_shndx));
    if (!s) return nullptr;
    if (discarded_only && !elflink_section_is_discarded(s)) return nullptr;
    return s;
  }
  // The entry array holds one entry per symbol from the first global on.
  const elf_file_data *data = c->file ? elf_file_data_of(c->file) : nullptr;
  const unsigned sym_size = c->file ? elf_backend_of(c->file)->layout->sym_size : 0;
  if (!c->entries || !data || !sym_size || index >= data->symbol_table_header.sh_size / sym_size)
    return nullptr;
  // The array starts at the first global: with first_global 5, symbol 7 is entries[2].
  elf_link_hash_entry *h = c->entries[index - c->first_global];
  if (!h) return nullptr;
  h = elf_link_real_entry(h);
  if ((h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
      h->root.def_section && elflink_section_is_discarded(h->root.def_section))
    return h->root.def_section;
  return nullptr;
}

void _tov_elf_remember_first_definition(tov *file, tov_link_info *info, const char *name,
                                        bool copy_name) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->first_definitions) return;
  auto *e = reinterpret_cast<elf_first_definition_entry *>(
      tov_hash_lookup(table->first_definitions, name, true, copy_name));
  if (!e) {
    if (info->callbacks && info->callbacks->error_message)
      info->callbacks->error_message("%F%P: %pB: failed to add %s to first hash\n", file, name);
    return;
  }
  // The first file recorded for a name stays; later calls with the same name change nothing.
  if (!e->file) e->file = file;
}

// Returns null if no entry matches and ELF_ARCHIVE_LOOKUP_FAILED if memory runs out, so callers
// must test for that value before using the result as an entry.
tov_link_hash_entry *_tov_elf_find_archive_symbol(tov *archive, tov_link_info *info,
                                                  const char *name) {
  tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, false, false, true);
  if (h) return h;
  const char *at = strchr(name, '@');
  // Only names without a default version marker "@@" are noted as first definitions, and only if
  // the link table is an ELF one.
  if (!at || at[1] != '@') {
    if (elf_link_table_is_elf(info)) _tov_elf_remember_first_definition(archive, info, name, false);
    return nullptr;
  }
  size_t head = static_cast<size_t>(at - name);
  size_t len = strlen(name);
  // Dropping one '@' makes room for the terminator, so len bytes are exactly enough. For
  // "foo@@V1", len is 7 and head is 3: 4 bytes "foo@" and 3 bytes "V1" with its terminator give
  // "foo@V1".
  char *copy = static_cast<char *>(tov_malloc(len));
  if (!copy) return ELF_ARCHIVE_LOOKUP_FAILED;
  memcpy(copy, name, head + 1);
  memcpy(copy + head + 1, at + 2, len - head - 2 + 1);
  h = tov_link_hash_lookup(info->link_table, copy, false, false, true);
  if (!h) {
    // Cutting the copy at the '@' leaves the bare name, so "foo@@V1" also matches a plain
    // reference to "foo".
    copy[head] = 0;
    h = tov_link_hash_lookup(info->link_table, copy, false, false, true);
  }
  free(copy);
  return h;
}

// The event number travels in the callback's value argument, with no symbol or section given.
// Without a callback the result is true, so the link carries on.
bool _tov_elf_report_as_needed(tov *input, tov_link_info *info, int event) {
  if (!info->callbacks || !info->callbacks->symbol_notice) return true;
  return info->callbacks->symbol_notice(info, nullptr, nullptr, input, nullptr,
                                        static_cast<tov_vma>(event), 0);
}
