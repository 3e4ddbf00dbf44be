// Section garbage collection of an ELF link: roots are marked, each relocation of a marked
// section marks the section that defines its target, linked-to sections follow the
// sections they describe, debugging sections follow the code they describe, and every
// section left unmarked is removed from the output. Virtual-table collection first
// zeroes the relocations of table slots that no code loads, so that a table alone does
// not keep the functions it names. Marking runs over an explicit work list: input
// controls the depth of the reference graph, never the depth of the stack.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tov/elf/elf-common.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink.h"
#include "tov/file.h"

namespace {

// What the collection keeps per input file (elf_file_data.gc_link_data, from the pool).
struct vtable_candidate {
  const asection *section;
  // Copied from the symbol when the index is built. The symbol can change later, so a lookup
  // checks the entry again instead of relying on this copy.
  tov_vma value;
  elf_link_hash_entry *entry;
};
struct gc_file_data {
  Elf_Internal_Sym *locals;
  uint64_t local_count;
  // Set after a successful read. It stays false for a file without local symbols, where locals is
  // null and local_count is zero.
  bool locals_read;
  vtable_candidate *candidates;  // defined globals sorted by section and value
  uint64_t candidate_count;
  // Set before the index is allocated, so a failed allocation is not tried again and lookups fall
  // back to scanning the symbol array.
  bool candidates_built;
};

// Creates the zeroed record on first use. The result is null for a file without ELF data or when
// the pool gives no memory, so callers test it.
gc_file_data *file_data(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  if (!data) return nullptr;
  if (!data->gc_link_data) data->gc_link_data = tov_pool_zalloc(file, sizeof(gc_file_data));
  return static_cast<gc_file_data *>(data->gc_link_data);
}

bool is_elf(const tov *file) {
  return file && file->target && file->target->flavour == TOV_FLAVOUR_ELF;
}

bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED;
}

// The number of global entries a file's symbol_entries array holds.
uint64_t global_count(const elf_file_data *data, const elf_class_layout *layout) {
  // With 24-byte symbols, sh_size 240 and sh_info 4, the table holds 10 symbols, 6 of them global.
  // In a bad symbol table all 10 count, because globals may stand anywhere.
  uint64_t total = layout->sym_size ? data->symbol_table_header.sh_size / layout->sym_size : 0;
  uint64_t first = data->bad_symbol_table ? 0 : data->symbol_table_header.sh_info;
  // The comparison keeps an sh_info larger than the table from wrapping the unsigned difference
  // round to a huge count.
  return total > first ? total - first : 0;
}

// Files whose sections take part: ELF inputs with sections that are not symbols only.
bool takes_part(const tov *file) {
  return is_elf(file) && file->sections && file->sections->special_info_kind != 4;
}

void report_corrupt(tov_link_info *info, tov *file) {
  if (info->callbacks && info->callbacks->error_message)
    info->callbacks->error_message("%F%P: corrupt input: %pB\n", file);
}

// The state of one marking run. gc_keep is set when a section is queued, not when it is walked, so
// a section enters the list at most once and cycles of references come to an end.
struct marker {
  tov_link_info *info;
  elf_gc_mark_hook_fn hook;
  std::vector<asection *> work;

  void push(asection *s) {
    if (s->gc_keep) return;
    s->gc_keep = 1;
    work.push_back(s);
  }
};

// The marker whose work list is being drained: marks requested meanwhile (through FDEs)
// join its list instead of starting a nested drain.
thread_local marker *draining = nullptr;

// Marks what one relocation refers to. Sections are only queued here; their own relocations are
// followed when the list is drained.
bool follow_into(marker &m, asection *section, elf_reloc_cursor *cursor) {
  bool bound = false;
  asection *s = _tov_elf_gc_reloc_target(m.info, section, m.hook, cursor, &bound);
  tov *start = s ? s->owner : nullptr;
  while (s) {
    if (!s->gc_keep) {
      if (!is_elf(s->owner) || (s->owner->flags & TOV_FILE_DYNAMIC))
        s->gc_keep = 1;  // its relocations are not the link's to follow
      else
        m.push(s);
    }
    // An ordinary target is a single section. A section-bound symbol stands for all input sections
    // of one name, so the loop goes on through the files, and start moves along with the file of
    // the section last found.
    if (!bound) break;
    s = tov_next_same_name_section(start, s);
    if (s) start = s->owner;
  }
  return true;
}

// A cursor over a section's relocations as they are cached, or else as read for one walk
// (then the caller's to free).
bool walk_cursor(elf_reloc_cursor *c, tov_link_info *info, asection *section) {
  // This fills in the symbol side of the cursor and clears the rest, so it has to come before the
  // relocation pointers are set.
  if (!_tov_elf_gc_init_reloc_cursor(c, info, section->owner, false)) return false;
  Elf_Internal_Rela *r =
      _tov_elf_read_section_relocs(section->owner, info, section, nullptr, nullptr, false);
  if (!r) return false;
  const elf_class_layout *layout = elf_backend_of(section->owner)->layout;
  // Some targets expand one external relocation into several internal ones: a reloc_count of 10
  // with 3 per external entry gives 30 records to walk.
  uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  c->relocs = r;
  c->current = r;
  c->end = r + uint64_t{section->reloc_count} * per;
  return true;
}

bool drain_work(marker &m);

// Marks everything the sections on the work list reach.
bool drain(marker &m) {
  // The previous marker is put back on success and on failure, so a drain with another hook can
  // run inside this one without taking over its list.
  marker *outer = draining;
  draining = &m;
  bool ok = drain_work(m);
  draining = outer;
  return ok;
}

