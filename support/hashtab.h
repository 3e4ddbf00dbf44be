#pragma once
// A hash table of caller-owned entry pointers with open addressing and double hashing, sized
// by a fixed list of primes. Which slot an entry lands in, and when the table grows, are
// fixed, because callers walk the slots directly. Entries must never be the pointers 0 or 1
// (the empty and deleted markers).

#include <cstddef>
#include <cstdint>

namespace sup {

using open_hash_hash_fn = uint32_t (*)(const void *entry);
// (stored entry, looked-up key) -> non-zero when equal.
using open_hash_equal_fn = int (*)(const void *entry, const void *key);
using open_hash_delete_fn = void (*)(void *entry);
// calloc-like: zeroed memory or NULL.
using open_hash_alloc_fn = void *(*)(size_t count, size_t size);
using open_hash_free_fn = void (*)(void *p);
using open_hash_context_alloc_fn = void *(*)(void *arg, size_t count, size_t size);
using open_hash_context_free_fn = void (*)(void *arg, void *p);
// Called per live slot by the walks; returning 0 stops the walk.
using open_hash_traverse_fn = int (*)(void **slot, void *arg);

inline void *const OPEN_HASH_EMPTY = nullptr;
inline void *const OPEN_HASH_DELETED = reinterpret_cast<void *>(uintptr_t{1});

enum open_hash_insert_mode { OPEN_HASH_FIND = 0, OPEN_HASH_INSERT = 1 };

struct open_hash_table {
  open_hash_hash_fn hash_fn;
  open_hash_equal_fn equal_fn;
  open_hash_delete_fn delete_fn;  // may be NULL
  void **slots;
  size_t size;           // always a prime of open_hash_primes
  size_t element_count;  // slots in use, deleted ones included
  size_t deleted_count;  // slots holding OPEN_HASH_DELETED
  uint32_t searches;     // lookups, for statistics
  uint32_t collisions;   // extra probes, for statistics
  open_hash_alloc_fn alloc_fn;
  open_hash_free_fn free_fn;
  void *alloc_arg;
  open_hash_context_alloc_fn alloc_with_arg_fn;  // used instead of alloc_fn when set
  open_hash_context_free_fn free_with_arg_fn;    // used when free_fn is NULL
  uint32_t prime_index;                          // index of size in open_hash_primes
};

// One table size with the constants that reduce a 32-bit hash modulo the prime and modulo
// the prime - 2 by multiplication: t = (x * m) >> 32, q = (t + ((x - t) >> 1)) >> shift.
struct open_hash_prime {
  uint32_t prime;
  uint32_t inverse;
  uint32_t inverse_m2;
  uint32_t shift;
};
extern const open_hash_prime open_hash_primes[30];

open_hash_table *open_hash_create_with_allocator(size_t n, open_hash_hash_fn hash,
                                                 open_hash_equal_fn equal, open_hash_delete_fn del,
                                                 open_hash_alloc_fn alloc, open_hash_free_fn free);
open_hash_table *open_hash_create_split_allocators(
    size_t n, open_hash_hash_fn hash, open_hash_equal_fn equal, open_hash_delete_fn del,
    open_hash_alloc_fn record_alloc, open_hash_alloc_fn alloc, open_hash_free_fn free);
open_hash_table *open_hash_create_with_context(size_t n, open_hash_hash_fn hash,
                                               open_hash_equal_fn equal, open_hash_delete_fn del,
                                               void *arg, open_hash_context_alloc_fn alloc_with_arg,
                                               open_hash_context_free_fn free_with_arg);
// Memory from checked_calloc: never NULL.
open_hash_table *open_hash_create(size_t n, open_hash_hash_fn hash, open_hash_equal_fn equal,
                                  open_hash_delete_fn del);
// Memory from calloc: NULL when it runs out.
open_hash_table *open_hash_create_or_null(size_t n, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_delete_fn del);
void open_hash_replace_callbacks(open_hash_table *table, open_hash_hash_fn hash,
                                 open_hash_equal_fn equal, open_hash_delete_fn del, void *arg,
                                 open_hash_context_alloc_fn alloc_with_arg,
                                 open_hash_context_free_fn free_with_arg);

void open_hash_destroy(open_hash_table *table);
// Removes every entry; a very large table is shrunk back to 251 slots.
void open_hash_empty(open_hash_table *table);

size_t open_hash_size(const open_hash_table *table);
size_t open_hash_count(const open_hash_table *table);  // live entries

void *open_hash_find_hashed(open_hash_table *table, const void *key, uint32_t hash);
void *open_hash_find(open_hash_table *table, const void *key);
// The slot of an equal entry; with OPEN_HASH_INSERT a free slot for it (the caller stores the
// entry there), after growing a table three quarters full; NULL when not found (FIND) or when
// growing fails (INSERT).
void **open_hash_slot_hashed(open_hash_table *table, const void *key, uint32_t hash,
                             open_hash_insert_mode insert);
void **open_hash_slot(open_hash_table *table, const void *key, open_hash_insert_mode insert);
void open_hash_remove(open_hash_table *table, const void *key);
void open_hash_remove_hashed(open_hash_table *table, const void *key, uint32_t hash);
// slot must be a live slot of the table; anything else aborts.
void open_hash_delete_at_slot(open_hash_table *table, void **slot);

void open_hash_walk_fixed_size(open_hash_table *table, open_hash_traverse_fn fn, void *arg);
// Like the walk, after shrinking a sparse table first.
void open_hash_traverse(open_hash_table *table, open_hash_traverse_fn fn, void *arg);
double open_hash_collision_ratio(const open_hash_table *table);
// Rebuilds the slot array (growing, shrinking or only dropping deleted slots); 0 when the new
// array cannot be allocated, the table then unchanged.
int open_hash_expand(open_hash_table *table);

uint32_t pointer_hash(const void *p);
int pointer_equal(const void *p, const void *q);
extern open_hash_hash_fn pointer_hash_fn;
extern open_hash_equal_fn pointer_equal_fn;
// h = h * 67 + byte - 113 per byte.
uint32_t string_hash(const void *s);
int string_equal(const void *a, const void *b);
// Bob Jenkins' 1996 lookup2 hash.
uint32_t jenkins_hash_bytes(const void *data, size_t length, uint32_t initial);

}  // namespace sup
