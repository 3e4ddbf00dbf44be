// The chained string hash table and the string table built on it.

#include "tov/hash.h"

#include <cstdlib>
#include <cstring>

#include "support/objpool.h"
#include "tov/file.h"
#include "tov/target.h"
#include "tov/writer.h"

unsigned long hash_default_bucket_count = 4051;

const unsigned long tov_hash_primes[28] = {
    31,       61,        127,       251,       509,        1021,       2039,
    4093,     8191,      16381,     32749,     65521,      131071,     262139,
    524287,   1048573,   2097143,   4194301,   8388593,    16777213,   33554393,
    67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291,
};

namespace {

// The first bucket count of the growth list above n, or 0 when there is none.
unsigned long next_prime_above(unsigned long n) {
  for (unsigned long p : tov_hash_primes)
    if (p > n) return p;
  return 0;
}

unsigned long hash_with_length(const char *string, size_t *length) {
  uint64_t h = 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(string);
  const unsigned char *p = s;
  for (; *p; ++p) {
    uint64_t c = *p;
    h += c + (c << 17);
    h ^= h >> 2;
  }
  size_t n = static_cast<size_t>(p - s);
  uint32_t len = static_cast<uint32_t>(n);
  h += static_cast<uint32_t>(len + (len << 17));
  h ^= h >> 2;
  if (length) *length = n;
  return h;
}

// Bucket arrays are large (4051 heads by default) and most tables hold a few entries: a
// file's section table is made anew for every recognition attempt on every archive member.
// So the array is made only by the first insertion, and beside the heads lies one bit per
// bucket, set once its head has been written: a head whose bit is clear is an empty bucket
// whatever its memory holds. Making or emptying an array clears only the bits.
uint64_t *occupied_bits(tov_hash_entry **heads, unsigned long size) {
  return reinterpret_cast<uint64_t *>(heads + size);
}

size_t bit_words(unsigned long size) { return (size + 63) / 64; }

// The table's pool, made on first use like the buckets: a table that never holds an entry
// costs no allocation at all.
bool have_pool(tov_hash_table *table) {
  if (!table->pool) table->pool = sup::object_pool_create();
  return table->pool != nullptr;
}

// A bucket array of `size` empty buckets from the table's pool, or null.
tov_hash_entry **new_bucket_array(tov_hash_table *table, unsigned long size) {
  if (!have_pool(table)) return nullptr;
  size_t bytes = sizeof(tov_hash_entry *) * size + sizeof(uint64_t) * bit_words(size);
  auto **heads = static_cast<tov_hash_entry **>(sup::object_pool_alloc(table->pool, bytes));
  if (heads) memset(occupied_bits(heads, size), 0, sizeof(uint64_t) * bit_words(size));
  return heads;
}

tov_hash_entry *bucket_head(tov_hash_entry **heads, unsigned long size, unsigned long index) {
  if (!heads) return nullptr;
  uint64_t word = occupied_bits(heads, size)[index / 64];
  return (word >> (index % 64)) & 1 ? heads[index] : nullptr;
}

// The head of a bucket, ready to be written (an array must exist).
tov_hash_entry *&bucket_slot(tov_hash_entry **heads, unsigned long size, unsigned long index) {
  uint64_t &word = occupied_bits(heads, size)[index / 64];
  uint64_t bit = uint64_t{1} << (index % 64);
  if (!(word & bit)) {
    word |= bit;
    heads[index] = nullptr;
  }
  return heads[index];
}

}  // namespace

unsigned long tov_hash_string(const char *string) { return hash_with_length(string, nullptr); }

bool tov_hash_table_init_sized(tov_hash_table *table, tov_hash_entry_ctor ctor, unsigned entry_size,
                               unsigned bucket_count) {
  // The pool and the bucket array are made by the first insertion (see new_bucket_array).
  table->pool = nullptr;
  table->buckets = nullptr;
  table->entry_ctor = ctor;
  table->size = bucket_count ? bucket_count : 1;  // a table without buckets could not hash
  table->count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_scans = 0;
  table->reserved_next = nullptr;
  table->reserved_left = 0;
  return true;
}

bool tov_hash_table_init(tov_hash_table *table, tov_hash_entry_ctor ctor, unsigned entry_size) {
  return tov_hash_table_init_sized(table, ctor, entry_size,
                                   static_cast<unsigned>(hash_default_bucket_count));
}

void tov_hash_table_destroy(tov_hash_table *table) {
  if (table->pool) sup::object_pool_free(table->pool);
  table->pool = nullptr;
  table->buckets = nullptr;
  table->count = 0;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_scans = 0;
  table->reserved_next = nullptr;
  table->reserved_left = 0;
}