bool drain_work(marker &m) {
  while (!m.work.empty()) {
    asection *sec = m.work.back();
    m.work.pop_back();
    elf_section_info *si = elf_section_info_of(sec);
    if (si && si->next_in_group) {
      // The members' ring; a group section points into it without being on it.
      asection *first = si->next_in_group;
      // For a member, the ring leads back to sec and the loop ends there. For a group section,
      // which is not on the ring, the test against first ends it. Either way one kept part keeps
      // the whole group.
      for (asection *g = first; g && g != sec;) {
        m.push(g);
        elf_section_info *gi = elf_section_info_of(g);
        g = gi ? gi->next_in_group : nullptr;
        if (g == first) break;
      }
    }
    elf_file_data *data = elf_file_data_of(sec->owner);
    asection *eh = data ? data->eh_frame_section : nullptr;
    // The frame section's own relocations are not followed here, because they name the code its
    // FDEs describe and would keep all of it. The FDEs of a kept section are handled one section
    // at a time below.
    if ((sec->flags & TOV_SF_HAS_RELOCATIONS) && sec->reloc_count && sec != eh) {
      // Each section is walked once: relocations read for the walk alone are given back
      // after it. Cached ones (the scan's, or those virtual-table collection edited) stay.
      elf_reloc_cursor cursor;
      if (!walk_cursor(&cursor, m.info, sec)) return false;
      bool followed = true;
      for (; followed && cursor.current < cursor.end; ++cursor.current)
        followed = follow_into(m, sec, &cursor);
      // The comparison with si->relocs tells a temporary array from the cached one. Freeing comes
      // before the failure test so that both paths release the array.
      if (cursor.relocs && (!si || cursor.relocs != si->relocs)) free(cursor.relocs);
      if (!followed) return false;
    }
    if (eh && si && si->fde_list) {
      elf_reloc_cursor cursor;
      // The frame section's relocations are read into the cache, since the same ones are needed
      // again for other code sections of the file.
      if (!_tov_elf_gc_read_symbols(&cursor, m.info, eh, false) ||
          !_tov_elf_gc_keep_fde_targets(m.info, sec, eh, m.hook, &cursor))
        return false;
    }
    if (si && si->eh_frame_entry_section) m.push(si->eh_frame_entry_section);
  }
  return true;
}

// Index zero is the undefined section in ELF, so such a symbol keeps nothing.
asection *local_section(asection *section, const Elf_Internal_Sym *sym) {
  if (!sym || sym->st_shndx <= 0) return nullptr;
  return tov_elf_index_to_section(section->owner, static_cast<unsigned>(sym->st_shndx));
}

// True when at least one bit of f is set, not when all are; the test against kLive relies on this.
bool has_flag(const asection *s, flagword f) { return (s->flags & f) != 0; }

bool is_debug(const asection *s) { return has_flag(s, TOV_SF_DEBUG_INFO); }

// A section without ELF data gives 0, which matches none of the types the callers compare with.
uint32_t header_type(const asection *s) {
  const elf_section_info *si = elf_section_info_of(s);
  return si ? si->header.sh_type : 0;
}

}  // namespace

bool elf_name_has_prefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Tells whether data read for the link may stay in memory. Once the limit is reached, keep_memory
// is cleared, so later calls answer false without adding up the files again.
bool elf_link_keep_memory(tov_link_info *info) {
  const tov *output = info->output_file;
  if (output && is_elf(output) && elf_backend_flag(elf_backend_of(output), ELF_BACKEND_USE_MMAP))
    return false;
  if (!info->keep_memory) return false;
  // All bits set stands for no limit.
  if (info->max_cache_size == ~uint64_t{0}) return true;
  // The sum stops at the first file that reaches the limit: with a limit of 100, a cache of 40 and
  // pools of 30, 20 and 15, it runs 70, 90, 105 and the answer is false.
  uint64_t total = info->cache_size;
  for (tov *f = info->input_files; f; f = f->link.next) {
    total += f->pool_bytes;
    if (total >= info->max_cache_size) {
      info->keep_memory = false;
      return false;
    }
  }
  return true;
}

// Prepares the symbol side of a cursor and leaves its relocation range empty. On failure the
// cursor must not be used.
bool _tov_elf_gc_init_reloc_cursor(elf_reloc_cursor *c, tov_link_info *info, tov *file, bool) {
  *c = elf_reloc_cursor{};
  elf_file_data *data = elf_file_data_of(file);
  gc_file_data *gd = file_data(file);
  if (!data || !gd) return false;
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  c->file = file;
  c->entries = data->sym_hashes;
  c->bad_symbol_table = data->bad_symbol_table;
  uint64_t total = layout->sym_size ? data->symbol_table_header.sh_size / layout->sym_size : 0;
  // In a bad symbol table an index may be local or global, so both ranges cover the whole table
  // and the symbol's binding decides later.
  if (data->bad_symbol_table) {
    c->local_count = total;
    c->first_global = 0;
  } else {
    c->local_count = c->first_global = data->symbol_table_header.sh_info;
    // first_global keeps the unclamped sh_info. With sh_info 50 and 40 symbols, index 45 still
    // counts as local and is then refused by the local_count test, so it is never taken for a
    // global.
    if (c->local_count > total) c->local_count = total;
  }
  // r_info holds the symbol index above an 8-bit type in 32-bit ELF and above a 32-bit type in
  // 64-bit ELF. A 32-bit value of 0x502 thus names symbol 5.
  c->symbol_shift = layout->arch_bits == 32 ? 8 : 32;
  // The local symbols are read once per file and stay with the file's pool.
  if (!gd->locals_read && c->local_count) {
    auto *locals = static_cast<Elf_Internal_Sym *>(
        tov_pool_alloc(file, c->local_count * sizeof(Elf_Internal_Sym)));
    if (!locals || !tov_elf_get_elf_syms(file, &data->symbol_table_header, c->local_count, 0,
                                         locals, nullptr, nullptr)) {
      if (info->callbacks && info->callbacks->error_message)
        info->callbacks->error_message("%P%X: can not read symbols: %E\n");
      return false;
    }
    gd->locals = locals;
    gd->local_count = c->local_count;
    gd->locals_read = true;
    // Counted so that elf_link_keep_memory sees these symbols in its total.
    info->cache_size += c->local_count * sizeof(Elf_Internal_Sym);
  }
  c->local_symbols = gd->locals;
  // Keeps the cursor's bound within the array that was really read.
  if (gd->local_count < c->local_count) c->local_count = gd->local_count;
  return true;
}

