#pragma once
// The library's chained string hash table (the records tov_hash_table and tov_hash_entry
// are in tov/types.h, since every file object embeds its section table), and the string
// table of writers built on it.
//
// Users embed tov_hash_entry first in their own entry records; entries and the bucket
// array come from an object pool owned by the table, so a whole table is freed at once.

#include "tov/types.h"

// The default bucket count of new tables.
extern unsigned long hash_default_bucket_count;
// The bucket counts a table grows through: the largest prime below each power of two
// from 2^5 to 2^32.
extern const unsigned long tov_hash_primes[28];

// The hash of a string as the tables store it.
unsigned long tov_hash_string(const char *string);

bool tov_hash_table_init_sized(tov_hash_table *table, tov_hash_entry_ctor ctor, unsigned entry_size,
                               unsigned bucket_count);
bool tov_hash_table_init(tov_hash_table *table, tov_hash_entry_ctor ctor, unsigned entry_size);
void tov_hash_table_destroy(tov_hash_table *table);
// The entry of that string; with create a missing one is inserted, with copy its key is
// first copied into the table's pool.
tov_hash_entry *tov_hash_lookup(tov_hash_table *table, const char *string, bool create, bool copy);
tov_hash_entry *tov_hash_insert(tov_hash_table *table, const char *string, unsigned long hash);
// The first linked entry of that string and hash, or NULL.
tov_hash_entry *tov_hash_find_hashed(tov_hash_table *table, const char *string, unsigned long hash);
// Links an entry made by the caller (its user part ready) as tov_hash_insert links a new one.
tov_hash_entry *tov_hash_link_entry(tov_hash_table *table, tov_hash_entry *entry,
                                    const char *string, unsigned long hash);
void tov_hash_rename(tov_hash_table *table, const char *string, tov_hash_entry *entry);
void tov_hash_replace(tov_hash_table *table, tov_hash_entry *old_entry, tov_hash_entry *new_entry);
void *tov_hash_allocate(tov_hash_table *table, unsigned size);
tov_hash_entry *tov_hash_default_entry_ctor(tov_hash_entry *entry, tov_hash_table *table,
                                            const char *string);
void tov_hash_traverse(tov_hash_table *table, bool (*function)(tov_hash_entry *, void *),
                       void *data);
// Empties the buckets and forgets the deferred entries (the entries' memory stays in the
// table's pool).
void tov_hash_forget_entries(tov_hash_table *table);
unsigned long tov_hash_set_default_size(unsigned long n);

// ---------------------------------------------------------------------------------------
// String tables: the strings of a string section, optionally without duplicates, at
// byte offsets assigned in insertion order.

struct tov_string_table_entry {
  tov_hash_entry root;
  tov_size_type index;           // byte offset of the string in the table; -1 while unassigned
  tov_string_table_entry *next;  // insertion order
};

struct tov_strtab {
  tov_hash_table table;
  tov_size_type size;  // bytes of the table so far
  tov_string_table_entry *first;
  tov_string_table_entry *last;
  uint8_t length_prefix_size;  // 0, 2 or 4
};
typedef tov_strtab tov_string_table;

tov_strtab *_tov_strtab_create();
tov_strtab *_tov_strtab_create_prefixed(bool long_prefix);
tov_hash_entry *_tov_strtab_entry_ctor(tov_hash_entry *entry, tov_hash_table *table,
                                       const char *string);
void _tov_strtab_destroy(tov_strtab *table);
// The byte offset of the string, or all ones on failure.
tov_size_type _tov_strtab_add(tov_strtab *table, const char *string, bool hash, bool copy);
tov_size_type _tov_strtab_total_size(tov_strtab *table);
bool _tov_strtab_write(tov *output, tov_strtab *table);
