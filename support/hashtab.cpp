#include "support/hashtab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

namespace sup {

const open_hash_prime open_hash_primes[30] = {
    {7u, 0x24924925u, 0x9999999au, 2},           {13u, 0x3b13b13cu, 0x745d1746u, 3},
    {31u, 0x08421085u, 0x1a7b9612u, 4},          {61u, 0x0c9714fcu, 0x15b1e5f8u, 5},
    {127u, 0x02040811u, 0x0624dd30u, 6},         {251u, 0x05197f7eu, 0x073260a5u, 7},
    {509u, 0x01824366u, 0x02864fc8u, 8},         {1021u, 0x00c0906du, 0x014191f7u, 9},
    {2039u, 0x0121456fu, 0x0161e69eu, 10},       {4093u, 0x00300902u, 0x00501908u, 11},
    {8191u, 0x00080041u, 0x00180241u, 12},       {16381u, 0x000c0091u, 0x00140191u, 13},
    {32749u, 0x002605a5u, 0x002a06e6u, 14},      {65521u, 0x000f00e2u, 0x00110122u, 15},
    {131071u, 0x00008001u, 0x00018003u, 16},     {262139u, 0x00014002u, 0x0001c004u, 17},
    {524287u, 0x00002001u, 0x00006001u, 18},     {1048573u, 0x00003001u, 0x00005001u, 19},
    {2097143u, 0x00004801u, 0x00005801u, 20},    {4194301u, 0x00000c01u, 0x00001401u, 21},
    {8388593u, 0x00001e01u, 0x00002201u, 22},    {16777213u, 0x00000301u, 0x00000501u, 23},
    {33554393u, 0x00001381u, 0x00001481u, 24},   {67108859u, 0x00000141u, 0x000001c1u, 25},
    {134217689u, 0x000004e1u, 0x00000521u, 26},  {268435399u, 0x00000391u, 0x000003b1u, 27},
    {536870909u, 0x00000019u, 0x00000029u, 28},  {1073741789u, 0x0000008du, 0x00000095u, 29},
    {2147483647u, 0x00000003u, 0x00000007u, 30}, {4294967291u, 0x00000006u, 0x00000008u, 31},
};

open_hash_hash_fn pointer_hash_fn = pointer_hash;
open_hash_equal_fn pointer_equal_fn = pointer_equal;

namespace {

constexpr uint32_t kEmptyResetPrimeIndex = 5;  // 251, the first prime not below 128
constexpr size_t kEmptyShrinkAbove = 131072;

// Index of the smallest prime not below n.
uint32_t prime_index_for(size_t n) {
  constexpr uint32_t count = sizeof open_hash_primes / sizeof open_hash_primes[0];
  if (n > open_hash_primes[count - 1].prime) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(n));
    std::abort();
  }
  uint32_t low = 0, high = count - 1;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (n <= open_hash_primes[mid].prime)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

inline uint32_t reduce(uint32_t x, uint32_t divisor, uint32_t inverse, uint32_t shift) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * inverse) >> 32);
  uint32_t q = (t + ((x - t) >> 1)) >> shift;
  return x - q * divisor;
}

inline uint32_t first_index(uint32_t hash, uint32_t pi) {
  const open_hash_prime &p = open_hash_primes[pi];
  return reduce(hash, p.prime, p.inverse, p.shift);
}

inline uint32_t probe_step(uint32_t hash, uint32_t pi) {
  const open_hash_prime &p = open_hash_primes[pi];
  return 1 + reduce(hash, p.prime - 2, p.inverse_m2, p.shift);
}

inline bool is_live(void *entry) { return entry != OPEN_HASH_EMPTY && entry != OPEN_HASH_DELETED; }

void *allocate_slots(open_hash_table *t, size_t count) {
  if (t->alloc_with_arg_fn != nullptr)
    return t->alloc_with_arg_fn(t->alloc_arg, count, sizeof(void *));
  if (t->alloc_fn != nullptr) return t->alloc_fn(count, sizeof(void *));
  return nullptr;
}

void release(open_hash_table *t, void *p) {
  if (t->free_fn != nullptr)
    t->free_fn(p);
  else if (t->free_with_arg_fn != nullptr)
    t->free_with_arg_fn(t->alloc_arg, p);
}