bool _tov_elf_gc_read_symbols(elf_reloc_cursor *c, tov_link_info *info, asection *section,
                              bool keep) {
  if (!_tov_elf_gc_init_reloc_cursor(c, info, section->owner, keep)) return false;
  // A section without relocations is a success with an empty range, so a loop from current to end
  // does nothing.
  if (!section->reloc_count) return true;
  // Relocations stay cached with the section: virtual-table collection edits them in place
  // and the later steps of the link must see the edited ones.
  Elf_Internal_Rela *r =
      _tov_elf_read_section_relocs(section->owner, info, section, nullptr, nullptr, true);
  if (!r) return false;
  const elf_class_layout *layout = elf_backend_of(section->owner)->layout;
  uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  c->relocs = r;
  c->current = r;
  c->end = r + uint64_t{section->reloc_count} * per;
  return true;
}

// Finds the section one relocation refers to, or null when it keeps nothing. It also marks the
// global symbol as kept. For a section-bound symbol it returns the first section of that name and
// sets the flag that tells the caller to take the others too.
asection *_tov_elf_gc_reloc_target(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook,
                                   elf_reloc_cursor *c, bool *bound_section_out) {
  Elf_Internal_Rela *rel = const_cast<Elf_Internal_Rela *>(c->current);
  uint64_t index = rel->r_info >> c->symbol_shift;
  // Index 0 names no symbol. Relocations zeroed by _tov_elf_gc_clear_unused_vtentries end here,
  // which is how an unused table slot stops keeping its function.
  if (index == 0) return nullptr;
  // An index below the first global is a local symbol whatever its binding says; in a
  // table whose locals are not all first, a local binding decides.
  bool local =
      index < c->first_global || (c->bad_symbol_table && index < c->local_count &&
                                  c->local_symbols && (c->local_symbols[index].st_info >> 4) == 0);
  if (local) {
    if (index >= c->local_count || !c->local_symbols) return nullptr;
    return hook(section, info, rel, nullptr, &c->local_symbols[index]);
  }
  elf_file_data *data = elf_file_data_of(c->file);
  uint64_t slot = index - c->first_global;
  elf_link_hash_entry *h = nullptr;
  if (c->entries && data && slot < global_count(data, elf_backend_of(c->file)->layout))
    h = c->entries[slot];
  // Reached by an index past the end of the table as well as by an empty entry. The relocation
  // then keeps nothing.
  if (!h) {
    report_corrupt(info, c->file);
    return nullptr;
  }
  h = elf_link_real_entry(h);
  // Taken before the mark is set, because the first reference to a section-bound symbol is the one
  // that brings in all sections of its name.
  bool was_kept = h->gc_kept();
  h->set_gc_kept();
  // The weak-alias ring is kept as a whole; the walk stops where it started.
  for (elf_link_hash_entry *a = h; a->weak_alias_member() && a->alias_or_hash.alias;) {
    a = a->alias_or_hash.alias;
    // An alias already kept also ends the walk, since the ring was marked from there before.
    if (a == h || a->gc_kept()) break;
    a->set_gc_kept();
  }
  if (!was_kept && h->section_bound() && !(h->root.link_flags & TOV_LINK_LINKER_DEFINED)) {
    if (info->collect_bound_sections) return nullptr;
    if (bound_section_out) {
      *bound_section_out = true;
      // For a section-bound symbol vtable_info holds a section, not a virtual-table record.
      // table_record tests section_bound for the same reason.
      return static_cast<asection *>(h->vtable_info);
    }
  }
  return hook(section, info, rel, h, nullptr);
}

// Follows one relocation for code that walks relocations itself. Inside a drain with the same link
// and hook the targets join that list, so they are marked on return but not yet walked. Otherwise
// a marker of its own is drained before returning.
bool _tov_elf_gc_follow_reloc(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook,
                              elf_reloc_cursor *cursor) {
  if (draining && draining->info == info && draining->hook == hook)
    return follow_into(*draining, section, cursor);
  marker m{info, hook, {}};
  return follow_into(m, section, cursor) && drain(m);
}

bool _tov_elf_gc_keep_section(tov_link_info *info, asection *section, elf_gc_mark_hook_fn hook) {
  marker m{info, hook, {}};
  // push ignores a section that is already marked. Clearing the mark first makes sure the
  // relocations are walked even when gc_keep was set directly, as the debugging pass needs.
  section->gc_keep = 0;
  m.push(section);
  return drain(m);
}

// The default hook: a global symbol leads to its defining or common section, a local one to the
// section of its index. An undefined global keeps nothing.
asection *_tov_elf_gc_section_for_reloc(asection *section, tov_link_info *, Elf_Internal_Rela *,
                                        elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h) {
    if (is_defined(h)) return h->root.def_section;
    if (h->root.type == TOV_LINK_SYM_COMMON && h->root.common) return h->root.common->section;
    return nullptr;
  }
  return local_section(section, sym);
}

