// Sections: creation, lookup by name, unique names, iteration, sizes and contents.

#include "tov/section.h"

#include <cstdlib>
#include <cstring>

#include "tov/compress.h"
#include "tov/section-add.h"
#include "tov/file.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/writer.h"

uint32_t _tov_section_id_counter = 16;

// The static sections and their section symbols point at each other; neither is ever
// owned by a file.
extern asymbol _tov_com_symbol, _tov_und_symbol, _tov_abs_symbol, _tov_ind_symbol;

#define TOV_STATIC_SECTION(var, sym, text, number, section_flags) \
  asection var = {                                                \
      .name = text,                                               \
      .id = number,                                               \
      .flags = section_flags,                                     \
      .gc_keep = 1,                                               \
      .destination_section = &var,                                \
      .symbol = &sym,                                             \
  };                                                              \
  asymbol sym = {.name = text, .flags = TOV_SYM_SECTION, .section = &var};

TOV_STATIC_SECTION(tov_com_section, _tov_com_symbol, "*COM*", 0, TOV_SF_COMMON_SYMBOLS)
TOV_STATIC_SECTION(tov_und_section, _tov_und_symbol, "*UND*", 1, 0)
TOV_STATIC_SECTION(tov_abs_section, _tov_abs_symbol, "*ABS*", 2, 0)
TOV_STATIC_SECTION(tov_ind_section, _tov_ind_symbol, "*IND*", 3, 0)
#undef TOV_STATIC_SECTION

namespace {

asection *static_section_named(const char *name) {
  if (name[0] != '*') return nullptr;
  for (asection *s : {&tov_abs_section, &tov_com_section, &tov_und_section, &tov_ind_section})
    if (strcmp(name, s->name) == 0) return s;
  return nullptr;
}

// Lookups by name that a scan of the deferred sections answers before the table links them:
// a reader that asks for a section or two by name pays no hashing of every name, and one
// that asks often pays the scans only this many times.
constexpr uint32_t kDeferredScans = 8;

// Links the deferred sections into the buckets in the order they were made, each as it
// would have been linked when it was made: the first of a name at the head of its bucket,
// a later one of the same name directly after the first. False (nothing changed) when the
// buckets cannot be had.
bool link_deferred(tov_hash_table *table) {
  for (tov_hash_entry *e = table->deferred_first; e; e = table->deferred_first) {
    tov_hash_entry *next = e->next;
    unsigned long hash = tov_hash_string(e->string);
    if (tov_hash_entry *first = tov_hash_find_hashed(table, e->string, hash)) {
      e->next = first->next;
      e->string = first->string;
      e->hash = first->hash;
      first->next = e;
    } else if (!tov_hash_link_entry(table, e, e->string, hash)) {
      return false;  // only the first link can fail: it makes the buckets
    }
    table->deferred_first = next;
  }
  table->deferred_last = nullptr;
  table->deferred_scans = 0;
  return true;
}

// The table of the file with every section linked, or NULL.
tov_hash_table *linked_table(tov *file) {
  tov_hash_table *table = &file->section_table;
  if (table->deferred_first && !link_deferred(table)) return nullptr;
  return table;
}

// The entry of the first section of that name, or NULL.
tov_hash_entry *first_entry_named(tov *file, const char *name, bool create) {
  tov_hash_table *table = linked_table(file);
  return table ? tov_hash_lookup(table, name, create, false) : nullptr;
}

// The next entry of the same name after `entry` in its bucket chain.
tov_hash_entry *next_same_name(tov_hash_entry *entry) {
  for (tov_hash_entry *e = entry->next; e; e = e->next)
    if (e->hash == entry->hash && strcmp(e->string, entry->string) == 0) return e;
  return nullptr;
}

// The size that bounds reads: after a change of `size` the file still holds
// `original_size` bytes, unless the file is being written.
tov_size_type readable_section_size(tov *file, const asection *section) {
  if (file->access_mode == TOV_ACCESS_WRITE || section->original_size == 0) return section->size;
  return section->original_size;
}

}  // namespace