void init_record(open_hash_table *t, uint32_t pi, void **slots, open_hash_hash_fn hash,
                 open_hash_equal_fn equal, open_hash_delete_fn del) {
  t->hash_fn = hash;
  t->equal_fn = equal;
  t->delete_fn = del;
  t->slots = slots;
  t->size = open_hash_primes[pi].prime;
  t->element_count = 0;
  t->deleted_count = 0;
  t->searches = 0;
  t->collisions = 0;
  t->prime_index = pi;
}

void delete_live_entries(open_hash_table *t) {
  if (t->delete_fn == nullptr) return;
  for (size_t i = t->size; i-- > 0;)
    if (is_live(t->slots[i])) t->delete_fn(t->slots[i]);
}

// The first empty slot of hash's probe sequence in a freshly built array.
void **empty_slot_for_rebuild(open_hash_table *t, uint32_t hash) {
  size_t index = first_index(hash, t->prime_index);
  size_t step = probe_step(hash, t->prime_index);
  for (;;) {
    void **slot = &t->slots[index];
    if (*slot == OPEN_HASH_EMPTY) return slot;
    if (*slot == OPEN_HASH_DELETED) std::abort();
    index += step;
    if (index >= t->size) index -= t->size;
  }
}

void *checked_calloc_cb(size_t count, size_t size) { return checked_calloc(count, size); }
void *calloc_cb(size_t count, size_t size) { return std::calloc(count, size); }
void free_cb(void *p) { std::free(p); }

}  // namespace