// The hook for walking debugging sections. It gives back debugging sections only, so debug
// information that mentions a function does not keep the function's code.
asection *_tov_elf_gc_debug_section_for_reloc(asection *section, tov_link_info *,
                                              Elf_Internal_Rela *, elf_link_hash_entry *h,
                                              Elf_Internal_Sym *sym) {
  if (h) {
    if (is_defined(h) && h->root.def_section && is_debug(h->root.def_section))
      return h->root.def_section;
    return nullptr;
  }
  asection *s = local_section(section, sym);
  return s && is_debug(s) ? s : nullptr;
}

// Only sets TOV_SF_KEEP on the sections that define the named symbols. The root loop of
// _tov_elf_collect_garbage_sections finds the flag later and does the marking. Names that are
// unknown or not defined are passed over.
bool _tov_elf_gc_mark_entry_roots(tov_link_info *info) {
  for (const tov_link_name_node *n = info->gc_root_names; n; n = n->next) {
    tov_link_hash_entry *e = tov_link_hash_lookup(info->link_table, n->name, false, false, false);
    if (!e || (e->type != TOV_LINK_SYM_DEFINED && e->type != TOV_LINK_SYM_WEAK_DEFINED)) continue;
    if (e->def_section && !tov_is_static_section(e->def_section))
      e->def_section->flags |= TOV_SF_KEEP;
  }
  return true;
}

// Flags the section of a symbol that must stay reachable from outside the output. It returns true
// in all cases so that the traversal goes on to the next symbol.
bool _tov_elf_gc_keep_exported(elf_link_hash_entry *h, void *data) {
  tov_link_info *info = static_cast<tov_link_info *>(data);
  if (!is_defined(h) || !h->root.def_section) return true;
  // With collect_bound_sections a section-bound symbol is no reason to keep its section, unless
  // the linker defined the symbol.
  if (h->section_bound() && !(h->root.link_flags & TOV_LINK_LINKER_DEFINED) &&
      info->collect_bound_sections)
    return true;
  // A reference from a shared library is enough, unless the symbol was made local and so cannot be
  // reached from there.
  bool keep = h->ref_from_shared() && !h->made_local();
  if (!keep) {
    // False only for a symbol that shared libraries alone define. One with neither kind of
    // definition recorded counts as regular.
    bool regular = h->def_in_object() || (!h->def_in_object() && !h->def_in_shared());
    unsigned vis = h->visibility();
    // A symbol that passes is kept if its version state is default or hidden, if there is no
    // version script, or if the script does not hide its name.
    if (regular && vis != 1 && vis != 2 &&
        (info->output_kind == 2 || info->output_kind == 3 || info->export_all_dynamic ||
         info->keep_exported_in_gc))
      keep = h->version_state() == ELF_VERSION_DEFAULT ||
             h->version_state() == ELF_VERSION_HIDDEN || !info->version_script ||
             !tov_symbol_hidden_by_version(const_cast<tov_version_tree *>(info->version_script),
                                           h->root.root.string);
  }
  if (keep) h->root.def_section->flags |= TOV_SF_KEEP;
  return true;
}

