// Discarded sections after placement: the test whether a relocation refers to a section
// the link dropped, and the pass that removes from ".stab", .eh_frame and ".sframe" the
// records of dropped code, pads the .eh_frame inputs so that no zeros fall between them,
// lets the back ends drop their own records and sizes ".eh_frame_hdr".

#include <algorithm>
#include <vector>

#include "tov/arch.h"
#include "tov/elf/elf-common.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink-sframe.h"
#include "tov/elf/elflink.h"
#include "tov/file.h"
#include "tov/section.h"

// ---------------------------------------------------------------------------------------
// The discarded-section test

namespace {

uint64_t symbol_total(const elf_reloc_cursor *c) {
  const elf_file_data *data = c->file ? elf_file_data_of(c->file) : nullptr;
  if (!data) return 0;
  const unsigned size = elf_backend_of(c->file)->layout->sym_size;
  return size ? data->symbol_table_header.sh_size / size : 0;
}

// The first relocation at `offset` of a section whose relocations may come in any order,
// found in the cursor's offset index (made once, so that a walk over a section's records
// stays O(n log n)); null when none is there. Without memory for the index the
// relocations are searched from the first.
const Elf_Internal_Rela *find_unordered(elf_reloc_cursor *c, uint64_t offset) {
  const uint64_t n = static_cast<uint64_t>(c->end - c->relocs);
  if (!c->by_offset && n <= SIZE_MAX / sizeof(Elf_Internal_Rela *)) {
    auto **index = static_cast<const Elf_Internal_Rela **>(
        tov_pool_alloc(c->file, n * sizeof(Elf_Internal_Rela *)));
    if (index) {
      for (uint64_t i = 0; i < n; ++i) index[i] = c->relocs + i;
      std::stable_sort(index, index + n,
                       [](const Elf_Internal_Rela *a, const Elf_Internal_Rela *b) {
                         return a->r_offset < b->r_offset;
                       });
      c->by_offset = index;
    }
  }
  if (!c->by_offset) {
    for (const Elf_Internal_Rela *r = c->relocs; r < c->end; ++r)
      if (r->r_offset == offset) return r;
    return nullptr;
  }
  const Elf_Internal_Rela **last = c->by_offset + n;
  const Elf_Internal_Rela **at = std::lower_bound(
      c->by_offset, last, offset,
      [](const Elf_Internal_Rela *r, uint64_t want) { return r->r_offset < want; });
  return at != last && (*at)->r_offset == offset ? *at : nullptr;
}

bool section_dropped(const asection *s) {
  return s && (s->replacement || elflink_section_is_discarded(s));
}

// Whether the symbol of one relocation lies in a dropped section.
bool symbol_dropped(elf_reloc_cursor *c, const Elf_Internal_Rela *rel) {
  const uint64_t index = rel->r_info >> c->symbol_shift;
  if (index == 0) return true;
  // Every index below the first global is a local symbol, whatever its binding says: the
  // entry array starts at the first global. Only a table whose locals are not all first
  // lets the binding decide.
  const bool local = index < c->first_global ||
                     (c->bad_symbol_table && index < c->local_count && c->local_symbols &&
                      elf_st_bind(c->local_symbols[index].st_info) == STB_LOCAL);
  if (local) {
    if (index >= c->local_count || !c->local_symbols) return false;
    const Elf_Internal_Sym &sym = c->local_symbols[index];
    if (sym.st_shndx <= 0) return false;
    return section_dropped(tov_elf_index_to_section(c->file, static_cast<unsigned>(sym.st_shndx)));
  }
  const uint64_t total = symbol_total(c);
  if (!c->entries || index >= total) return false;
  elf_link_hash_entry *h = c->entries[index - c->first_global];
  h = h ? elf_link_real_entry(h) : nullptr;
  if (!h || (h->root.type != TOV_LINK_SYM_DEFINED && h->root.type != TOV_LINK_SYM_WEAK_DEFINED) ||
      !h->root.def_section)
    return false;
  // A definition in another file means that this file's copy of the code was dropped in
  // favour of that one.
  const asection *def = h->root.def_section;
  return def->owner != c->file || section_dropped(def);
}

}  // namespace

