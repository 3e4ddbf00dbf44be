// The symbol side of the generic linker: the link hash table with one entry per global
// symbol name, its entries, the undefined list, and reading a file's symbols for a link.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/archive.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

constexpr const char kSource[] = "linker.c";

// Sets the fields that the ctor chain below relies on being known. The fresh null `next_undef`
// matters most: `tov_link_append_undef` asserts it, and `referenced` reads a non-null value as
// proof of a reference.
void clear_link_fields(tov_link_hash_entry *e) {
  e->type = TOV_LINK_SYM_UNSEEN;
  e->link_flags = 0;
  e->next_undef = nullptr;
  e->def_section = nullptr;
  e->def_value = 0;
}

}  // namespace

// Allocates only when `entry` is null, so a larger entry type can allocate its own size first and
// pass the block down. The base ctor runs before the link fields are set. The casts need the hash
// entry to be the first member of the link entry.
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

// Follows the same pattern one level up: it reserves room for the bigger generic entry, lets the
// link ctor fill the inner part, then sets its own two fields. If this block were left for the
// inner ctor to allocate, it would be too small for `written` and `output_symbol`.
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

// `entry_size` must be the full size of what `ctor` builds, because `wrap_in_warning` copies that
// many bytes of an entry. The table also has to come from malloc, since the `free_table` routine
// installed here ends in `free`.
bool _tov_link_hash_table_init(tov_link_hash_table *table, tov *output, tov_hash_entry_ctor ctor,
                               unsigned entry_size) {
  if (output->link.table || output->output_of_link) _tov_assertion_failed(kSource, 485);
  table->undefined_list = nullptr;
  table->undefined_list_tail = nullptr;
  table->kind = TOV_LINK_TABLE_GENERIC;
  // The output is attached to the table only after this succeeds, so on failure the caller still
  // owns the table and can free it without leaving a dangling pointer in `output`.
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

// Undoes the init: entries go first, then the table, then both marks on the output are reset so
// that a new table can be attached. An output without a link table is asserted on and left as it
// is.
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

// With `follow` false the caller gets the alias or warning entry itself, which symbol addition
// needs in order to pick a column of the action table. With `follow` true it gets the entry at the
// end of the chain, as the archive search wants. A null table or name yields null.
tov_link_hash_entry *tov_link_hash_lookup(tov_link_hash_table *table, const char *name, bool create,
                                          bool copy, bool follow) {
  if (!table || !name) return nullptr;
  auto *e =
      reinterpret_cast<tov_link_hash_entry *>(tov_hash_lookup(&table->root, name, create, copy));
  // Aliases are made only towards entries that are not aliases of the alias (the loop
  // is refused when entered), so the chain ends; the bound guards against a corrupted one.
  if (follow)
    for (uint32_t steps = 0;
         e && steps <= table->root.count &&
         (e->type == TOV_LINK_SYM_ALIAS || e->type == TOV_LINK_SYM_WARNING_WRAPPER);
         ++steps)
      e = e->target;
  return e;
}

namespace {

// Carries the caller's typed callback and its argument through the single `void *` that the plain
// hash traversal offers.
struct traverse_data {
  bool (*function)(tov_link_hash_entry *, void *);
  void *data;
};

bool traverse_one(tov_hash_entry *h, void *p) {
  auto *d = static_cast<traverse_data *>(p);
  auto *e = reinterpret_cast<tov_link_hash_entry *>(h);
  // A wrapper has taken its entry's slot in the table, so the callback is given the wrapped entry
  // instead. One step is enough here because adding a warning to a wrapper is a no-op in the
  // action table. Aliases are passed on as they are.
  if (e->type == TOV_LINK_SYM_WARNING_WRAPPER) e = e->target;
  return d->function(e, d->data);
}

}  // namespace

void tov_link_hash_traverse(tov_link_hash_table *table,
                            bool (*function)(tov_link_hash_entry *, void *), void *data) {
  traverse_data d{function, data};
  tov_hash_traverse(&table->root, traverse_one, &d);
}

// Appends at the tail, so entries keep the order in which they became undefined and a moved tail
// tells `tov_link_archive_pass` that something was added. The last entry has a null `next_undef`,
// so a membership test has to compare against the tail as well.
void tov_link_append_undef(tov_link_hash_table *table, tov_link_hash_entry *entry) {
  if (entry->next_undef) _tov_assertion_failed(kSource, 705);
  if (table->undefined_list_tail)
    table->undefined_list_tail->next_undef = entry;
  else
    table->undefined_list = entry;
  table->undefined_list_tail = entry;
}

// Unlinks entries that are unseen or weakly undefined. Defined and common entries stay on the
// list, so whoever walks it must still check the type.
void tov_link_prune_undefs(tov_link_hash_table *table) {
  // `link` points at the pointer that leads to the current entry, so removing the head needs no
  // special case. `previous` trails behind just to supply the new tail; it is null when nothing
  // before the tail was kept, which leaves an empty list with both ends null.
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

// Reads the symbols once and keeps them on the file; later calls return at the first test. The
// table is stored only after both target calls have succeeded, so a failed read does not look like
// a finished one.
bool _tov_generic_link_read_symbols(tov *file) {
  if (file->symbol_table) return true;
  long bytes = file->target->symbol_array_size(file);
  if (bytes < 0) return false;
  auto *symbols = static_cast<asymbol **>(tov_pool_alloc(file, static_cast<tov_size_type>(bytes)));
  // A null array is an error only when bytes were asked for; a size of zero goes on to
  // `read_symbols` with whatever the pool returned.
  if (!symbols && bytes != 0) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  file->symbol_table = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

// The contents are produced by the target of the file that owns the input section, which may
// differ from the output's target. Orders that are not indirect, or whose section has no owner,
// fall back to the output's own target.
tov_byte *tov_relocated_contents_for_order(tov *output, tov_link_info *info, tov_link_order *order,
                                           tov_byte *data, bool relocatable, asymbol **symbols) {
  tov *owner = output;
  if (order->kind == TOV_LINK_ORDER_INDIRECT && order->input_section->owner)
    owner = order->input_section->owner;
  return owner->target->relocated_contents(output, info, order, data, relocatable, symbols);
}

// ---------------------------------------------------------------------------------------
// Wrapped names

namespace {

constexpr const char kWrap[] = "__wrap_";
constexpr const char kReal[] = "__real_";

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The first character of a name when it is the file's symbol prefix or the link's wrap
// prefix; 0 otherwise.
char skipped_prefix(const tov *file, const tov_link_info *info, const char *name) {
  char c = name[0];
  if (c != 0 && (c == file->target->symbol_prefix_char || c == info->wrap_prefix_char)) return c;
  return 0;
}

// A malloc'd text of the prefix character (when not 0), then `a`, then `b`.
char *joined_name(char prefix, const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  // The two extra bytes are for the optional prefix character and the terminating null, which the
  // second copy brings along from `b`. The caller frees the result.
  auto *n = static_cast<char *>(tov_malloc(la + lb + 2));
  if (!n) return nullptr;
  char *p = n;
  if (prefix) *p++ = prefix;
  memcpy(p, a, la);
  memcpy(p + la, b, lb + 1);
  return n;
}

}  // namespace

// Redirects references when a name is in `wrap_names`. With foo wrapped, "foo" looks up
// "__wrap_foo" and "__real_foo" looks up "foo". A leading prefix character is set aside and put
// back: with prefix '_', "_foo" becomes "___wrap_foo" and "___real_foo" becomes "_foo". Other
// names go through the plain lookup unchanged.
tov_link_hash_entry *tov_link_hash_lookup_honouring_wrap(tov *file, tov_link_info *info,
                                                         const char *name, bool create, bool copy,
                                                         bool follow) {
  if (info->wrap_names) {
    char prefix = skipped_prefix(file, info, name);
    const char *l = prefix ? name + 1 : name;
    if (tov_hash_lookup(info->wrap_names, l, false, false)) {
      char *n = joined_name(prefix, kWrap, l);
      if (!n) return nullptr;
      // `copy` is forced to true because `n` is freed right after; a created entry must not keep
      // pointing into it.
      tov_link_hash_entry *e = tov_link_hash_lookup(info->link_table, n, create, true, follow);
      if (e) e->link_flags |= TOV_LINK_WRAP_ENTRY;
      free(n);
      return e;
    }
    if (starts_with(l, kReal) &&
        tov_hash_lookup(info->wrap_names, l + strlen(kReal), false, false)) {
      char *n = joined_name(prefix, "", l + strlen(kReal));
      if (!n) return nullptr;
      tov_link_hash_entry *e = tov_link_hash_lookup(info->link_table, n, create, true, follow);
      if (e) e->link_flags |= TOV_LINK_REAL_REF;
      free(n);
      return e;
    }
  }
  return tov_link_hash_lookup(info->link_table, name, create, copy, follow);
}

// The reverse mapping: for an entry named "__wrap_foo" with foo wrapped, it finds the entry of
// "foo". Entries that are not such a name come back unchanged. Nothing is created, so the result
// is null when "foo" has no entry, and also when memory runs out; callers must handle null.
tov_link_hash_entry *tov_link_unwrap_hash_entry(tov_link_info *info, tov *input,
                                                tov_link_hash_entry *entry) {
  const char *name = entry->root.string;
  char prefix = skipped_prefix(input, info, name);
  const char *l = prefix ? name + 1 : name;
  if (!starts_with(l, kWrap) || !info->wrap_names) return entry;
  const char *rest = l + strlen(kWrap);
  if (!tov_hash_lookup(info->wrap_names, rest, false, false)) return entry;
  if (!info->link_table) return nullptr;
  char *n = joined_name(prefix, "", rest);
  if (!n) return nullptr;
  tov_link_hash_entry *e = tov_link_hash_lookup(info->link_table, n, false, false, false);
  free(n);
  return e;
}

// ---------------------------------------------------------------------------------------
// Adding one symbol

// What a symbol of each kind (row) does to an entry in each state (column).
const tov_link_action tov_link_action_table[8][8] = {
#define A(x) TOV_LINK_ACT_##x
    // unseen, undefined, weak undef, defined, weak def, common, alias, warning
    {A(UNDEF), A(NONE), A(UNDEF), A(NOTE_REF), A(NOTE_REF), A(NONE), A(NOTE_REF_FOLLOW),
     A(WARN_FOLLOW)},
    {A(UNDEF_WEAK), A(NONE), A(NONE), A(NOTE_REF), A(NOTE_REF), A(NONE), A(NOTE_REF_FOLLOW),
     A(WARN_FOLLOW)},
    {A(DEFINE), A(DEFINE), A(DEFINE), A(MULTIPLE_DEF), A(DEFINE), A(COMMON_TO_DEFINE),
     A(MULTIPLE_INDIRECT), A(FOLLOW)},
    {A(DEFINE_WEAK), A(DEFINE_WEAK), A(DEFINE_WEAK), A(NONE), A(NONE), A(NONE), A(NONE), A(FOLLOW)},
    {A(COMMON), A(COMMON), A(COMMON), A(REPORT_COMMON), A(COMMON), A(BIGGER_COMMON),
     A(NOTE_REF_FOLLOW), A(WARN_FOLLOW)},
    {A(INDIRECT), A(INDIRECT), A(INDIRECT), A(MULTIPLE_DEF), A(INDIRECT), A(COMMON_TO_INDIRECT),
     A(MULTIPLE_INDIRECT), A(FOLLOW)},
    {A(MAKE_WARNING), A(WARN), A(WARN), A(WARN), A(WARN), A(WARN), A(WARN), A(NONE)},
    {A(SET), A(SET), A(SET), A(SET), A(SET), A(SET), A(FOLLOW), A(FOLLOW)},
#undef A
};

namespace {

// These values index the rows of `tov_link_action_table`, so their order and that of the rows must
// change together.
enum link_row : unsigned {
  ROW_UNDEFINED = 0,
  ROW_WEAK_UNDEFINED = 1,
  ROW_DEFINITION = 2,
  ROW_WEAK_DEFINITION = 3,
  ROW_COMMON = 4,
  ROW_ALIAS = 5,
  ROW_WARNING = 6,
  ROW_SET = 7,
};

// The order of the tests decides symbols that fit several kinds. Indirect, warning and constructor
// symbols are settled before the section is considered, and weak is tested before common, so a
// weak symbol in a common section is a weak definition, row 3. A weak symbol in the undefined
// section is row 1.
unsigned symbol_row(flagword flags, const asection *section) {
  if (section == &tov_ind_section || (flags & TOV_SYM_INDIRECT)) return ROW_ALIAS;
  if (flags & TOV_SYM_WARNING) return ROW_WARNING;
  if (flags & TOV_SYM_CONSTRUCTOR) return ROW_SET;
  if (section == &tov_und_section)
    return (flags & TOV_SYM_WEAK) ? ROW_WEAK_UNDEFINED : ROW_UNDEFINED;
  if (flags & TOV_SYM_WEAK) return ROW_WEAK_DEFINITION;
  if (section->flags & TOV_SF_COMMON_SYMBOLS) return ROW_COMMON;
  return ROW_DEFINITION;
}

// Size, alignment and section of a common entry.
bool choose_common(tov_link_hash_entry *h, tov *file, asection *section, tov_vma value) {
  h->common_size = value;
  // The alignment follows from the size but is capped at 2^4 = 16 bytes: a size of 8 gives 3,
  // while a size of 24 would give 5 and is held at 4.
  h->common->align_log2 = std::min(tov_ceil_log2(value), 4u);
  asection *where;
  // The section recorded must belong to `file`. The shared common section is replaced by a
  // "COMMON" section in the file, a section the file owns is used directly, and another file's
  // section is replaced by one of the same name here.
  if (section == &tov_com_section)
    where = _tov_get_or_make_section(file, "COMMON");
  else if (section->owner == file)
    where = section;
  else
    where = _tov_get_or_make_section(file, section->name);
  if (!where) return false;
  if (where != section) where->flags |= TOV_SF_OCCUPIES_MEMORY;
  h->common->section = where;
  return true;
}

// An entry counts as referenced through its flags or, unless `explicit_refs_only` is set, through
// the undefined list. A non-null `next_undef` means it is on the list or was linked to itself by
// the note-reference action; the tail has a null link and is compared separately.
bool referenced(const tov_link_info *info, const tov_link_hash_table *table,
                const tov_link_hash_entry *h) {
  if (h->link_flags & (TOV_LINK_REF_REGULAR | TOV_LINK_REF_DYNAMIC)) return true;
  return !info->explicit_refs_only && (h->next_undef || table->undefined_list_tail == h);
}

// Looks through warning wrappers, for at most `bound` + 1 steps, to find the file behind an entry.
// Unseen entries and aliases have no owner of their own here, so the result can be null.
tov *owner_of_entry(const tov_link_hash_entry *h, uint32_t bound) {
  for (uint32_t i = 0; h->type == TOV_LINK_SYM_WARNING_WRAPPER && i <= bound; ++i) h = h->target;
  switch (h->type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      return h->undef_owner;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
      return h->def_section ? h->def_section->owner : nullptr;
    case TOV_LINK_SYM_COMMON:
      return h->common && h->common->section ? h->common->section->owner : nullptr;
    default:
      return nullptr;
  }
}

void report_loop(tov *file, const char *name, const char *string) {
  _tov_report_message("%pB: indirect symbol `%s' to `%s' is a loop", file, name, string);
  tov_set_error(TOV_ERR_INVALID_OPERATION);
}

// The text the internal-error aborts of the symbol addition name it by.
constexpr const char kAddOneSymbol[] =
    "_Bool _tov_generic_link_add_one_symbol(tov_link_info *, tov *, const char *, flagword, "
    "asection *, tov_vma, const char *, _Bool, _Bool, tov_link_hash_entry **)";

// One symbol being added, and what its kind and the table make of it.
struct symbol_addition {
  tov_link_info *info;
  tov *file;
  const char *name;
  asection *section;
  tov_vma value;
  const char *string;
  bool copy;
  bool collect;
  tov_link_hash_entry **entry_io;
  tov_link_hash_table *table;
  unsigned row;
  tov_link_hash_entry *inh;  // the entry an alias names
  uint32_t bound;            // more steps than this through aliases and warnings: a loop
};

// Finds the entry an alias names; a common symbol named like the marker of an LTO object
// without code is reported.
bool find_alias_target(symbol_addition &a) {
  if (a.row == ROW_ALIAS) {
    // The aliased name is created if absent and honours wrapping, as a reference does. It is not
    // followed, so `make_alias` can see whether that entry already points back.
    a.inh = tov_link_hash_lookup_honouring_wrap(a.file, a.info, a.string, true, a.copy, false);
    if (!a.inh) return false;
  } else if (a.row == ROW_COMMON && a.info->output_kind != 2 && starts_with(a.name, "__")) {
    const char *n = a.name[2] == '_' ? a.name + 1 : a.name;
    if (strcmp(n, "__gnu_lto_slim") == 0)
      _tov_report_message("%pB: plugin needed to handle lto object", a.file);
  }
  return true;
}

// The symbol's entry: the caller's, or looked up (undefined symbols honour wrapping).
tov_link_hash_entry *find_entry(symbol_addition &a) {
  tov_link_hash_entry *h = a.entry_io ? *a.entry_io : nullptr;
  if (h) return h;
  if (a.row == ROW_UNDEFINED || a.row == ROW_WEAK_UNDEFINED)
    h = tov_link_hash_lookup_honouring_wrap(a.file, a.info, a.name, true, a.copy, false);
  else
    h = tov_link_hash_lookup(a.table, a.name, true, a.copy, false);
  if (!h && a.entry_io) *a.entry_io = nullptr;
  return h;
}

// A definition that a collecting link reads as a global constructor or destructor.
void note_constructor(symbol_addition &a, tov_link_hash_entry *h, tov_link_symbol_state old) {
  if (!a.collect || a.name[0] != '_') return;
  const char *s = a.name;
  while (*s == '_') ++s;
  if (starts_with(s, "GLOBAL_") && (s[8] == 'I' || s[8] == 'D') && s[7] == s[9]) {
    if (old == TOV_LINK_SYM_WEAK_DEFINED) _tov_abort_internal_error(kSource, 1579, kAddOneSymbol);
    a.info->callbacks->constructor_symbol(a.info, s[8] == 'I', h->root.string, a.file, a.section,
                                          a.value);
  }
}

// Overwrites the state but leaves `next_undef` alone, so an entry that was undefined stays on the
// undefined list with its new type. The old type is saved first because `note_constructor` needs
// it.
void define(symbol_addition &a, tov_link_hash_entry *h, tov_link_action action) {
  tov_link_symbol_state old = h->type;
  h->type = action == TOV_LINK_ACT_DEFINE_WEAK ? TOV_LINK_SYM_WEAK_DEFINED : TOV_LINK_SYM_DEFINED;
  h->def_section = a.section;
  h->def_value = a.value;
  h->link_flags &= ~(TOV_LINK_BUILT_IN_DEFINITION | TOV_LINK_LINKER_DEFINED);
  note_constructor(a, h, old);
}

bool make_common(symbol_addition &a, tov_link_hash_entry *h) {
  // An unseen entry joins the undefined list even though it becomes common, so that archive passes
  // notice the new entry. This has to happen before the type changes. An entry that was undefined
  // is already on the list.
  if (h->type == TOV_LINK_SYM_UNSEEN) tov_link_append_undef(a.table, h);
  h->type = TOV_LINK_SYM_COMMON;
  h->common = static_cast<tov_link_common_info *>(
      tov_hash_allocate(&a.table->root, sizeof(tov_link_common_info)));
  if (!h->common || !choose_common(h, a.file, a.section, a.value)) return false;
  h->link_flags &= ~(TOV_LINK_BUILT_IN_DEFINITION | TOV_LINK_LINKER_DEFINED);
  return true;
}

// Makes the entry an alias of `inh`, which becomes an undefined reference when unseen. An
// entry that was something else before is then treated again as an undefined reference.
bool make_alias(symbol_addition &a, tov_link_hash_entry *h, bool *cycle) {
  tov_link_hash_entry *inh = a.inh;
  // Catches the two-entry loop, where the target already aliases this entry. Longer loops show up
  // as too many steps in `_tov_generic_link_add_one_symbol`.
  if (inh->type == TOV_LINK_SYM_ALIAS && inh->target == h) {
    report_loop(a.file, a.name, a.string);
    return false;
  }
  if (inh->type == TOV_LINK_SYM_UNSEEN) {
    inh->type = TOV_LINK_SYM_UNDEFINED;
    inh->undef_owner = a.file;
    tov_link_append_undef(a.table, inh);
  }
  bool was_unseen = h->type == TOV_LINK_SYM_UNSEEN;
  h->type = TOV_LINK_SYM_ALIAS;
  h->target = inh;
  h->warning_text = nullptr;
  // An entry that was already in use may have references, and these now belong to the target. With
  // the row set to undefined, the next round meets the alias column, notes the reference and moves
  // to `inh`, which is then handled like an ordinary undefined symbol.
  if (!was_unseen) {
    a.row = ROW_UNDEFINED;
    *cycle = true;
  }
  return true;
}

// A warning about a symbol already referenced is given now; true when it was.
bool warn_now(symbol_addition &a, tov_link_hash_entry *h) {
  if (!referenced(a.info, a.table, h)) return false;
  tov *owner = owner_of_entry(h, a.bound);
  const tov_link_callbacks *cb = a.info->callbacks;
  cb->symbol_warning(a.info, a.string, h->root.string, owner, nullptr, 0);
  if (a.info->gc_sections)
    cb->info_message(
        "%P: %pB: note: the message above does not take linker garbage collection "
        "into account\n",
        owner);
  return true;
}

// Puts a warning wrapper carrying the text in the entry's place in the table.
bool wrap_in_warning(symbol_addition &a, tov_link_hash_entry *h) {
  tov_link_hash_table *table = a.table;
  auto *w = reinterpret_cast<tov_link_hash_entry *>(
      table->root.entry_ctor(nullptr, &table->root, h->root.string));
  if (!w) return false;
  // Copies the whole entry, including fields a larger entry type adds beyond the link part, and
  // then overrides type, target and text. The original entry survives as the wrapper's target.
  memcpy(w, h, table->root.entry_size);
  const char *text = a.string;
  // Without `copy`, the wrapper keeps the caller's pointer, so that text must live as long as the
  // entry. With it, the text is copied into the table's own memory.
  if (a.copy && a.string) {
    size_t n = strlen(a.string) + 1;
    auto *c = static_cast<char *>(tov_hash_allocate(&table->root, static_cast<unsigned>(n)));
    if (!c) return false;
    memcpy(c, a.string, n);
    text = c;
  }
  w->type = TOV_LINK_SYM_WARNING_WRAPPER;
  w->target = h;
  w->warning_text = text;
  tov_hash_replace(&table->root, &h->root, &w->root);
  // The caller's entry was set before the action ran and is now out of the table, so it is updated
  // to the wrapper.
  if (a.entry_io) *a.entry_io = w;
  return true;
}

// Does what the action table says to the entry; an action that moves on to another entry
// (or makes the same one be looked at again) sets `cycle`.
bool apply_action(symbol_addition &a, tov_link_hash_entry *&h, tov_link_action action,
                  bool *cycle) {
  const tov_link_callbacks *cb = a.info->callbacks;
  tov_link_info *info = a.info;
  switch (action) {
    case TOV_LINK_ACT_FAIL:
      _tov_abort_internal_error(kSource, 1499, kAddOneSymbol);
    case TOV_LINK_ACT_NONE:
      return true;
    case TOV_LINK_ACT_UNDEF:
      h->type = TOV_LINK_SYM_UNDEFINED;
      h->undef_owner = a.file;
      // Entering from the weakly undefined state is fine, because the weak action below does not
      // put its entry on the list. A strong reference does, and that is what makes archive passes
      // search for it.
      tov_link_append_undef(a.table, h);
      return true;
    case TOV_LINK_ACT_UNDEF_WEAK:
      h->type = TOV_LINK_SYM_WEAK_UNDEFINED;
      h->undef_owner = a.file;
      return true;
    case TOV_LINK_ACT_COMMON_TO_DEFINE:
      if (h->type != TOV_LINK_SYM_COMMON) _tov_assertion_failed(kSource, 1521);
      // The callback runs before `define` overwrites the entry, so it can still see the old common
      // size and section. The fallthrough then produces a strong definition, since `action` is not
      // the weak one.
      cb->common_symbol_conflict(info, h, a.file, TOV_LINK_SYM_DEFINED, 0);
      [[fallthrough]];
    case TOV_LINK_ACT_DEFINE:
    case TOV_LINK_ACT_DEFINE_WEAK:
      define(a, h, action);
      return true;
    case TOV_LINK_ACT_COMMON:
      return make_common(a, h);
    case TOV_LINK_ACT_NOTE_REF:
    case TOV_LINK_ACT_NOTE_REF_FOLLOW:
      // Linking the entry to itself marks it as referenced without putting it on the undefined
      // list. The tail test keeps the last list entry from being linked to itself, which would
      // make list walks endless.
      if (!h->next_undef && a.table->undefined_list_tail != h) h->next_undef = h;
      if (action == TOV_LINK_ACT_NOTE_REF_FOLLOW) {
        h = h->target;
        *cycle = true;
      }
      return true;
    case TOV_LINK_ACT_BIGGER_COMMON:
      if (h->type != TOV_LINK_SYM_COMMON) _tov_assertion_failed(kSource, 1652);
      cb->common_symbol_conflict(info, h, a.file, TOV_LINK_SYM_COMMON, a.value);
      // Keeps the larger size. With 8 recorded, a new 4 changes nothing, while a new 24 sets size
      // 24 and chooses alignment and section again. The conflict is reported first, in either
      // case.
      return a.value <= h->common_size || choose_common(h, a.file, a.section, a.value);
    case TOV_LINK_ACT_REPORT_COMMON:
      cb->common_symbol_conflict(info, h, a.file, TOV_LINK_SYM_COMMON, a.value);
      return true;
    case TOV_LINK_ACT_MULTIPLE_INDIRECT:
      // Repeating the same alias is harmless. For a plain definition `a.inh` is null, so this test
      // does not match a real target. If the alias leads to a weak definition, the symbol is
      // applied to that target instead; otherwise the case is reported as a duplicate.
      if (h->target == a.inh) return true;
      if (h->target->type == TOV_LINK_SYM_WEAK_DEFINED) {
        h = h->target;
        *cycle = true;
        return true;
      }
      [[fallthrough]];
    case TOV_LINK_ACT_MULTIPLE_DEF:
      cb->duplicate_definition(info, h, a.file, a.section, a.value);
      return true;
    case TOV_LINK_ACT_COMMON_TO_INDIRECT:
      if (h->type != TOV_LINK_SYM_COMMON) _tov_assertion_failed(kSource, 1721);
      cb->common_symbol_conflict(info, h, a.file, TOV_LINK_SYM_ALIAS, 0);
      [[fallthrough]];
    case TOV_LINK_ACT_INDIRECT:
      return make_alias(a, h, cycle);
    case TOV_LINK_ACT_SET:
      cb->add_set_element(info, h, TOV_RELOC_CTOR, a.file, a.section, a.value);
      return true;
    case TOV_LINK_ACT_WARN_FOLLOW:
      // The text is cleared once given, so one wrapper warns once. A plugin placeholder file
      // neither triggers the warning nor uses it up, leaving it for a later real reference.
      if (h->warning_text && !(a.file->flags & TOV_FILE_PLUGIN_PLACEHOLDER)) {
        cb->symbol_warning(info, h->warning_text, h->root.string, a.file, nullptr, 0);
        h->warning_text = nullptr;
      }
      [[fallthrough]];
    case TOV_LINK_ACT_FOLLOW:
      h = h->target;
      *cycle = true;
      return true;
    case TOV_LINK_ACT_WARN:
      if (warn_now(a, h)) return true;
      [[fallthrough]];
    case TOV_LINK_ACT_MAKE_WARNING:
      return wrap_in_warning(a, h);
  }
  return true;
}

}  // namespace

// Adds one symbol by picking a row from its kind and a column from the entry's state, then
// applying the action found there until no further round is asked for. On success `*entry_io`
// holds the entry of the name itself, or its new warning wrapper, not the end of an alias chain.
bool _tov_generic_link_add_one_symbol(tov_link_info *info, tov *file, const char *name,
                                      flagword flags, asection *section, tov_vma value,
                                      const char *string, bool copy, bool collect,
                                      tov_link_hash_entry **entry_io) {
  tov_link_hash_table *table = info->link_table;
  if (!section) {
    _tov_assertion_failed(kSource, 1416);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  symbol_addition a{info,
                    file,
                    name,
                    section,
                    value,
                    string,
                    copy,
                    collect,
                    entry_io,
                    table,
                    symbol_row(flags, section),
                    nullptr,
                    0};
  if (!find_alias_target(a)) return false;
  tov_link_hash_entry *h = find_entry(a);
  if (!h) return false;

  // The callback sees the entry before this symbol changes it, and a false result stops the
  // addition.
  if (info->notice_every_symbol ||
      (info->notice_names && tov_hash_lookup(info->notice_names, name, false, false))) {
    if (!info->callbacks->symbol_notice(info, h, a.inh, file, section, value, flags)) return false;
  }
  if (entry_io) *entry_io = h;

  // Aliases and warnings chain entries; an action that moves to another entry counts
  // one step, and a walk longer than the table holds entries can only be a loop.
  a.bound = table->root.count + 2;
  uint32_t steps = 0;
  bool cycle;
  do {
    // Example: the sole entry foo is made an alias of foo, so the bound is 3. Round 1 makes the
    // alias and asks for another round, rounds 2 and 3 follow foo to itself, and the fourth step
    // exceeds the bound and reports the loop.
    if (++steps > a.bound) {
      report_loop(file, name, string ? string : name);
      return false;
    }
    cycle = false;
    // The entry type is used directly as a column, so its enum order must match the table's
    // columns. A linker-defined entry is treated as undefined, column 1, so a file's definition
    // replaces it without a duplicate report.
    unsigned column = (h->link_flags & TOV_LINK_LINKER_DEFINED) ? 1u : h->type;
    if (!apply_action(a, h, tov_link_action_table[a.row][column], &cycle)) return false;
  } while (cycle);
  return true;
}

bool _tov_generic_link_enter_symbols(tov *file, tov_link_info *info) {
  if (file->format == TOV_FORMAT_ARCHIVE)
    return tov_link_archive_pass(file, info, _tov_generic_archive_member_needed);
  if (file->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!_tov_generic_link_read_symbols(file)) return false;
  asymbol **symbols = file->symbol_table;
  const uint32_t count = file->symbol_count;
  constexpr flagword kEntered =
      TOV_SYM_INDIRECT | TOV_SYM_WARNING | TOV_SYM_GLOBAL | TOV_SYM_CONSTRUCTOR | TOV_SYM_WEAK;
  for (uint32_t i = 0; i < count; ++i) {
    asymbol *p = symbols[i];
    asection *sec = p->section;
    // Skips symbols of no concern to other files, such as locals. Undefined, indirect and common
    // symbols are let through by their section, whatever their flags say.
    if (!(p->flags & kEntered) && sec != &tov_und_section && sec != &tov_ind_section &&
        !(sec && (sec->flags & TOV_SF_COMMON_SYMBOLS)))
      continue;
    const char *name = p->name, *string = p->name;
    bool indirect = (p->flags & TOV_SYM_INDIRECT) || sec == &tov_ind_section;
    // Indirect and warning symbols come in pairs, and `++i` consumes the second. The symbol foo,
    // indirect, followed by bar gives name foo and string bar. For a warning the order is
    // reversed: the first symbol's name is the text and the second names the symbol it applies to.
    if (indirect && i + 1 < count) {
      string = symbols[++i]->name;
    } else if (!indirect && (p->flags & TOV_SYM_WARNING) && i + 1 < count) {
      name = symbols[++i]->name;
    }
    tov_link_hash_entry *h = nullptr;
    if (!_tov_generic_link_add_one_symbol(info, file, name, p->flags, sec, p->value, string, false,
                                          false, &h))
      return false;
    if ((p->flags & TOV_SYM_CONSTRUCTOR) && (!h || h->type == TOV_LINK_SYM_UNSEEN)) {
      p->user_data.p = nullptr;
      continue;
    }
    // The cast requires entries built by `_tov_new_generic_link_hash_entry`; a table with smaller
    // entries has no `output_symbol` field to write to.
    if (info->output_file->target == file->target && h) {
      auto *g = reinterpret_cast<tov_generic_link_hash_entry *>(h);
      // Picks the symbol that best represents the entry. The first one is taken, a real definition
      // replaces whatever is there, and a common symbol replaces just an undefined one. Seeing
      // undefined, common, defined, common in turn ends with the defined symbol.
      if (!g->output_symbol ||
          (sec != &tov_und_section && (!(sec->flags & TOV_SF_COMMON_SYMBOLS) ||
                                       g->output_symbol->section == &tov_und_section))) {
        g->output_symbol = p;
        if (sec->flags & TOV_SF_COMMON_SYMBOLS) p->flags |= TOV_SYM_WAS_COMMON;
      }
    }
    p->user_data.p = h;
  }
  return true;
}

// Maps the section onto the absolute section at an offset equal to its own address, so symbols in
// it keep their addresses although its contents are not placed in the output.
void _tov_generic_link_symbols_only(asection *section, tov_link_info *) {
  section->special_info_kind = 4;
  section->destination_section = &tov_abs_section;
  section->offset_in_destination = section->virtual_address;
}

void _tov_generic_copy_symbol_kind(tov *, tov_link_hash_entry *, tov_link_hash_entry *) {}

// ---------------------------------------------------------------------------------------
// Archives: members pulled in for the undefined symbols their map names

bool tov_link_archive_pass(tov *archive, tov_link_info *info,
                           bool (*member_needed)(tov *member, tov_link_info *info,
                                                 tov_link_hash_entry *entry, const char *name,
                                                 bool *needed)) {
  if (!archive->has_symbol_map) {
    // An archive with no members needs no map and counts as done; one that has members but no map
    // is an error.
    if (!tov_next_member(archive, nullptr)) return true;
    tov_set_error(TOV_ERR_NO_ARCHIVE_INDEX);
    return false;
  }
  auto *data = static_cast<tov_archive_data *>(archive->format_data);
  const tov_size_type count = data ? data->map_count : 0;
  if (count == 0) return true;
  // One flag per map entry, zeroed at the start and kept across passes; a set flag means the entry
  // needs no further look.
  auto *included = static_cast<bool *>(tov_zmalloc(count * sizeof(bool)));
  if (!included) return false;
  tov_link_hash_table *table = info->link_table;
  auto fail = [&] {
    free(included);
    return false;
  };

  // Each pass can pull in members whose own references need members already passed by;
  // a pass that leaves the undefined list as it was ends the search. Every pass that goes
  // on has included at least one more map entry, so there are at most `count` of them.
  tov_link_hash_entry *tail_before;
  do {
    tail_before = table->undefined_list_tail;
    file_ptr last_offset = -1;
    bool needed = false;
    tov *member = nullptr;
    for (tov_size_type i = 0; i < count; ++i) {
      const tov_archive_map_entry &m = data->map[i];
      if (included[i]) continue;
      // The remaining map entries of a member that was just pulled in are marked without a lookup.
      if (needed && m.member_offset == last_offset) {
        included[i] = true;
        continue;
      }
      if (!m.name) return fail();
      tov_link_hash_entry *h = tov_link_hash_lookup(table, m.name, false, false, true);
      // With the option set, a map name "__imp_foo" that has no entry of its own is tried again as
      // "foo".
      if (!h && info->imp_prefix_lookup && strncmp(m.name, "__imp_", 6) == 0)
        h = tov_link_hash_lookup(table, m.name + 6, false, false, true);
      if (!h) continue;
      if (h->type != TOV_LINK_SYM_UNDEFINED && h->type != TOV_LINK_SYM_COMMON) {
        // An entry that is already settled is not looked at again. A weakly undefined one stays
        // open, because a strong reference from a member pulled in later can still make it
        // undefined.
        if (h->type != TOV_LINK_SYM_WEAK_UNDEFINED) included[i] = true;
        continue;
      }
      // Neighbouring map entries often share a member, so it is fetched and checked once for the
      // run.
      if (m.member_offset != last_offset) {
        last_offset = m.member_offset;
        member = _tov_get_member_at(archive, m.member_offset, info);
        if (!member || !tov_recognize_format(member, TOV_FORMAT_OBJECT)) return fail();
      }
      if (!member_needed(member, info, h, m.name, &needed)) return fail();
      if (needed)
        for (tov_size_type j = i + 1; j-- > 0 && data->map[j].member_offset == m.member_offset;)
          included[j] = true;
    }
  } while (table->undefined_list_tail != tail_before);
  free(included);
  return true;
}

// Decides by the member's own symbols, not by the map name it was called for, and enters the whole
// member at the first symbol that justifies it. `*needed` can stay false although entries were
// changed to common.
bool _tov_generic_archive_member_needed(tov *member, tov_link_info *info, tov_link_hash_entry *,
                                        const char *, bool *needed) {
  *needed = false;
  if (!_tov_generic_link_read_symbols(member)) return false;
  tov_link_hash_table *table = info->link_table;
  for (uint32_t i = 0; i < member->symbol_count; ++i) {
    asymbol *p = member->symbol_table[i];
    asection *sec = p->section;
    bool common = sec && (sec->flags & TOV_SF_COMMON_SYMBOLS);
    if (!common && !(p->flags & (TOV_SYM_GLOBAL | TOV_SYM_INDIRECT | TOV_SYM_WEAK))) continue;
    tov_link_hash_entry *h = tov_link_hash_lookup(table, p->name, false, false, true);
    if (!h || (h->type != TOV_LINK_SYM_UNDEFINED && h->type != TOV_LINK_SYM_COMMON)) continue;

    // A real definition pulls the member in for an undefined or common entry. A common symbol does
    // so just when the undefined entry has no owner, since there would be no file to hold the
    // common section made below.
    if (!common || (h->type == TOV_LINK_SYM_UNDEFINED && !h->undef_owner)) {
      *needed = true;
      // The callback gets the address of `member` and may put another file there, so the symbols
      // are entered from whatever it holds afterwards.
      if (!info->callbacks->accept_archive_member(info, member, p->name, &member)) return false;
      return member->target->link_enter_symbols(member, info);
    }
    // A common definition in the member makes the entry common; the member stays out.
    tov_vma size = p->value + sec->virtual_address;
    if (h->type == TOV_LINK_SYM_UNDEFINED) {
      // The owner is read before the entry is turned into a common. The section is created in the
      // file that made the reference, because the member itself is not linked. The entry needs no
      // append, as an undefined entry is already on the list.
      tov *owner = h->undef_owner;
      h->type = TOV_LINK_SYM_COMMON;
      h->common = static_cast<tov_link_common_info *>(
          tov_hash_allocate(&table->root, sizeof(tov_link_common_info)));
      if (!h->common) return false;
      h->common_size = size;
      h->common->align_log2 = std::min(tov_ceil_log2(size), 4u);
      asection *where =
          _tov_get_or_make_section(owner, sec == &tov_com_section ? "COMMON" : sec->name);
      if (!where) return false;
      where->flags |= TOV_SF_OCCUPIES_MEMORY;
      h->common->section = where;
    } else if (size > h->common_size) {
      h->common_size = size;
    }
  }
  return true;
}