tov_hash_entry *_tov_new_section_table_entry(tov_hash_entry *entry, tov_hash_table *table,
                                             const char *name) {
  if (!entry && table->reserved_left != 0) return _tov_take_reserved_entry(table);
  if (!entry) {
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(tov_section_entry)));
    if (!entry) return nullptr;
  }
  entry = tov_hash_default_entry_ctor(entry, table, name);
  if (entry) memset(_tov_section_of_entry(entry), 0, sizeof(asection));
  return entry;
}

void _tov_reserve_sections(tov *file, void *block, uint32_t count) {
  tov_hash_table *table = &file->section_table;
  if (!block || table->entry_ctor != _tov_new_section_table_entry) count = 0;
  table->reserved_next = static_cast<char *>(block);
  table->reserved_left = count;
}


asection *_tov_init_section(tov *file, asection *section) {
  if (!_tov_lock()) return nullptr;
  section->id = _tov_section_id_counter;
  section->index = file->section_count;
  section->owner = file;
  if (file->target && file->target->init_new_section &&
      !file->target->init_new_section(file, section)) {
    _tov_unlock();
    return nullptr;
  }
  _tov_section_id_counter++;
  file->section_count++;
  section->next = nullptr;
  _tov_append_section(file, section);
  if (!_tov_unlock()) return nullptr;
  return section;
}

asection *_tov_get_or_make_section(tov *file, const char *name) {
  if (file->writing_started) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  if (asection *s = static_section_named(name)) return s;
  tov_hash_entry *entry = first_entry_named(file, name, true);
  if (!entry) return nullptr;
  asection *section = _tov_section_of_entry(entry);
  if (section->name) return section;
  section->name = name;
  return _tov_init_section(file, section);
}

asection *tov_add_section_with_flags(tov *file, const char *name, flagword flags) {
  if (file->writing_started) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  tov_hash_table *table = &file->section_table;
  if (table->count == 0 && name) {
    // Nothing linked yet: the entry waits, in creation order, for the first lookup that
    // needs the buckets.
    // The section table's own constructor with an entry made ahead is taken in line.
    tov_hash_entry *entry =
        table->entry_ctor == _tov_new_section_table_entry && table->reserved_left != 0
            ? _tov_take_reserved_entry(table)
            : table->entry_ctor(nullptr, table, name);
    if (!entry) return nullptr;
    _tov_defer_section_entry(table, entry, name);
    asection *section = _tov_section_of_entry(entry);
    section->flags = flags;
    section->name = name;
    return _tov_init_section(file, section);
  }
  tov_hash_entry *entry = first_entry_named(file, name, true);
  if (!entry) return nullptr;
  asection *section = _tov_section_of_entry(entry);
  if (section->name) {
    // Another section of this name: its entry goes directly after the first one, so
    // same-name lookups find it along the chain.
    tov_hash_entry *extra = _tov_new_section_table_entry(nullptr, &file->section_table, name);
    if (!extra) return nullptr;
    extra->next = entry->next;
    extra->string = entry->string;
    extra->hash = entry->hash;
    entry->next = extra;
    section = _tov_section_of_entry(extra);
  }
  section->flags = flags;
  section->name = name;
  return _tov_init_section(file, section);
}

asection *tov_add_section(tov *file, const char *name) {
  return tov_add_section_with_flags(file, name, 0);
}

asection *tov_create_section_with_flags(tov *file, const char *name, flagword flags) {
  if (!file || !name || file->writing_started) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  if (static_section_named(name)) return nullptr;
  tov_hash_entry *entry = first_entry_named(file, name, true);
  if (!entry) return nullptr;
  asection *section = _tov_section_of_entry(entry);
  if (section->name) return nullptr;
  section->flags = flags;
  section->name = name;
  return _tov_init_section(file, section);
}

asection *tov_create_section(tov *file, const char *name) {
  return tov_create_section_with_flags(file, name, 0);
}