tov_hash_entry *tov_hash_lookup(tov_hash_table *table, const char *string, bool create, bool copy) {
  if (!string) {
    // A NULL key has no hash; report it and find nothing rather than read through it.
    _tov_assertion_failed("hash.c", __LINE__);
    return nullptr;
  }
  size_t length;
  unsigned long h = hash_with_length(string, &length);
  if (tov_hash_entry *e = tov_hash_find_hashed(table, string, h)) return e;
  if (!create) return nullptr;
  if (copy) {
    char *p = static_cast<char *>(tov_hash_allocate(table, static_cast<unsigned>(length + 1)));
    if (!p) return nullptr;
    memcpy(p, string, length + 1);
    string = p;
  }
  return tov_hash_insert(table, string, h);
}

namespace {

bool have_buckets(tov_hash_table *table) {
  if (!table->buckets) {
    table->buckets = new_bucket_array(table, table->size);
    if (!table->buckets) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
  }
  return true;
}

}  // namespace

tov_hash_entry *tov_hash_find_hashed(tov_hash_table *table, const char *string,
                                     unsigned long hash) {
  for (tov_hash_entry *e = bucket_head(table->buckets, table->size, hash % table->size); e;
       e = e->next)
    if (e->hash == hash && strcmp(e->string, string) == 0) return e;
  return nullptr;
}

tov_hash_entry *tov_hash_insert(tov_hash_table *table, const char *string, unsigned long hash) {
  if (!have_buckets(table)) return nullptr;
  tov_hash_entry *e = table->entry_ctor(nullptr, table, string);
  if (!e) return nullptr;
  return tov_hash_link_entry(table, e, string, hash);
}

tov_hash_entry *tov_hash_link_entry(tov_hash_table *table, tov_hash_entry *e, const char *string,
                                    unsigned long hash) {
  if (!have_buckets(table)) return nullptr;
  e->string = string;
  e->hash = hash;
  tov_hash_entry *&head = bucket_slot(table->buckets, table->size, hash % table->size);
  e->next = head;
  head = e;
  table->count++;

  if (!table->frozen && uint64_t{table->count} > uint64_t{table->size} * 3 / 4) {
    unsigned long new_size = next_prime_above(table->size);
    if (new_size == 0) {
      table->frozen = 1;
      return e;
    }
    tov_hash_entry **buckets = new_bucket_array(table, new_size);
    if (!buckets) {
      table->frozen = 1;
      return e;
    }
    for (unsigned i = 0; i < table->size; ++i) {
      tov_hash_entry *chain = bucket_head(table->buckets, table->size, i);
      while (chain) {
        // Entries of one hash (several sections of one name) stay together and in order.
        tov_hash_entry *run_end = chain;
        while (run_end->next && run_end->next->hash == chain->hash) run_end = run_end->next;
        tov_hash_entry *rest = run_end->next;
        tov_hash_entry *&head = bucket_slot(buckets, new_size, chain->hash % new_size);
        run_end->next = head;
        head = chain;
        chain = rest;
      }
    }
    table->buckets = buckets;
    table->size = static_cast<uint32_t>(new_size);
  }
  return e;
}

void tov_hash_rename(tov_hash_table *table, const char *string, tov_hash_entry *entry) {
  tov_hash_entry **link = nullptr;
  if (bucket_head(table->buckets, table->size, entry->hash % table->size)) {
    link = &bucket_slot(table->buckets, table->size, entry->hash % table->size);
    while (*link && *link != entry) link = &(*link)->next;
  }
  if (!link || !*link)
    _tov_abort_internal_error(
        "hash.c", __LINE__,
        "void tov_hash_rename(struct tov_hash_table *, const char *, struct tov_hash_entry *)");
  *link = entry->next;
  entry->string = string;
  entry->hash = tov_hash_string(string);
  tov_hash_entry *&head = bucket_slot(table->buckets, table->size, entry->hash % table->size);
  entry->next = head;
  head = entry;
}

void tov_hash_replace(tov_hash_table *table, tov_hash_entry *old_entry, tov_hash_entry *new_entry) {
  tov_hash_entry **link = nullptr;
  if (bucket_head(table->buckets, table->size, old_entry->hash % table->size)) {
    link = &bucket_slot(table->buckets, table->size, old_entry->hash % table->size);
    while (*link && *link != old_entry) link = &(*link)->next;
  }
  if (!link || !*link)
    _tov_abort_internal_error("hash.c", __LINE__,
                              "void tov_hash_replace(struct tov_hash_table *, struct "
                              "tov_hash_entry *, struct tov_hash_entry *)");
  *link = new_entry;
}

void *tov_hash_allocate(tov_hash_table *table, unsigned size) {
  size_t rounded = (size_t{size ? size : 1u} + 7) & ~size_t{7};
  void *p = have_pool(table) ? sup::object_pool_alloc_inline(table->pool, rounded) : nullptr;
  if (!p && size != 0) tov_set_error(TOV_ERR_NO_MEMORY);
  return p;
}

tov_hash_entry *tov_hash_default_entry_ctor(tov_hash_entry *entry, tov_hash_table *table,
                                            const char *string) {
  if (!entry) entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof *entry));
  return entry;
}