open_hash_table *open_hash_create_split_allocators(
    size_t n, open_hash_hash_fn hash, open_hash_equal_fn equal, open_hash_delete_fn del,
    open_hash_alloc_fn record_alloc, open_hash_alloc_fn alloc, open_hash_free_fn free) {
  uint32_t pi = prime_index_for(n);
  auto *t = static_cast<open_hash_table *>(record_alloc(1, sizeof(open_hash_table)));
  if (t == nullptr) return nullptr;
  auto **slots = static_cast<void **>(alloc(open_hash_primes[pi].prime, sizeof(void *)));
  if (slots == nullptr) {
    if (free != nullptr) free(t);
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  init_record(t, pi, slots, hash, equal, del);
  t->alloc_fn = alloc;
  t->free_fn = free;
  return t;
}

open_hash_table *open_hash_create_with_allocator(size_t n, open_hash_hash_fn hash,
                                                 open_hash_equal_fn equal, open_hash_delete_fn del,
                                                 open_hash_alloc_fn alloc, open_hash_free_fn free) {
  return open_hash_create_split_allocators(n, hash, equal, del, alloc, alloc, free);
}

open_hash_table *open_hash_create_with_context(size_t n, open_hash_hash_fn hash,
                                               open_hash_equal_fn equal, open_hash_delete_fn del,
                                               void *arg, open_hash_context_alloc_fn alloc_with_arg,
                                               open_hash_context_free_fn free_with_arg) {
  uint32_t pi = prime_index_for(n);
  auto *t = static_cast<open_hash_table *>(alloc_with_arg(arg, 1, sizeof(open_hash_table)));
  if (t == nullptr) return nullptr;
  auto **slots =
      static_cast<void **>(alloc_with_arg(arg, open_hash_primes[pi].prime, sizeof(void *)));
  if (slots == nullptr) {
    if (free_with_arg != nullptr) free_with_arg(arg, t);
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  init_record(t, pi, slots, hash, equal, del);
  t->alloc_arg = arg;
  t->alloc_with_arg_fn = alloc_with_arg;
  t->free_with_arg_fn = free_with_arg;
  return t;
}

open_hash_table *open_hash_create(size_t n, open_hash_hash_fn hash, open_hash_equal_fn equal,
                                  open_hash_delete_fn del) {
  return open_hash_create_with_allocator(n, hash, equal, del, checked_calloc_cb, free_cb);
}

open_hash_table *open_hash_create_or_null(size_t n, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_delete_fn del) {
  return open_hash_create_with_allocator(n, hash, equal, del, calloc_cb, free_cb);
}

void open_hash_replace_callbacks(open_hash_table *table, open_hash_hash_fn hash,
                                 open_hash_equal_fn equal, open_hash_delete_fn del, void *arg,
                                 open_hash_context_alloc_fn alloc_with_arg,
                                 open_hash_context_free_fn free_with_arg) {
  table->hash_fn = hash;
  table->equal_fn = equal;
  table->delete_fn = del;
  table->alloc_arg = arg;
  table->alloc_with_arg_fn = alloc_with_arg;
  table->free_with_arg_fn = free_with_arg;
}

void open_hash_destroy(open_hash_table *table) {
  if (table == nullptr) return;
  delete_live_entries(table);
  release(table, table->slots);
  release(table, table);
}

void open_hash_empty(open_hash_table *table) {
  delete_live_entries(table);
  if (table->size > kEmptyShrinkAbove) {
    size_t nsize = open_hash_primes[kEmptyResetPrimeIndex].prime;
    auto **nslots = static_cast<void **>(allocate_slots(table, nsize));
    if (nslots != nullptr) {
      release(table, table->slots);
      table->slots = nslots;
      table->size = nsize;
      table->prime_index = kEmptyResetPrimeIndex;
    } else {
      std::memset(table->slots, 0, table->size * sizeof(void *));
    }
  } else {
    std::memset(table->slots, 0, table->size * sizeof(void *));
  }
  table->element_count = 0;
  table->deleted_count = 0;
}

size_t open_hash_size(const open_hash_table *table) { return table->size; }

size_t open_hash_count(const open_hash_table *table) {
  return table->element_count - table->deleted_count;
}

void *open_hash_find_hashed(open_hash_table *table, const void *key, uint32_t hash) {
  ++table->searches;
  size_t index = first_index(hash, table->prime_index);
  void *entry = table->slots[index];
  if (entry == OPEN_HASH_EMPTY) return nullptr;
  if (entry != OPEN_HASH_DELETED && table->equal_fn(entry, key)) return entry;
  size_t step = probe_step(hash, table->prime_index);
  for (;;) {
    ++table->collisions;
    index += step;
    if (index >= table->size) index -= table->size;
    entry = table->slots[index];
    if (entry == OPEN_HASH_EMPTY) return nullptr;
    if (entry != OPEN_HASH_DELETED && table->equal_fn(entry, key)) return entry;
  }
}

void *open_hash_find(open_hash_table *table, const void *key) {
  return open_hash_find_hashed(table, key, table->hash_fn(key));
}

void **open_hash_slot_hashed(open_hash_table *table, const void *key, uint32_t hash,
                             open_hash_insert_mode insert) {
  if (insert == OPEN_HASH_INSERT && table->element_count * 4 >= table->size * 3)
    if (!open_hash_expand(table)) return nullptr;

  ++table->searches;
  void **first_deleted = nullptr;
  size_t index = first_index(hash, table->prime_index);
  size_t step = 0;
  for (;;) {
    void **slot = &table->slots[index];
    void *entry = *slot;
    if (entry == OPEN_HASH_EMPTY) {
      if (insert == OPEN_HASH_FIND) return nullptr;
      if (first_deleted != nullptr) {
        --table->deleted_count;
        *first_deleted = OPEN_HASH_EMPTY;
        return first_deleted;
      }
      ++table->element_count;
      return slot;
    }
    if (entry == OPEN_HASH_DELETED) {
      if (first_deleted == nullptr) first_deleted = slot;
    } else if (table->equal_fn(entry, key)) {
      return slot;
    }
    if (step == 0) step = probe_step(hash, table->prime_index);
    ++table->collisions;
    index += step;
    if (index >= table->size) index -= table->size;
  }
}

void **open_hash_slot(open_hash_table *table, const void *key, open_hash_insert_mode insert) {
  return open_hash_slot_hashed(table, key, table->hash_fn(key), insert);
}

void open_hash_remove_hashed(open_hash_table *table, const void *key, uint32_t hash) {
  void **slot = open_hash_slot_hashed(table, key, hash, OPEN_HASH_FIND);
  if (slot == nullptr) return;
  if (table->delete_fn != nullptr) table->delete_fn(*slot);
  *slot = OPEN_HASH_DELETED;
  ++table->deleted_count;
}

void open_hash_remove(open_hash_table *table, const void *key) {
  open_hash_remove_hashed(table, key, table->hash_fn(key));
}

void open_hash_delete_at_slot(open_hash_table *table, void **slot) {
  if (slot < table->slots || slot >= table->slots + table->size || !is_live(*slot)) std::abort();
  if (table->delete_fn != nullptr) table->delete_fn(*slot);
  *slot = OPEN_HASH_DELETED;
  ++table->deleted_count;
}

void open_hash_walk_fixed_size(open_hash_table *table, open_hash_traverse_fn fn, void *arg) {
  for (size_t i = 0; i < table->size; ++i)
    if (is_live(table->slots[i]) && !fn(&table->slots[i], arg)) break;
}

void open_hash_traverse(open_hash_table *table, open_hash_traverse_fn fn, void *arg) {
  if (table->size > 32 && open_hash_count(table) * 8 < table->size) open_hash_expand(table);
  open_hash_walk_fixed_size(table, fn, arg);
}

double open_hash_collision_ratio(const open_hash_table *table) {
  if (table->searches == 0) return 0;
  return static_cast<double>(table->collisions) / table->searches;
}

int open_hash_expand(open_hash_table *table) {
  size_t live = open_hash_count(table);
  uint32_t pi = table->prime_index;
  if (live * 2 > table->size || (live * 8 < table->size && table->size > 32))
    pi = prime_index_for(live * 2);
  size_t nsize = open_hash_primes[pi].prime;
  auto **nslots = static_cast<void **>(allocate_slots(table, nsize));
  if (nslots == nullptr) return 0;

  void **old = table->slots;
  size_t old_size = table->size;
  table->slots = nslots;
  table->size = nsize;
  table->prime_index = pi;
  table->element_count = live;
  table->deleted_count = 0;
  for (size_t i = 0; i < old_size; ++i)
    if (is_live(old[i])) *empty_slot_for_rebuild(table, table->hash_fn(old[i])) = old[i];
  release(table, old);
  return 1;
}

namespace {

// Bob Jenkins' lookup2 mix of three 32-bit values.
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= b;
  a -= c;
  a ^= c >> 13;
  b -= c;
  b -= a;
  b ^= a << 8;
  c -= a;
  c -= b;
  c ^= b >> 13;
  a -= b;
  a -= c;
  a ^= c >> 12;
  b -= c;
  b -= a;
  b ^= a << 16;
  c -= a;
  c -= b;
  c ^= b >> 5;
  a -= b;
  a -= c;
  a ^= c >> 3;
  b -= c;
  b -= a;
  b ^= a << 10;
  c -= a;
  c -= b;
  c ^= b >> 15;
}

inline uint32_t le32(const unsigned char *k) {
  return uint32_t{k[0]} | uint32_t{k[1]} << 8 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 24;
}

}  // namespace

uint32_t pointer_hash(const void *p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  uint32_t a = 0x9e3779b9u + static_cast<uint32_t>(v >> 32);
  uint32_t b = 0x9e3779b9u + static_cast<uint32_t>(v);
  uint32_t c = 0x42135234u;
  mix(a, b, c);
  return c;
}

int pointer_equal(const void *p, const void *q) { return p == q; }

uint32_t string_hash(const void *s) {
  uint32_t h = 0;
  for (const unsigned char *p = static_cast<const unsigned char *>(s); *p; ++p)
    h = h * 67 + *p - 113;
  return h;
}

int string_equal(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

uint32_t jenkins_hash_bytes(const void *data, size_t length, uint32_t initial) {
  const unsigned char *k = static_cast<const unsigned char *>(data);
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initial;
  size_t len = length;
  while (len >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  c += static_cast<uint32_t>(length);
  // The low byte of c holds the length; the tail's bytes 8 to 10 go above it.
  switch (len) {
    case 11:
      c += uint32_t{k[10]} << 24;
      [[fallthrough]];
    case 10:
      c += uint32_t{k[9]} << 16;
      [[fallthrough]];
    case 9:
      c += uint32_t{k[8]} << 8;
      [[fallthrough]];
    case 8:
      b += uint32_t{k[7]} << 24;
      [[fallthrough]];
    case 7:
      b += uint32_t{k[6]} << 16;
      [[fallthrough]];
    case 6:
      b += uint32_t{k[5]} << 8;
      [[fallthrough]];
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += uint32_t{k[3]} << 24;
      [[fallthrough]];
    case 3:
      a += uint32_t{k[2]} << 16;
      [[fallthrough]];
    case 2:
      a += uint32_t{k[1]} << 8;
      [[fallthrough]];
    case 1:
      a += k[0];
      break;
    default:
      break;
  }
  mix(a, b, c);
  return c;
}

}  // namespace sup
