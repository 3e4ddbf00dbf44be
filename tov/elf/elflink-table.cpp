// The ELF link hash table and its entries: construction, release, hiding a symbol, moving
// the data of an indirect symbol to its target, renumbering dynamic symbols, and the
// DT_NEEDED and run-path lists of a link.

#include <cstdlib>
#include <cstring>

#include "support/hashtab.h"
#include "tov/elf/elflink-sframe.h"
#include "tov/elf/elflink.h"
#include "tov/elf/merge.h"
#include "tov/tov.h"

void elflink_soft_assert(int line) { _tov_assertion_failed("elflink", line); }

// ---------------------------------------------------------------------------------------
// Entries and the table

elf_link_hash_entry *elf_link_real_entry(elf_link_hash_entry *h) {
  // Alias chains are built acyclic by the generic adder; the bound keeps a corrupted
  // table from looping.
  for (int i = 0; h && i < 1 << 20; ++i) {
    if (h->root.type != TOV_LINK_SYM_ALIAS && h->root.type != TOV_LINK_SYM_WARNING_WRAPPER)
      return h;
    h = elf_entry(h->root.target);
  }
  return h;
}

// Null stands for an output that is missing or not ELF, and the callers then use the generic ELF
// routines.
const elf_backend_link_hooks *elflink_output_hooks(const tov_link_info *info) {
  if (!info || !info->output_file || !info->output_file->target ||
      info->output_file->target->flavour != TOV_FLAVOUR_ELF)
    return nullptr;
  return elf_backend_of(info->output_file)->link;
}

tov_hash_entry *_tov_elf_new_link_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                             const char *name) {
  // A constructor of a larger derived entry passes in its own memory; only a null pointer makes
  // this one allocate, and then just the size of the plain ELF entry.
  if (!memory) {
    memory = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf_link_hash_entry)));
    if (!memory) return nullptr;
  }
  tov_hash_entry *base = _tov_new_link_hash_entry(memory, table, name);
  if (!base) return nullptr;
  // The casts hold because the generic entry and the generic table are the first parts of their
  // ELF counterparts.
  auto *h = reinterpret_cast<elf_link_hash_entry *>(base);
  auto *t = reinterpret_cast<elf_link_table *>(table);
  // -1 means "no index" in both fields; the code that hides or renumbers symbols tests
  // dynsym_index against it.
  h->index = -1;
  h->dynsym_index = -1;
  h->got_ref = t->new_entry_got_refcount;
  h->plt_ref = t->new_entry_plt_refcount;
  h->size = 0;
  h->dynamic_relocs = nullptr;
  h->elf_flags = 0;
  h->dynstr_offset = 0;
  h->alias_or_hash.alias = nullptr;
  h->version_info = nullptr;
  h->vtable_info = nullptr;
  h->set_foreign_origin();
  return base;
}

bool _tov_elf_init_link_hash_table(elf_link_table *table, tov *output, tov_hash_entry_ctor ctor,
                                   unsigned entry_size) {
  const elf_backend_data *backend = elf_backend_of(output);
  // A backend that can count references starts new entries at 0, others at -1.
  // _tov_elf_transfer_indirect_symbol_info later compares counts with this same base.
  int64_t initial = elf_backend_flag(backend, ELF_BACKEND_CAN_REFCOUNT) ? 0 : -1;
  table->new_entry_got_refcount = initial;
  table->new_entry_plt_refcount = initial;
  table->new_entry_got_offset = -1;
  table->new_entry_plt_offset = -1;
  // Counting starts at 1 because entry 0 of an ELF dynamic symbol table is the reserved null
  // symbol.
  table->dynsym_count = 1;
  bool ok = _tov_link_hash_table_init(&table->root, output, ctor, entry_size);
  // Set after the generic initialisation so that its defaults cannot replace them. The free
  // function checks the kind before it touches any ELF field.
  table->root.kind = TOV_LINK_TABLE_ELF;
  table->target_id = backend->target_id;
  table->target_os = backend->target_os;
  table->root.free_table = _tov_elf_free_link_hash_table;
  return ok;
}

tov_link_hash_table *_tov_elf_new_link_hash_table(tov *output) {
  // Zeroed memory matters: the free function takes each non-null pointer in the table as something
  // to release.
  auto *table = static_cast<elf_link_table *>(tov_zmalloc(sizeof(elf_link_table)));
  if (!table) return nullptr;
  if (!_tov_elf_init_link_hash_table(table, output, _tov_elf_new_link_hash_entry,
                                     sizeof(elf_link_hash_entry))) {
    free(table);
    return nullptr;
  }
  return &table->root;
}