void tov_hash_traverse(tov_hash_table *table, bool (*function)(tov_hash_entry *, void *),
                       void *data) {
  if (!table->buckets) return;
  table->frozen = 1;
  const uint64_t *bits = occupied_bits(table->buckets, table->size);
  for (size_t w = 0; w < bit_words(table->size); ++w)
    for (uint64_t word = bits[w]; word; word &= word - 1) {
      size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
      for (tov_hash_entry *e = table->buckets[i]; e; e = e->next)
        if (!function(e, data)) goto out;
    }
out:
  table->frozen = 0;
}

void tov_hash_forget_entries(tov_hash_table *table) {
  if (table->buckets)
    memset(occupied_bits(table->buckets, table->size), 0,
           sizeof(uint64_t) * bit_words(table->size));
  table->count = 0;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_scans = 0;
  table->reserved_next = nullptr;
  table->reserved_left = 0;
}

unsigned long tov_hash_set_default_size(unsigned long n) {
  if (n > 0x4000000)
    n = 0x4000000;
  else if (n != 0)
    n = n - 1;
  unsigned long p = next_prime_above(n);
  if (p == 0)
    _tov_assertion_failed("hash.c", __LINE__);
  else
    hash_default_bucket_count = p;
  return hash_default_bucket_count;
}

// ---------------------------------------------------------------------------------------
// String tables

tov_hash_entry *_tov_strtab_entry_ctor(tov_hash_entry *entry, tov_hash_table *table,
                                       const char *string) {
  if (!entry) {
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(tov_string_table_entry)));
    if (!entry) return nullptr;
  }
  entry = tov_hash_default_entry_ctor(entry, table, string);
  auto *e = reinterpret_cast<tov_string_table_entry *>(entry);
  e->index = static_cast<tov_size_type>(-1);
  e->next = nullptr;
  return entry;
}

tov_strtab *_tov_strtab_create_prefixed(bool long_prefix) {
  tov_strtab *t = _tov_strtab_create();
  if (t) t->length_prefix_size = long_prefix ? 4 : 2;
  return t;
}

tov_strtab *_tov_strtab_create() {
  auto *t = static_cast<tov_strtab *>(tov_malloc(sizeof(tov_strtab)));
  if (!t) return nullptr;
  if (!tov_hash_table_init(&t->table, _tov_strtab_entry_ctor, sizeof(tov_string_table_entry))) {
    free(t);
    return nullptr;
  }
  t->size = 0;
  t->first = t->last = nullptr;
  t->length_prefix_size = 0;
  return t;
}

void _tov_strtab_destroy(tov_strtab *table) {
  if (!table) return;
  tov_hash_table_destroy(&table->table);
  free(table);
}

tov_size_type _tov_strtab_add(tov_strtab *table, const char *string, bool hash, bool copy) {
  constexpr tov_size_type kFailed = static_cast<tov_size_type>(-1);
  tov_string_table_entry *entry;
  if (hash) {
    entry = reinterpret_cast<tov_string_table_entry *>(
        tov_hash_lookup(&table->table, string, true, copy));
    if (!entry) return kFailed;
    if (entry->index != kFailed) return entry->index;
  } else {
    entry = static_cast<tov_string_table_entry *>(
        tov_hash_allocate(&table->table, sizeof(tov_string_table_entry)));
    if (!entry) return kFailed;
    if (copy) {
      size_t n = strlen(string) + 1;
      char *p = static_cast<char *>(tov_hash_allocate(&table->table, static_cast<unsigned>(n)));
      if (!p) return kFailed;
      memcpy(p, string, n);
      string = p;
    }
    entry->root.string = string;
    entry->root.next = nullptr;
    entry->root.hash = 0;
    entry->index = kFailed;
    entry->next = nullptr;
  }
  entry->index = table->size + table->length_prefix_size;
  table->size += strlen(string) + 1 + table->length_prefix_size;
  if (table->last)
    table->last->next = entry;
  else
    table->first = entry;
  table->last = entry;
  return entry->index;
}

tov_size_type _tov_strtab_total_size(tov_strtab *table) { return table->size; }

bool _tov_strtab_write(tov *output, tov_strtab *table) {
  // A length prefix is in the data byte order (unknown counts as big-endian).
  const bool big = output->target->data_endianness != TOV_ORDER_LITTLE_ENDIAN;
  const unsigned width = table->length_prefix_size;
  for (tov_string_table_entry *e = table->first; e; e = e->next) {
    const char *s = e->root.string;
    size_t len = strlen(s) + 1;
    if (width == 2 || width == 4) {
      tov_byte prefix[4];
      bool made = tov_io::with_byte_writer(
          big,
          [&](auto &w) {
            w.put_uint(len, width);
            return w.ok();
          },
          prefix, sizeof prefix);
      if (!made || tov_write(prefix, width, output) != width) return false;
    }
    if (tov_write(s, len, output) != len) return false;
  }
  return true;
}