asection *tov_lookup_section(tov *file, const char *name) {
  if (!name) return nullptr;
  tov_hash_table *table = &file->section_table;
  if (table->deferred_first && table->deferred_scans < kDeferredScans) {
    // The first deferred section of the name is the one the linked table would give.
    table->deferred_scans++;
    // Section names mostly begin with '.': the second character turns most of them away
    // before a call to strcmp.
    for (tov_hash_entry *e = table->deferred_first; e; e = e->next)
      if (e->string[0] == name[0] && (name[0] == 0 || e->string[1] == name[1]) &&
          strcmp(e->string, name) == 0) {
        asection *section = _tov_section_of_entry(e);
        return section->name ? section : nullptr;
      }
    return nullptr;
  }
  tov_hash_entry *entry = first_entry_named(file, name, false);
  if (!entry) return nullptr;
  asection *section = _tov_section_of_entry(entry);
  return section->name ? section : nullptr;
}

asection *tov_next_same_name_section(tov *file, asection *section) {
  if (section->owner && !tov_is_static_section(section) && linked_table(section->owner)) {
    if (tov_hash_entry *e = next_same_name(_tov_entry_of_section(section)))
      return _tov_section_of_entry(e);
  }
  if (file) {
    for (tov *f = file->link.next; f; f = f->link.next)
      if (asection *s = tov_lookup_section(f, section->name)) return s;
  }
  return nullptr;
}

asection *tov_lookup_section_matching(tov *file, const char *name,
                                      bool (*predicate)(tov *, asection *, void *), void *data) {
  if (!name) return nullptr;
  tov_hash_entry *e = first_entry_named(file, name, false);
  for (; e; e = next_same_name(e)) {
    asection *s = _tov_section_of_entry(e);
    if (s->name && predicate(file, s, data)) return s;
  }
  return nullptr;
}

asection *tov_lookup_linker_created_section(tov *file, const char *name) {
  return tov_lookup_section_matching(
      file, name,
      [](tov *, asection *s, void *) { return (s->flags & TOV_SF_MADE_BY_LINKER) != 0; }, nullptr);
}

asection *tov_find_first_section_matching(tov *file, bool (*predicate)(tov *, asection *, void *),
                                          void *data) {
  for (asection *s = file->sections; s; s = s->next)
    if (predicate(file, s, data)) return s;
  return nullptr;
}

char *tov_get_unique_section_name(tov *file, const char *templ, int *count) {
  size_t len = strlen(templ);
  char *name = static_cast<char *>(tov_pool_alloc(file, len + 8));
  if (!name) return nullptr;
  memcpy(name, templ, len + 1);
  int n = count ? *count : 1;
  do {
    if (n >= 1000000)
      _tov_abort_internal_error("section.c", __LINE__,
                                "char *tov_get_unique_section_name(tov *, const char *, int *)");
    snprintf(name + len, 8, ".%d", n++);
  } while (first_entry_named(file, name, false));
  if (count) *count = n;
  return name;
}

bool tov_set_section_flags(asection *section, flagword flags) {
  section->flags = flags;
  return true;
}

void tov_rename_section(asection *section, const char *name) {
  if (section->owner && !tov_is_static_section(section)) {
    // Renaming moves a linked entry; a section whose table cannot be linked keeps its
    // entry and only takes the new name.
    if (tov_hash_table *table = linked_table(section->owner))
      tov_hash_rename(table, name, _tov_entry_of_section(section));
  }
  section->name = name;
}

void tov_map_over_sections(tov *file, void (*function)(tov *, asection *, void *), void *data) {
  // Only the sections present at the start are visited: a callback that adds sections
  // would otherwise keep the walk going forever instead of being caught below.
  const uint32_t present = file->section_count;
  uint32_t visited = 0;
  for (asection *s = file->sections; s && visited < present; s = s->next, ++visited)
    function(file, s, data);
  if (visited != file->section_count)
    _tov_abort_internal_error(
        "section.c", __LINE__,
        "void tov_map_over_sections(tov *, void (*)(tov *, asection *, void *), void *)");
}