void _tov_elf_free_link_hash_table(tov *output) {
  auto *table = reinterpret_cast<elf_link_table *>(output->link.table);
  // A table of another kind has none of the ELF fields, so it goes straight to the generic
  // release.
  if (table && table->root.kind == TOV_LINK_TABLE_ELF) {
    _tov_elf_strtab_free(table->dynamic_strings);
    table->dynamic_strings = nullptr;
    _tov_free_merge_info(table->merge_info);
    table->merge_info = nullptr;
    _tov_free_stab_state(&table->stab_info);
    // Covers the encoder and any decoders left by a link that stopped before the output .sframe
    // was written.
    _tov_elf_free_sframe_state(table);
    free(table->pending_symbols);
    table->pending_symbols = nullptr;
    table->pending_symbol_capacity = 0;
    if (table->dynamic_section) {
      // The section itself is not freed here, only its contents, which must therefore come from
      // malloc.
      free(table->dynamic_section->contents);
      table->dynamic_section->contents = nullptr;
    }
    if (table->first_definitions) {
      // The table structure was allocated separately, so destroying its contents is followed by
      // freeing the structure.
      tov_hash_table_destroy(table->first_definitions);
      free(table->first_definitions);
      table->first_definitions = nullptr;
    }
    // What a link that stopped before writing its unwind header leaves of that header.
    eh_hdr_state &hdr = table->eh_hdr;
    if (hdr.cie_table) sup::open_hash_destroy(static_cast<sup::open_hash_table *>(hdr.cie_table));
    hdr.cie_table = nullptr;
    free(hdr.table);
    hdr.table = nullptr;
    free(hdr.entry_sections);
    hdr.entry_sections = nullptr;
    hdr.entry_count = hdr.entry_capacity = 0;
  }
  // Must come last, since everything above is reached through the table that this call releases.
  _tov_link_hash_table_free(output);
}

void _tov_elf_hide_symbol(tov_link_info *info, elf_link_hash_entry *h, bool force_local) {
  elf_link_table *table = elf_table_of(info);
  // An IFUNC symbol keeps its PLT state even when hidden, because calls to it go through a PLT
  // entry that holds the address its resolver chose.
  if (h->elf_type() != STT_GNU_IFUNC) {
    h->plt_ref = table ? table->new_entry_plt_offset : -1;
    h->set_needs_plt_entry(false);
  }
  if (!force_local) return;
  h->set_made_local();
  // Leaving the dynamic symbol table also gives up the name's reference in the dynamic strings.
  // Resetting the index to -1 keeps a second call from dropping that reference twice.
  if (h->dynsym_index != -1) {
    if (table && table->dynamic_strings)
      _tov_elf_strtab_drop_ref(table->dynamic_strings, h->dynstr_offset);
    h->dynsym_index = -1;
    h->dynstr_offset = 0;
  }
}

// Hiding goes through here so that a backend's own hook takes precedence over the generic routine.
void elflink_hide(tov_link_info *info, elf_link_hash_entry *h, bool force_local) {
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (hooks && hooks->hide_symbol)
    hooks->hide_symbol(info, h, force_local);
  else
    _tov_elf_hide_symbol(info, h, force_local);
}

void elflink_transfer(tov_link_info *info, elf_link_hash_entry *target,
                      elf_link_hash_entry *indirect) {
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (hooks && hooks->transfer_indirect_symbol_info)
    hooks->transfer_indirect_symbol_info(info, target, indirect);
  else
    _tov_elf_transfer_indirect_symbol_info(info, target, indirect);
}

void elflink_hide_symbol_for_output(tov *, tov_link_info *info, tov_link_hash_entry *entry) {
  if (!elf_link_table_is_elf(info)) return;
  elf_link_hash_entry *h = elf_entry(entry);
  // The symbol is forced local first, then the marks tying it to shared objects are cleared.
  elflink_hide(info, h, true);
  h->set_def_in_shared(false);
  h->set_ref_from_shared(false);
  h->set_has_shared_def(false);
}