// Runs after the roots are marked and works file by file: linked-to chains first, then debugging
// and other sections without live content, then line-table fragments, and last the references
// between debugging sections. Each step uses the marks left by the one before.
bool _tov_elf_gc_keep_linked_sections(tov_link_info *info, elf_gc_mark_hook_fn hook) {
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!takes_part(file)) continue;
    bool has_kept = false, fragmented_lines = false;
    for (asection *s = file->sections; s; s = s->next) {
      if (has_flag(s, TOV_SF_MADE_BY_LINKER)) {
        s->gc_keep = 1;
      } else if (s->gc_keep) {
        // Notes and sections that take no memory do not count as kept content, so they alone do
        // not make the file keep its debugging sections.
        if (has_flag(s, TOV_SF_OCCUPIES_MEMORY) && header_type(s) != SHT_NOTE) has_kept = true;
      } else {
        // The first marked section along the linked-to chain keeps this one.
        bool keep = false;
        asection *last = s;
        // link_pass_mark makes the walk end on a cyclic chain. For A to B to A, the walk marks
        // both, meets A again and stops with last at B.
        s->link_pass_mark = 1;
        for (elf_section_info *si = elf_section_info_of(s); si && si->linked_to;) {
          asection *t = si->linked_to;
          if (t->link_pass_mark) break;
          t->link_pass_mark = 1;
          last = t;
          if (t->gc_keep) {
            keep = true;
            break;
          }
          si = elf_section_info_of(t);
        }
        // Clears the marks along the same path, so the next section starts with none set. Stopping
        // at last matters, because a cyclic chain has no null end.
        for (asection *t = s;;) {
          t->link_pass_mark = 0;
          if (t == last) break;
          elf_section_info *si = elf_section_info_of(t);
          t = si->linked_to;
        }
        // Queued through the marker instead of just flagged, so that whatever this section refers
        // to is kept as well.
        if (keep && !_tov_elf_gc_keep_section(info, s, hook)) return false;
      }
      const elf_section_info *si = elf_section_info_of(s);
      // The trailing dot is part of the test: a plain ".debug_line" section describes the whole
      // file and is not a fragment.
      if (!fragmented_lines && is_debug(s) && elf_name_has_prefix(s->name, ".debug_line.")) {
        fragmented_lines = true;
      } else if (strcmp(s->name, "__patchable_function_entries") == 0 && si && !si->linked_to) {
        if (info->callbacks && info->callbacks->error_message)
          info->callbacks->error_message(
              "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", file, s);
        return false;
      }
    }
    // When nothing that counts was kept from the file, its debugging sections have nothing left to
    // describe and are not kept here.
    if (!has_kept) continue;
    constexpr flagword kLive = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_HAS_RELOCATIONS;
    bool kept_debug = false;
    for (asection *s = file->sections; s; s = s->next) {
      elf_section_info *si = elf_section_info_of(s);
      if (!si) continue;
      // A group is judged as a whole: s is kept if all members are debugging sections or none has
      // live content. Only s is marked, as the other members reach the same result on their own
      // turn. A group that mixes code and debugging sections depends on the marking instead.
      if (si->next_in_group) {
        bool all_debug = true, none_live = true;
        // A group section starts at its first member, so that its own flags do not enter the
        // result.
        asection *first = has_flag(s, TOV_SF_GROUP) ? si->next_in_group : s;
        for (asection *g = first;;) {
          all_debug &= is_debug(g);
          none_live &= !has_flag(g, kLive);
          elf_section_info *gi = elf_section_info_of(g);
          g = gi ? gi->next_in_group : nullptr;
          if (!g || g == first || g == s) break;
        }
        if (all_debug || none_live) s->gc_keep = 1;
      } else if (!si->linked_to && (is_debug(s) || !has_flag(s, kLive))) {
        s->gc_keep = 1;
      }
      if (s->gc_keep && is_debug(s)) kept_debug = true;
    }
    if (fragmented_lines) {
      // Line-table fragments by the code section they describe: ".debug_line.text.f"
      // belongs to ".text.f".
      std::unordered_map<std::string_view, std::vector<asection *>> by_suffix;
      // The key begins at the second dot, so ".debug_line.text.f" is filed under ".text.f", the
      // full name of its code section. The keys point into the section names and copy nothing.
      for (asection *s = file->sections; s; s = s->next)
        if (s->gc_keep && is_debug(s) && elf_name_has_prefix(s->name, ".debug_line."))
          by_suffix[std::string_view(s->name + strlen(".debug_line"))].push_back(s);
      for (asection *s = file->sections; s; s = s->next) {
        // Looks for code sections that were not kept and takes the mark from their line fragments.
        // A fragment can still return in the next step if another kept debugging section refers to
        // it.
        if (s->gc_keep || !has_flag(s, TOV_SF_CODE)) continue;
        auto it = by_suffix.find(std::string_view(s->name));
        if (it == by_suffix.end()) continue;
        for (asection *d : it->second) d->gc_keep = 0;
      }
    }
    if (kept_debug) {
      // The list is collected before any walk, because walking marks further sections. Those are
      // walked in the same drain and need no place in the list.
      std::vector<asection *> debug;
      for (asection *s = file->sections; s; s = s->next)
        if (s->gc_keep && is_debug(s)) debug.push_back(s);
      for (asection *s : debug)
        if (!_tov_elf_gc_keep_section(info, s, _tov_elf_gc_debug_section_for_reloc)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Virtual tables

namespace {

// The width in bytes of a virtual-table slot: an exponent of 3 gives 8.
tov_size_type file_alignment(const tov *file) {
  return tov_size_type{1} << elf_backend_of(file)->layout->file_align_log2;
}

void report_corrupt_vtentry(tov *file, asection *section) {
  _tov_report_message("%pB: section '%pA': corrupt VTENTRY entry", file, section);
  tov_set_error(TOV_ERR_BAD_VALUE);
}

// Grows a record's slot array to cover `size` bytes (a multiple of the slot width); the
// array is from the file's pool, so an outgrown one stays there until the file is closed.
bool grow_slots(tov *file, elf_vtable_record *r, tov_size_type size, tov_size_type width) {
  tov_size_type slots = size / width;
  // One element more than the slots is allocated. It sits in front as used[-1] and tells that the
  // parents' slots were already merged in. With 8-byte slots and size 24 the array holds 4
  // elements.
  auto *array = static_cast<bool *>(tov_pool_zalloc(file, slots + 1));
  if (!array) return false;
  // The copy starts at the flag and covers the old size, so the new size must not be smaller than
  // r->size.
  if (r->used != nullptr) memcpy(array, r->used - 1, r->size / width + 1);
  r->used = array + 1;
  r->size = size;
  return true;
}

// Orders by section id and not by address, so the order does not depend on where the sections lie
// in memory.
int compare_candidates(const vtable_candidate &a, const vtable_candidate &b) {
  if (a.section != b.section) return a.section->id < b.section->id ? -1 : 1;
  if (a.value != b.value) return a.value < b.value ? -1 : 1;
  return 0;
}

// Finds the defined global at an exact place in a section. A sorted index replaces a scan of all
// symbols for each request, with the scan as the fallback.
elf_link_hash_entry *find_table_symbol(tov *file, asection *section, tov_vma offset) {
  elf_file_data *data = elf_file_data_of(file);
  gc_file_data *gd = file_data(file);
  if (!data || !gd || !data->sym_hashes) return nullptr;
  uint64_t count = global_count(data, elf_backend_of(file)->layout);
  auto matches = [&](elf_link_hash_entry *h) {
    return h && is_defined(h) && h->root.def_section == section && h->root.def_value == offset;
  };
  if (!gd->candidates_built) {
    gd->candidates_built = true;
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; ++i)
      if (data->sym_hashes[i] && is_defined(data->sym_hashes[i]) &&
          data->sym_hashes[i]->root.def_section)
        ++n;
    gd->candidates = static_cast<vtable_candidate *>(
        tov_pool_alloc(file, (n ? n : 1) * sizeof(vtable_candidate)));
    if (gd->candidates) {
      for (uint64_t i = 0; i < count; ++i) {
        elf_link_hash_entry *h = data->sym_hashes[i];
        if (h && is_defined(h) && h->root.def_section)
          gd->candidates[gd->candidate_count++] = {h->root.def_section, h->root.def_value, h};
      }
      // A stable sort leaves symbols at the same place in symbol-table order, so the index picks
      // the same one as the scan below would.
      std::stable_sort(gd->candidates, gd->candidates + gd->candidate_count,
                       [](const vtable_candidate &a, const vtable_candidate &b) {
                         return compare_candidates(a, b) < 0;
                       });
    }
  }
  if (gd->candidates) {
    vtable_candidate key{section, offset, nullptr};
    auto *lo = std::lower_bound(gd->candidates, gd->candidates + gd->candidate_count, key,
                                [](const vtable_candidate &a, const vtable_candidate &b) {
                                  return compare_candidates(a, b) < 0;
                                });
    // Several symbols can share one place. Each is checked against its present definition, and one
    // that has moved is passed over.
    for (; lo < gd->candidates + gd->candidate_count && compare_candidates(*lo, key) == 0; ++lo)
      if (matches(lo->entry)) return lo->entry;
  }
  // A definition that moved since the index was made (a weak one replaced later).
  for (uint64_t i = 0; i < count; ++i)
    if (matches(data->sym_hashes[i])) return data->sym_hashes[i];
  return nullptr;
}

elf_vtable_record *record_of(tov *file, elf_link_hash_entry *h) {
  if (!h->vtable_info) h->vtable_info = tov_pool_zalloc(file, sizeof(elf_vtable_record));
  return static_cast<elf_vtable_record *>(h->vtable_info);
}

elf_vtable_record *table_record(elf_link_hash_entry *h) {
  if (h->section_bound() || !h->vtable_info) return nullptr;
  return static_cast<elf_vtable_record *>(h->vtable_info);
}

// The parent field has three states: null when no base was ever noted, ELF_VTABLE_NO_PARENT for a
// table known to have no base, and otherwise the base table's symbol.
bool valid_parent(const elf_vtable_record *r) {
  return r && r->parent && r->parent != ELF_VTABLE_NO_PARENT;
}

}  // namespace

bool _tov_elf_note_vtable_parent(tov *file, asection *section, elf_link_hash_entry *parent,
                                 tov_vma offset) {
  elf_link_hash_entry *child = find_table_symbol(file, section, offset);
  if (!child) {
    _tov_report_message("%pB: %pA+%#lx: no symbol found for INHERIT", file, section,
                        static_cast<unsigned long>(offset));
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  elf_vtable_record *r = record_of(file, child);
  if (!r) return false;
  // A null argument is stored as ELF_VTABLE_NO_PARENT, not as null, because clearing skips tables
  // whose parent is null.
  r->parent = parent ? parent : ELF_VTABLE_NO_PARENT;
  return true;
}

bool _tov_elf_note_vtable_use(tov *file, asection *section, elf_link_hash_entry *h,
                              tov_vma addend) {
  if (!h) {
    report_corrupt_vtentry(file, section);
    return false;
  }
  const tov_size_type width = file_alignment(file);
  // The slot must lie inside the table: a defined table's symbol size bounds it. A table
  // of unknown size (undefined yet, or a symbol without a size) is bounded by the largest
  // table any compiler makes, so that a wild addend never sizes the slot array.
  constexpr tov_size_type kLargestTable = tov_size_type{1} << 24;
  const bool sized = is_defined(h) && h->size != 0;
  const tov_size_type limit = sized ? h->size : kLargestTable;
  // The first test keeps addend + width from wrapping round, which would let a huge addend pass
  // the second.
  if (addend > ~tov_size_type{0} - width || addend + width > limit) {
    report_corrupt_vtentry(file, section);
    return false;
  }
  elf_vtable_record *r = record_of(file, h);
  if (!r) return false;
  if (addend >= r->size || !r->used) {
    // A table with a size gets its whole array at once, so later slots need no growth. An
    // undefined one grows as far as the slot asked for.
    tov_size_type size = h->root.type == TOV_LINK_SYM_UNDEFINED ? addend + width : h->size;
    if (addend >= size) size = addend + width;
    // Rounds up to whole slots: size 44 with 8-byte slots becomes 48, which is 6 slots.
    size = (size + width - 1) / width * width;
    // grow_slots copies the old array in full, so the size never goes down.
    if (size < r->size) size = r->size;
    if (!grow_slots(file, r, size, width)) return false;
  }
  r->used[addend / width] = true;
  return true;
}

// Adds the slots loaded through a base table to the tables derived from it, since a call through
// the base may land in a derived object. A failure is reported through ok_data, and false ends the
// traversal.
bool _tov_elf_gc_propagate_vtable(elf_link_hash_entry *entry, void *ok_data) {
  bool *ok = static_cast<bool *>(ok_data);
  elf_vtable_record *r = table_record(entry);
  if (!valid_parent(r) || (r->used && r->used[-1])) return true;
  // The chain up to the first table already complete (or without a base), walked without
  // recursion; a table met twice is an inheritance cycle.
  std::vector<elf_link_hash_entry *> chain;
  for (elf_link_hash_entry *h = entry;;) {
    elf_vtable_record *hr = table_record(h);
    if (!valid_parent(hr) || (hr->used && hr->used[-1])) break;
    if (hr->in_progress) {
      // The marks on the chain are removed before the error is reported, so no record is left in
      // progress.
      for (elf_link_hash_entry *c : chain) table_record(c)->in_progress = false;
      tov *file = h->root.def_section ? h->root.def_section->owner : nullptr;
      report_corrupt_vtentry(file, h->root.def_section);
      *ok = false;
      return false;
    }
    hr->in_progress = true;
    chain.push_back(h);
    h = hr->parent;
  }
  // Goes from the base end back to entry. If C derives from B and B from A, the chain is C, B: B
  // takes A's slots first, and C then receives both.
  for (size_t i = chain.size(); i-- > 0;) {
    elf_link_hash_entry *child = chain[i];
    elf_vtable_record *cr = table_record(child);
    cr->in_progress = false;
    elf_vtable_record *pr = table_record(cr->parent);
    if (!cr->used) {
      if (pr) {
        // A table with no loads of its own shares its parent's array instead of copying it. If the
        // parent has no record, the table stays without an array and all its slots count as
        // unused.
        cr->used = pr->used;
        cr->size = pr->size;
      }
      continue;
    }
    cr->used[-1] = true;
    if (!pr || !pr->used) continue;
    tov *file = child->root.def_section ? child->root.def_section->owner : nullptr;
    if (!file) continue;
    tov_size_type width = file_alignment(file);
    // The child covers at least its parent's slots before they are added to its own.
    if (cr->size < pr->size && !grow_slots(file, cr, pr->size / width * width, width)) {
      *ok = false;
      return false;
    }
    // Slots past the end of the parent belong to the child alone and stay as they are.
    tov_size_type n = std::min(cr->size, pr->size) / width;
    for (tov_size_type k = 0; k < n; ++k) cr->used[k] |= pr->used[k];
  }
  return true;
}

namespace {
// The original offsets are kept because clearing sets r_offset to zero. Another table in the same
// section can still find its relocations after the first one was edited.
struct sorted_relocs {
  std::vector<std::pair<uint64_t, uint32_t>> order;  // (original r_offset, index)
};
using sorted_map = std::unordered_map<const asection *, sorted_relocs>;
}  // namespace

// Zeroes the relocations in a table's range whose slots no code loads. It needs the merged slots
// of all tables, so propagation must have ended, and it must run before marking reads the
// relocations.
bool _tov_elf_gc_clear_unused_vtentries(elf_link_hash_entry *h, void *data) {
  auto *state = static_cast<elf_gc_vtentry_state *>(data);
  elf_vtable_record *r = table_record(h);
  // A table without a noted base or an explicit end of inheritance is left alone, because nothing
  // shows that its slot uses were recorded.
  if (!r || !r->parent) return true;
  if (!is_defined(h) || !h->root.def_section) {
    elflink_soft_assert(__LINE__);
    return true;
  }
  asection *sec = h->root.def_section;
  if (!sec->reloc_count) return true;
  Elf_Internal_Rela *relocs =
      _tov_elf_read_section_relocs(sec->owner, state->info, sec, nullptr, nullptr, true);
  if (!relocs) {
    state->ok = false;
    return false;
  }
  auto &map = *static_cast<sorted_map *>(state->sorted);
  sorted_relocs &s = map[sec];
  if (s.order.empty()) {
    s.order.reserve(sec->reloc_count);
    for (uint32_t i = 0; i < sec->reloc_count; ++i) s.order.push_back({relocs[i].r_offset, i});
    std::sort(s.order.begin(), s.order.end());
  }
  const tov_size_type width = file_alignment(sec->owner);
  const tov_vma start = h->root.def_value, end = start + h->size;
  // Index 0 is the smallest second key, so the search lands on the first relocation at or after
  // start, even when several share that offset.
  auto it = std::lower_bound(s.order.begin(), s.order.end(), std::make_pair(start, uint32_t{0}));
  for (; it != s.order.end() && it->first < end; ++it) {
    Elf_Internal_Rela &rel = relocs[it->second];
    tov_vma offset = it->first - start;
    // With 8-byte slots, a table at 0x100 and a relocation at 0x110 give offset 16, which is slot
    // 2. A slot outside the recorded array counts as unused.
    if (r->used && offset < r->size && r->used[offset / width]) continue;
    rel.r_offset = 0;
    rel.r_info = 0;
    rel.r_addend = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The collection

namespace {
// The link table's traversal hands out its own entry type.
bool propagate_one(tov_link_hash_entry *e, void *ok) {
  // Adapts the entry type for the traversal; the result passes through, so false stops it.
  return _tov_elf_gc_propagate_vtable(elf_entry(e), ok);
}
bool clear_one(tov_link_hash_entry *e, void *state) {
  return _tov_elf_gc_clear_unused_vtentries(elf_entry(e), state);
}
struct exported_state {
  bool (*keep)(elf_link_hash_entry *, void *);
  tov_link_info *info;
};
bool exported_one(tov_link_hash_entry *e, void *data) {
  auto *s = static_cast<exported_state *>(data);
  return s->keep(elf_entry(e), s->info);
}
}  // namespace

// Collects in a fixed order: flag the roots, parse frames, settle virtual tables, mark from the
// roots, keep dependent sections, and only then remove. Removal trusts the marks, so nothing may
// be marked after it.
bool _tov_elf_collect_garbage_sections(tov *output, tov_link_info *info) {
  const elf_backend_data *backend = elf_backend_of(output);
  elf_link_table *table = elf_table_of(info);
  // A target without support is not an error: the link goes on with a warning and no section is
  // removed.
  if (!elf_backend_flag(backend, ELF_BACKEND_CAN_GC_SECTIONS) || !table) {
    _tov_report_message("warning: gc-sections option ignored");
    return true;
  }
  const elf_backend_link_hooks *hooks = backend->link;
  if (hooks->gc_entry_roots)
    hooks->gc_entry_roots(info);
  else
    _tov_elf_gc_mark_entry_roots(info);

  // Frame sections are parsed first: a kept code section keeps what its FDEs refer to.
  if (!_tov_elf_gc_parse_eh_frames(info)) return false;

  bool ok = true;
  // All tables are merged in a traversal of their own before the first is cleared, since a derived
  // table may be visited before its base.
  tov_link_hash_traverse(info->link_table, propagate_one, &ok);
  if (!ok) return false;
  sorted_map sorted;
  elf_gc_vtentry_state state{info, true, &sorted};
  tov_link_hash_traverse(info->link_table, clear_one, &state);
  if (!state.ok) return false;
  sorted.clear();

  if (table->dynamic_sections_made || info->keep_exported_in_gc) {
    exported_state ex{
        hooks->gc_root_dynamic_symbols ? hooks->gc_root_dynamic_symbols : _tov_elf_gc_keep_exported,
        info};
    tov_link_hash_traverse(info->link_table, exported_one, &ex);
  }

  elf_gc_mark_hook_fn hook = hooks->gc_reloc_target_section ? hooks->gc_reloc_target_section
                                                            : _tov_elf_gc_section_for_reloc;
  // A file of another target id, or with relocations that do not fit the output's, is neither
  // searched for roots nor stripped of sections.
  auto in_collection = [&](tov *file) {
    if (!takes_part(file)) return false;
    elf_file_data *data = elf_file_data_of(file);
    if ((data->object_flags & ELF_OBJECT_TARGET_ID_MASK) !=
        (table->target_id & ELF_OBJECT_TARGET_ID_MASK))
      return false;
    const elf_backend_data *in = elf_backend_of(file);
    if (in->link && in->link->vectors_share_relocs &&
        !in->link->vectors_share_relocs(file->target, output->target))
      return false;
    return true;
  };
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!in_collection(file)) continue;
    // SHF_GNU_RETAIN lies in the range of flag bits that ELF leaves to the operating system, so it
    // counts only in files marked as using it.
    const bool retain = elf_file_data_of(file)->object_flags & ELF_OBJECT_HAS_GNU_RETAIN;
    for (asection *s = file->sections; s; s = s->next) {
      if (s->gc_keep || has_flag(s, TOV_SF_REMOVED_FROM_OUTPUT)) continue;
      elf_section_info *si = elf_section_info_of(s);
      uint32_t type = header_type(s);
      // A note is a root only when it stands alone. One in a group or with a linked-to section
      // shares the fate of what it belongs to.
      bool root = has_flag(s, TOV_SF_KEEP) ||
                  (info->output_kind == 2 && (type == 14 || type == 15 || type == 16)) ||
                  (type == SHT_NOTE && si && !si->next_in_group && !si->linked_to) ||
                  (retain && si && (si->header.sh_flags & SHF_GNU_RETAIN));
      if (root && !_tov_elf_gc_keep_section(info, s, hook)) return false;
    }
  }
  if (hooks->gc_second_mark_pass)
    hooks->gc_second_mark_pass(info, hook);
  else
    _tov_elf_gc_keep_linked_sections(info, hook);

  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!in_collection(file)) continue;
    for (asection *s = file->sections; s; s = s->next) {
      elf_section_info *si = elf_section_info_of(s);
      // A group section follows its first member. This must come before the test below, which
      // would otherwise judge it by a mark that does not match its members.
      if (has_flag(s, TOV_SF_GROUP) && si && si->next_in_group)
        s->gc_keep = si->next_in_group->gc_keep;
      if (s->gc_keep || has_flag(s, TOV_SF_REMOVED_FROM_OUTPUT)) continue;
      // The section is only flagged and stays on the file's list, so walking the list here remains
      // valid.
      s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      if (info->report_removed_sections && s->size)
        _tov_report_message("removing unused section '%pA' in file '%pB'", s, file);
    }
  }
  return true;
}