bool tov_set_section_size(asection *section, tov_size_type size) {
  if (!section->owner || section->owner->writing_started) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  section->size = size;
  return true;
}

bool tov_set_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                              tov_size_type count) {
  if (!(section->flags & TOV_SF_FILE_DATA)) {
    tov_set_error(TOV_ERR_NO_CONTENTS);
    return false;
  }
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > section->size || section->size - off < count) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (!(file->access_mode & TOV_ACCESS_WRITE)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (section->contents && section->contents + off != data && count) {
    tov_io::ByteWriter<false> in_memory(std::in_place,
                                        std::span<unsigned char>(section->contents, section->size));
    in_memory.patch_bytes_at(off, {static_cast<const unsigned char *>(data), count});
  }
  if (!file->target->write_section_contents(file, section, data, offset, count)) return false;
  file->writing_started = 1;
  return true;
}

bool tov_get_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                              tov_size_type count) {
  if (count == 0) return true;
  if (!section) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (!buffer) {
    if (section->contents_mapped && file)
      return file->target->read_section_contents(file, section, nullptr, offset, count);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if ((section->flags & TOV_SF_CONSTRUCTORS) || !(section->flags & TOV_SF_FILE_DATA)) {
    memset(buffer, 0, count);
    return true;
  }
  if (!file) return false;
  tov_size_type limit = readable_section_size(file, section);
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > limit || limit - off < count) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (!(section->flags & TOV_SF_CONTENTS_IN_MEMORY))
    return file->target->read_section_contents(file, section, buffer, offset, count);
  if (!section->contents) {
    section->flags &= ~TOV_SF_CONTENTS_IN_MEMORY;
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  memcpy(buffer, section->contents + off, count);
  return true;
}

bool tov_malloc_and_get_section(tov *file, asection *section, tov_byte **buffer) {
  *buffer = nullptr;
  if (section->contents_mapped)
    _tov_abort_internal_error("section.c", __LINE__,
                              "_Bool tov_malloc_and_get_section(tov *, sec_ptr, tov_byte **)");
  // The whole-section reader decompresses compressed contents.
  return tov_read_whole_section(file, section, buffer);
}

bool _tov_generic_init_new_section(tov *file, asection *section) {
  asymbol *symbol = file->target->new_symbol(file);
  if (!symbol) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = TOV_SYM_SECTION;
  symbol->section = section;
  section->symbol = symbol;
  return true;
}

void _tov_reset_section_list(tov *file) {
  file->section_count = 0;
  file->sections = nullptr;
  file->last_section = nullptr;
  tov_hash_table &table = file->section_table;
  // An empty table has nothing to clear; skipping it keeps detecting the members of a
  // large archive, one reset per candidate, cheap.
  if (table.count != 0 || table.deferred_first) tov_hash_forget_entries(&table);
  table.reserved_next = nullptr;
  table.reserved_left = 0;
}

bool _tov_section_size_implausible(tov *file, asection *section) {
  tov_size_type size = readable_section_size(file, section);
  if (size == 0) return false;
  if ((section->flags & (TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_MADE_BY_LINKER)) !=
          TOV_SF_FILE_DATA ||
      (file->target && file->target->flavour == TOV_FLAVOUR_MMO))
    return false;
  ufile_ptr file_size = tov_readable_size(file);
  if (file_size == 0) return false;
  if (section->compression_state == TOV_COMPRESSION_ZLIB_ON_READ ||
      section->compression_state == TOV_COMPRESSION_ZSTD_ON_READ) {
    if (file_size < size / 10) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return true;
    }
    size = section->stored_size;
  }
  uint64_t position = static_cast<uint64_t>(section->file_offset);
  if (file_size >= position && file_size - position >= size) return false;
  tov_set_error(TOV_ERR_TRUNCATED);
  return true;
}