void _tov_elf_transfer_indirect_symbol_info(tov_link_info *info, elf_link_hash_entry *t,
                                            elf_link_hash_entry *i) {
  elf_link_table *table = elf_table_of(info);
  // Dynamic-relocation counters: one node per section in the target.
  if (i->dynamic_relocs) {
    if (t->dynamic_relocs) {
      // Nodes for a section the target already has are added to the target's node and unlinked;
      // the rest stay, and the target's list is hung on their end. With A:2, B:1 on the indirect
      // symbol and A:3, C:4 on the target, the result is B:1, A:5, C:4.
      elf_dynamic_reloc_counter **link = &i->dynamic_relocs;
      while (elf_dynamic_reloc_counter *p = *link) {
        elf_dynamic_reloc_counter *q = t->dynamic_relocs;
        while (q && q->section != p->section) q = q->next;
        if (q) {
          q->count += p->count;
          q->pc_count += p->pc_count;
          *link = p->next;
        } else {
          link = &p->next;
        }
      }
      *link = t->dynamic_relocs;
    }
    t->dynamic_relocs = i->dynamic_relocs;
    // The nodes now belong to the target, so the old pointer must go or they would be counted for
    // both symbols.
    i->dynamic_relocs = nullptr;
  }
  // A reference from a shared object is not passed on to a target whose version is hidden.
  if (t->version_state() != ELF_VERSION_HIDDEN && i->ref_from_shared()) t->set_ref_from_shared();
  constexpr uint64_t kAlways =
      (uint64_t{1} << ELF_LINK_REF_FROM_OBJECT) | (uint64_t{1} << ELF_LINK_STRONG_REF_FROM_OBJECT) |
      (uint64_t{1} << ELF_LINK_DIRECT_REF) | (uint64_t{1} << ELF_LINK_NEEDS_PLT_ENTRY) |
      (uint64_t{1} << ELF_LINK_ADDRESS_COMPARED);
  t->elf_flags |= i->elf_flags & kAlways;
  // What follows is moved, not copied, and so is done only for a true alias. Any other symbol
  // stays in use and keeps its own counts and dynamic index.
  if (i->root.type != TOV_LINK_SYM_ALIAS) return;
  int64_t got_base = table ? table->new_entry_got_refcount : -1;
  int64_t plt_base = table ? table->new_entry_plt_refcount : -1;
  if (i->got_ref > got_base) {
    // A negative target count means "none" and is taken as 0, so -1 and 3 give 3, not 2. The
    // source then returns to the base value so that a repeated call adds nothing.
    t->got_ref = (t->got_ref > 0 ? t->got_ref : 0) + i->got_ref;
    i->got_ref = got_base;
  }
  if (i->plt_ref > plt_base) {
    t->plt_ref = (t->plt_ref > 0 ? t->plt_ref : 0) + i->plt_ref;
    i->plt_ref = plt_base;
  }
  // The target takes over the alias's dynamic symbol and name. If it had a dynamic symbol of its
  // own, the reference to that name is dropped first, while its offset is still known.
  if (i->dynsym_index != -1) {
    if (t->dynsym_index != -1 && table && table->dynamic_strings)
      _tov_elf_strtab_drop_ref(table->dynamic_strings, t->dynstr_offset);
    t->dynsym_index = i->dynsym_index;
    t->dynstr_offset = i->dynstr_offset;
    i->dynsym_index = -1;
    i->dynstr_offset = 0;
  }
}

bool elf_renumber_local_dynsym(elf_link_hash_entry *h, uint64_t *counter) {
  // The counter is raised before use, so from 0 the first symbol gets 1 and index 0 stays free.
  // ELF wants local symbols ahead of global ones, so this pass belongs before the global one on
  // the same counter. Returning true keeps a traversal going.
  if (h->made_local() && h->dynsym_index != -1) h->dynsym_index = static_cast<int64_t>(++*counter);
  return true;
}

bool elf_renumber_global_dynsym(elf_link_hash_entry *h, uint64_t *counter) {
  // The opposite test on made_local() means that the two passes together number each dynamic
  // symbol once.
  if (!h->made_local() && h->dynsym_index != -1) h->dynsym_index = static_cast<int64_t>(++*counter);
  return true;
}

tov_hash_entry *elf_add_object_hash_entry_init(tov_hash_entry *memory, tov_hash_table *table,
                                               const char *name) {
  if (!memory) {
    memory =
        static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf_first_definition_entry)));
    if (!memory) return nullptr;
  }
  tov_hash_entry *e = tov_hash_default_entry_ctor(memory, table, name);
  // A new entry has no file yet, so a null file marks a name for which no definition has been
  // recorded.
  if (e) reinterpret_cast<elf_first_definition_entry *>(e)->file = nullptr;
  return e;
}

// ---------------------------------------------------------------------------------------
// DT_NEEDED and run-path lists of a link

elf_needed_entry *tov_elf_needed_entries(tov *, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  // The table's own list is handed out, not a copy, so changes to its nodes change the link's
  // state. Null means either an empty list or a link without an ELF table.
  return table ? table->needed_list : nullptr;
}

elf_needed_entry *tov_elf_runpath_entries(tov *, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  return table ? table->runpath_list : nullptr;
}