bool elf_reloc_targets_discarded_section(uint64_t offset, elf_reloc_cursor *c) {
  if (!c || !c->current || !c->end) return false;
  if (c->bad_symbol_table && c->relocs) {
    const Elf_Internal_Rela *r = find_unordered(c, offset);
    if (!r) return false;
    c->current = r;
    return symbol_dropped(c, r);
  }
  for (; c->current < c->end; ++c->current) {
    if (c->current->r_offset > offset) return false;
    if (c->current->r_offset == offset) return symbol_dropped(c, c->current);
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The discard-info pass

namespace {

// What the steps of the pass found: `changed` that some section changed size or contents,
// `eh_changed` that an .eh_frame input was edited.
struct discard_state {
  tov *output;
  tov_link_info *info;
  bool changed;
  bool eh_changed;
};

bool is_elf_file(const tov *file) {
  return file && file->target && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data;
}

// The input sections of the output section called `name`, in link order; empty when the
// output has none.
std::vector<asection *> inputs_of(tov *output, const char *name) {
  std::vector<asection *> inputs;
  asection *out = tov_lookup_section(output, name);
  if (!out) return inputs;
  for (tov_link_order *o = out->first_link_order; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_INDIRECT && o->input_section) inputs.push_back(o->input_section);
  return inputs;
}

// A cursor on the section's relocations, standing on the first.
bool open_cursor(elf_reloc_cursor *c, tov_link_info *info, asection *section) {
  return _tov_elf_gc_read_symbols(c, info, section, false);
}

// ".stab": entries of functions and static variables of dropped code go.
bool drop_stab_entries(discard_state &st) {
  for (asection *s : inputs_of(st.output, ".stab")) {
    if (s->size == 0 || s->reloc_count == 0 || s->special_info_kind != 1 || !is_elf_file(s->owner))
      continue;
    elf_reloc_cursor c{};
    if (!open_cursor(&c, st.info, s)) return false;
    if (_tov_discard_stab_entries(s->owner, s, elf_section_info_of(s)->private_info,
                                  elf_reloc_targets_discarded_section, &c))
      st.changed = true;
  }
  return true;
}

// .eh_frame: every input is parsed (once), its FDEs of dropped code go and its CIEs are
// merged; then the inputs are padded so that the output alignment comes inside their last
// entries.
bool drop_eh_frame_entries(discard_state &st) {
  if (st.info->eh_header_kind == 2) return true;
  std::vector<asection *> inputs = inputs_of(st.output, ".eh_frame");
  for (asection *s : inputs) {
    if (s->size == 0 || !is_elf_file(s->owner)) continue;
    elf_reloc_cursor c{};
    if (!open_cursor(&c, st.info, s)) return false;
    _tov_elf_read_eh_frame_section(s->owner, st.info, s, &c);
    c.current = c.relocs;
    if (_tov_elf_prune_eh_frame_section(s->owner, st.info, s, elf_reloc_targets_discarded_section,
                                        &c)) {
      st.eh_changed = true;
      if (s->size != s->original_size) st.changed = true;
    }
  }
  if (!inputs.empty()) {
    asection *out = tov_lookup_section(st.output, ".eh_frame");
    const uint64_t alignment =
        (uint64_t{1} << out->align_log2) * tov_file_target_byte_octets(st.output, out);
    // From the end: empty inputs add no alignment padding, a lone terminator is passed, and
    // the last input with entries needs no padding.
    size_t i = inputs.size();
    while (i > 0) {
      asection *s = inputs[i - 1];
      if (s->size == 0) {
        s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      } else if (s->size > 4) {
        break;
      }
      --i;
    }
    // Every input before that one ends on the output alignment: zeros between inputs would
    // read as a terminator.
    for (size_t k = 0; i > 0 && k + 1 < i; ++k) {
      asection *s = inputs[k];
      if (s->size == 4) {
        elflink_soft_assert(15204);
        continue;
      }
      const uint64_t padded =
          alignment > 1 ? (s->size + alignment - 1) / alignment * alignment : s->size;
      if (padded != s->size) {
        s->size = padded;
        st.changed = true;
        st.eh_changed = true;
      }
    }
  }
  if (st.eh_changed)
    tov_link_hash_traverse(
        st.info->link_table,
        [](tov_link_hash_entry *e, void *) {
          return _tov_elf_adjust_eh_frame_global_symbol(elf_entry(e), nullptr);
        },
        nullptr);
  return true;
}

// ".sframe": every input is decoded (once) and its FDEs of dropped code are flagged, and
// the output section is recorded; an output without ".sframe" has nothing to do here.
bool drop_sframe_entries(discard_state &st) {
  const int result =
      _tov_elf_discard_sframe_info(st.output, st.info, elf_reloc_targets_discarded_section);
  if (result < 0) return false;
  if (result > 0) st.changed = true;
  return true;
}

// The back ends' own records of dropped code.
bool run_backend_discard_hooks(discard_state &st) {
  for (tov *file = st.info->input_files; file; file = file->link.next) {
    if (!is_elf_file(file) || !file->sections || file->sections->special_info_kind == 4) continue;
    const elf_backend_link_hooks *hooks = elf_link_hooks_of(file);
    if (!hooks || !hooks->discard_info) continue;
    elf_reloc_cursor c{};
    if (!_tov_elf_gc_init_reloc_cursor(&c, st.info, file, false)) return false;
    if (hooks->discard_info(file, &c, st.info)) st.changed = true;
  }
  return true;
}

// The steps in the order they run; each edits the inputs of one kind of output section
// and fails the pass by returning false.
struct discard_step {
  const char *name;
  bool (*run)(discard_state &state);
};
constexpr discard_step kDiscardSteps[] = {
    {".stab", drop_stab_entries},
    {".eh_frame", drop_eh_frame_entries},
    {".sframe", drop_sframe_entries},
    {"back end", run_backend_discard_hooks},
};

}  // namespace

int _tov_elf_drop_discarded_info(tov *output, tov_link_info *info) {
  if (!output || !info || info->traditional_format || !elf_table_of(info)) return 0;
  discard_state st{output, info, false, false};
  for (const discard_step &step : kDiscardSteps)
    if (!step.run(st)) return -1;
  if (info->eh_header_kind == 2) _tov_elf_finish_eh_frame_reading(info);
  if (_tov_elf_finish_eh_frame_merging(info)) st.changed = true;
  return st.changed ? 1 : 0;
}