// Turns GOT reference counts into offsets, locals of each file first and then globals. The offset
// overwrites the count in the same field, so this must run once, after counting has ended: a
// second run would read offsets as counts.
bool _tov_elf_gc_assign_got_offsets(tov *output, tov_link_info *info) {
  if (output != info->output_file) {
    elflink_soft_assert(__LINE__);
    return false;
  }
  if (!elf_link_table_is_elf(info)) return false;
  const elf_backend_data *backend = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = backend->link;
  uint64_t offset =
      elf_backend_flag(backend, ELF_BACKEND_WANT_GOT_PLT) ? 0 : hooks->got_header_size;
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!is_elf(file)) continue;
    elf_file_data *data = elf_file_data_of(file);
    if (!data || !data->local_got_refcounts) continue;
    const elf_class_layout *layout = elf_backend_of(file)->layout;
    uint64_t count =
        data->bad_symbol_table
            ? (layout->sym_size ? data->symbol_table_header.sh_size / layout->sym_size : 0)
            : data->symbol_table_header.sh_info;
    for (uint64_t i = 0; i < count; ++i) {
      int64_t &ref = data->local_got_refcounts[i];
      // Entries without references get -1 and take no space. With 8-byte elements and a start of
      // 24, the counts 2, 0, 1 become 24, -1, 32, and the next free offset is 40.
      if (ref < 1) {
        ref = -1;
      } else {
        ref = static_cast<int64_t>(offset);
        offset += hooks->got_element_size ? hooks->got_element_size(output, info, nullptr, file, i)
                                          : layout->arch_bits / 8;
      }
    }
  }
  // Carries the running offset through the traversal, so that the globals begin where the last
  // local entry ended.
  struct got_state {
    tov *output;
    tov_link_info *info;
    uint64_t offset;
  } st{output, info, offset};
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *e, void *d) {
        auto *s = static_cast<got_state *>(d);
        elf_link_hash_entry *h = elf_entry(e);
        if (h->got_ref < 1) {
          h->got_ref = -1;
        } else {
          h->got_ref = static_cast<int64_t>(s->offset);
          const elf_backend_link_hooks *hk = elf_backend_of(s->output)->link;
          // For a global the size hook gets the symbol and no file; for a local above it gets the
          // file and the symbol index instead.
          s->offset += hk->got_element_size
                           ? hk->got_element_size(s->output, s->info, h, nullptr, 0)
                           : elf_backend_of(s->output)->layout->arch_bits / 8;
        }
        return true;
      },
      &st);
  return true;
}
