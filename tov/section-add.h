#pragma once
// Adding sections from the table entries made ahead (see _tov_reserve_sections), in line
// for the readers that make a file's sections one after another.

#include <cstring>

#include "tov/file.h"
#include "tov/section.h"

// The next entry made ahead, its section cleared: a fixed size the compiler clears in
// line. The table must have one left.
inline tov_hash_entry *_tov_take_reserved_entry(tov_hash_table *table) {
  auto *entry = reinterpret_cast<tov_hash_entry *>(table->reserved_next);
  table->reserved_next += sizeof(tov_section_entry);
  table->reserved_left--;
  memset(_tov_section_of_entry(entry), 0, sizeof(asection));
  return entry;  // what the default constructor makes of an entry it is given
}

// Puts a new entry of `name` at the end of the entries waiting for the table's buckets.
inline void _tov_defer_section_entry(tov_hash_table *table, tov_hash_entry *entry,
                                     const char *name) {
  entry->next = nullptr;
  entry->string = name;
  entry->hash = 0;
  if (table->deferred_last)
    table->deferred_last->next = entry;
  else
    table->deferred_first = entry;
  table->deferred_last = entry;
}

// Links a new section after the file's last one (its `next` is already null).
inline void _tov_append_section(tov *file, asection *section) {
  section->prev = file->last_section;
  if (file->last_section)
    file->last_section->next = section;
  else
    file->sections = section;
  file->last_section = section;
}

// _tov_add_reserved_section for a reader that has checked once, for the file it reads,
// that the file is not being written and that its table has the default entry
// constructor, and that gives a name.
inline asection *_tov_add_reserved_section_of_reader(tov *file, const char *name) {
  tov_hash_table *table = &file->section_table;
  if (table->count != 0 || table->reserved_left == 0 || _tov_lock_hook || _tov_unlock_hook)
    return nullptr;
  tov_hash_entry *entry = _tov_take_reserved_entry(table);
  _tov_defer_section_entry(table, entry, name);
  asection *section = _tov_section_of_entry(entry);
  section->name = name;
  section->id = _tov_section_id_counter++;
  section->index = file->section_count++;
  section->owner = file;
  _tov_append_section(file, section);
  return section;
}

// A section named `name` added to `file` from the entries made ahead, as
// tov_add_section would add it, but without the target's new-section hook: for a reader
// whose hook work is its own and is done by the caller right after. Null, with nothing
// changed and no error set, when the general path must be taken instead (no entry left,
// the table already linked, the file being written, or lock hooks installed).
inline asection *_tov_add_reserved_section(tov *file, const char *name) {
  tov_hash_table *table = &file->section_table;
  if (file->writing_started || !name || table->entry_ctor != _tov_new_section_table_entry)
    return nullptr;
  return _tov_add_reserved_section_of_reader(file, name);
}
