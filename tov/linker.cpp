// The symbol side of the generic linker: the link hash table with one entry per global
// symbol name, its entries, the undefined list, and reading a file's symbols for a link.

#include <cstdlib>

#include "tov/link.h"
#include "tov/tov.h"

namespace {

constexpr const char kSource[] = "linker.c";

void clear_link_fields(tov_link_hash_entry *e) {
  e->type = TOV_LINK_SYM_UNSEEN;
  e->link_flags = 0;
  e->next_undef = nullptr;
  e->def_section = nullptr;
  e->def_value = 0;
}

}  // namespace

tov_hash_entry *_tov_new_link_hash_entry(tov_hash_entry *entry, tov_hash_table *table,
                                         const char *name) {
  if (!entry) {
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(tov_link_hash_entry)));
    if (!entry) return nullptr;
  }
  entry = tov_hash_default_entry_ctor(entry, table, name);
  if (entry) clear_link_fields(reinterpret_cast<tov_link_hash_entry *>(entry));
  return entry;
}

tov_hash_entry *_tov_new_generic_link_hash_entry(tov_hash_entry *entry, tov_hash_table *table,
                                                 const char *name) {
  if (!entry) {
    entry = static_cast<tov_hash_entry *>(
        tov_hash_allocate(table, sizeof(tov_generic_link_hash_entry)));
    if (!entry) return nullptr;
  }
  entry = _tov_new_link_hash_entry(entry, table, name);
  if (entry) {
    auto *g = reinterpret_cast<tov_generic_link_hash_entry *>(entry);
    g->written = false;
    g->output_symbol = nullptr;
  }
  return entry;
}

bool _tov_link_hash_table_init(tov_link_hash_table *table, tov *output, tov_hash_entry_ctor ctor,
                               unsigned entry_size) {
  if (output->link.table || output->output_of_link) _tov_assertion_failed(kSource, 485);
  table->undefined_list = nullptr;
  table->undefined_list_tail = nullptr;
  table->kind = TOV_LINK_TABLE_GENERIC;
  if (!tov_hash_table_init(&table->root, ctor, entry_size)) return false;
  table->free_table = _tov_link_hash_table_free;
  output->link.table = table;
  output->output_of_link = 1;
  return true;
}

tov_link_hash_table *_tov_generic_new_link_table(tov *output) {
  auto *table = static_cast<tov_link_hash_table *>(tov_malloc(sizeof(tov_link_hash_table)));
  if (!table) return nullptr;
  if (!_tov_link_hash_table_init(table, output, _tov_new_generic_link_hash_entry,
                                 sizeof(tov_generic_link_hash_entry))) {
    free(table);
    return nullptr;
  }
  return table;
}

void _tov_link_hash_table_free(tov *output) {
  tov_link_hash_table *table = output->output_of_link ? output->link.table : nullptr;
  if (!table) {
    _tov_assertion_failed(kSource, 810);
    return;
  }
  tov_hash_table_destroy(&table->root);
  free(table);
  output->link.table = nullptr;
  output->output_of_link = 0;
}

tov_link_hash_entry *tov_link_hash_lookup(tov_link_hash_table *table, const char *name,
                                          bool create, bool copy, bool follow) {
  if (!table || !name) return nullptr;
  auto *e = reinterpret_cast<tov_link_hash_entry *>(
      tov_hash_lookup(&table->root, name, create, copy));
  // Aliases are made only towards entries that are not aliases of the alias (the loop
  // is refused when entered), so the chain ends; the bound guards against a corrupted one.
  if (follow)
    for (uint32_t steps = 0; e && steps <= table->root.count &&
                             (e->type == TOV_LINK_SYM_ALIAS || e->type == TOV_LINK_SYM_WARNING_WRAPPER);
         ++steps)
      e = e->target;
  return e;
}

namespace {

struct traverse_data {
  bool (*function)(tov_link_hash_entry *, void *);
  void *data;
};

bool traverse_one(tov_hash_entry *h, void *p) {
  auto *d = static_cast<traverse_data *>(p);
  auto *e = reinterpret_cast<tov_link_hash_entry *>(h);
  if (e->type == TOV_LINK_SYM_WARNING_WRAPPER) e = e->target;
  return d->function(e, d->data);
}

}  // namespace

void tov_link_hash_traverse(tov_link_hash_table *table,
                            bool (*function)(tov_link_hash_entry *, void *), void *data) {
  traverse_data d{function, data};
  tov_hash_traverse(&table->root, traverse_one, &d);
}

void tov_link_append_undef(tov_link_hash_table *table, tov_link_hash_entry *entry) {
  if (entry->next_undef) _tov_assertion_failed(kSource, 705);
  if (table->undefined_list_tail)
    table->undefined_list_tail->next_undef = entry;
  else
    table->undefined_list = entry;
  table->undefined_list_tail = entry;
}

void tov_link_prune_undefs(tov_link_hash_table *table) {
  tov_link_hash_entry **link = &table->undefined_list;
  tov_link_hash_entry *previous = nullptr;
  while (tov_link_hash_entry *e = *link) {
    if (e->type != TOV_LINK_SYM_UNSEEN && e->type != TOV_LINK_SYM_WEAK_UNDEFINED) {
      previous = e;
      link = &e->next_undef;
      continue;
    }
    *link = e->next_undef;
    e->next_undef = nullptr;
    if (e == table->undefined_list_tail) {
      table->undefined_list_tail = previous;
      break;
    }
  }
}

bool _tov_generic_link_read_symbols(tov *file) {
  if (file->symbol_table) return true;
  long bytes = file->target->symbol_array_size(file);
  if (bytes < 0) return false;
  auto *symbols =
      static_cast<asymbol **>(tov_pool_alloc(file, static_cast<tov_size_type>(bytes)));
  if (!symbols && bytes != 0) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  file->symbol_table = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

tov_byte *tov_relocated_contents_for_order(tov *output, tov_link_info *info,
                                           tov_link_order *order, tov_byte *data,
                                           bool relocatable, asymbol **symbols) {
  tov *owner = output;
  if (order->kind == TOV_LINK_ORDER_INDIRECT && order->input_section->owner)
    owner = order->input_section->owner;
  return owner->target->relocated_contents(output, info, order, data, relocatable, symbols);
}
