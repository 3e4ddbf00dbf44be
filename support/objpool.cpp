#include "support/objpool.h"

#include <cstdlib>

namespace sup {

namespace {

constexpr uint32_t kSmallRoom = OBJECT_POOL_CHUNK_SIZE - OBJECT_POOL_HEADER_SIZE;

char *data_of(object_pool_chunk *chunk) {
  return reinterpret_cast<char *>(chunk) + OBJECT_POOL_HEADER_SIZE;
}

char *end_of_small(object_pool_chunk *chunk) {
  return reinterpret_cast<char *>(chunk) + OBJECT_POOL_CHUNK_SIZE;
}

bool is_small(const object_pool_chunk *chunk) { return chunk->saved_next_free == nullptr; }

// A large object that fills much of a small chunk gets a chunk of that size, and one of up
// to twice a small chunk's room a chunk of twice its size; the size is marked in the two
// lowest bits of saved_next_free, and such chunks given back are kept as spares like small
// chunks. A file's format data and section tables of a few KiB come and go with every
// member of an archive.
constexpr uintptr_t kSizeMarks = 3;
constexpr uintptr_t kSmallSizeMark = 1;
constexpr uintptr_t kDoubleSizeMark = 2;
constexpr size_t kDoubleChunkSize = 2 * (OBJECT_POOL_CHUNK_SIZE + 32) - 32;
constexpr size_t kDoubleRoom = kDoubleChunkSize - OBJECT_POOL_HEADER_SIZE;

uintptr_t size_mark(const object_pool_chunk *chunk) {
  if (is_small(chunk)) return kSmallSizeMark;
  return reinterpret_cast<uintptr_t>(chunk->saved_next_free) & kSizeMarks;
}

// Chunks given back are kept for the next pools (a few dozen at most): a program that
// opens every member of a large archive makes and frees several pools per member, and
// blocks of these sizes are not among those the C library hands out quickly. The pool
// records are kept the same way. The address sanitizer keeps none, so that it still sees
// every use of a freed chunk.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUP_OBJPOOL_NO_SPARES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SUP_OBJPOOL_NO_SPARES)
constexpr unsigned kSpareLimit = 0;
constexpr unsigned kDoubleSpareLimit = 0;
constexpr unsigned kSparePoolLimit = 0;
#else
constexpr unsigned kSpareLimit = 64;
constexpr unsigned kDoubleSpareLimit = 16;
constexpr unsigned kSparePoolLimit = 8;
#endif

struct spare_list {
  object_pool_chunk *chunks = nullptr;
  unsigned count = 0;
};
thread_local spare_list spare_chunks;         // of a small chunk's size
thread_local spare_list spare_double_chunks;  // of twice that

// Spare pool records, linked through their chunk pointer.
thread_local object_pool *spare_pools = nullptr;
thread_local unsigned spare_pool_count = 0;

object_pool_chunk *take_spare(spare_list &list, size_t size) {
  if (object_pool_chunk *chunk = list.chunks) {
    list.chunks = chunk->previous;
    --list.count;
    return chunk;
  }
  return static_cast<object_pool_chunk *>(std::malloc(size));
}

object_pool_chunk *new_small_chunk() { return take_spare(spare_chunks, OBJECT_POOL_CHUNK_SIZE); }

// Keeps a chunk given back as a spare of its size while its list has room, else frees
// it; the lists are passed in, so that a walk over a pool's chunks reaches them once.
inline void give_back(spare_list &small, spare_list &twice, object_pool_chunk *chunk) {
  const uintptr_t mark = size_mark(chunk);
  spare_list *list = mark == kSmallSizeMark && small.count < kSpareLimit          ? &small
                     : mark == kDoubleSizeMark && twice.count < kDoubleSpareLimit ? &twice
                                                                                  : nullptr;
  if (!list) {
    std::free(chunk);
    return;
  }
  chunk->previous = list->chunks;
  list->chunks = chunk;
  ++list->count;
}

void free_chunk(object_pool_chunk *chunk) { give_back(spare_chunks, spare_double_chunks, chunk); }

}  // namespace

object_pool *object_pool_create() {
  object_pool *pool = spare_pools;
  if (pool != nullptr) {
    spare_pools = reinterpret_cast<object_pool *>(pool->chunks);
    --spare_pool_count;
  } else {
    pool = static_cast<object_pool *>(std::malloc(sizeof(object_pool)));
    if (pool == nullptr) return nullptr;
  }
  object_pool_chunk *chunk = new_small_chunk();
  if (chunk == nullptr) {
    std::free(pool);
    return nullptr;
  }
  chunk->previous = nullptr;
  chunk->saved_next_free = nullptr;
  pool->chunks = chunk;
  pool->next_free = data_of(chunk);
  pool->room_left = kSmallRoom;
  return pool;
}

void *object_pool_alloc(object_pool *pool, size_t size) {
  if (size == 0) size = 1;
  size_t rounded = (size + OBJECT_POOL_ALIGN - 1) & ~(OBJECT_POOL_ALIGN - 1);
  if (rounded + OBJECT_POOL_HEADER_SIZE < size) return nullptr;  // the arithmetic wrapped

  // A large object always gets a chunk of its own, so it never uses up a small chunk.
  if (rounded < OBJECT_POOL_BIG_REQUEST) {
    if (rounded <= pool->room_left) {
      char *p = pool->next_free;
      pool->next_free += rounded;
      pool->room_left -= static_cast<uint32_t>(rounded);
      return p;
    }
    object_pool_chunk *chunk = new_small_chunk();
    if (chunk == nullptr) return nullptr;
    chunk->previous = pool->chunks;
    chunk->saved_next_free = nullptr;
    pool->chunks = chunk;
    char *p = data_of(chunk);
    pool->next_free = p + rounded;
    pool->room_left = kSmallRoom - static_cast<uint32_t>(rounded);
    return p;
  }

  // Only objects of a quarter of a small chunk or more, so that a chunk holds at most four
  // times what its object needs. Without spares (the address sanitizer) each large object
  // keeps a block of its own size, so that a read past its end is still seen.
  uintptr_t mark = 0;
  if (kSpareLimit != 0 && rounded >= kSmallRoom / 4 && rounded <= kSmallRoom)
    mark = kSmallSizeMark;
  else if (kDoubleSpareLimit != 0 && rounded > kSmallRoom && rounded <= kDoubleRoom)
    mark = kDoubleSizeMark;
  auto *chunk =
      mark == kSmallSizeMark ? new_small_chunk()
      : mark == kDoubleSizeMark
          ? take_spare(spare_double_chunks, kDoubleChunkSize)
          : static_cast<object_pool_chunk *>(std::malloc(OBJECT_POOL_HEADER_SIZE + rounded));
  if (chunk == nullptr) return nullptr;
  chunk->previous = pool->chunks;
  chunk->saved_next_free =
      reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(pool->next_free) | mark);
  pool->chunks = chunk;
  return data_of(chunk);
}

void object_pool_free(object_pool *pool) {
  if (pool == nullptr) return;
  // The lists are reached once for the whole chain.
  spare_list &small = spare_chunks;
  spare_list &twice = spare_double_chunks;
  for (object_pool_chunk *c = pool->chunks; c != nullptr;) {
    object_pool_chunk *older = c->previous;
    give_back(small, twice, c);
    c = older;
  }
  if (spare_pool_count < kSparePoolLimit) {
    pool->chunks = reinterpret_cast<object_pool_chunk *>(spare_pools);
    spare_pools = pool;
    ++spare_pool_count;
    return;
  }
  std::free(pool);
}

void object_pool_release_from(object_pool *pool, void *object) {
  char *b = static_cast<char *>(object);

  // Find the chunk that holds the object, remembering the last small chunk passed on the way.
  object_pool_chunk *holder = pool->chunks;
  object_pool_chunk *last_small = nullptr;
  for (; holder != nullptr; holder = holder->previous) {
    if (is_small(holder)) {
      if (b > reinterpret_cast<char *>(holder) && b < end_of_small(holder)) break;
      last_small = holder;
    } else if (b == data_of(holder)) {
      break;
    }
  }
  if (holder == nullptr) std::abort();

  if (is_small(holder)) {
    // Everything newer up to the last small chunk passed came later. The large chunks between
    // it and the holder were made while the holder was current: those made after the object
    // go, the older ones stay (they form the older end of that run).
    object_pool_chunk *first_kept = nullptr;
    for (object_pool_chunk *q = pool->chunks; q != holder;) {
      object_pool_chunk *older = q->previous;
      if (last_small != nullptr) {
        if (q == last_small) last_small = nullptr;
        free_chunk(q);
      } else if (object_pool_saved_next_free(q) > b) {
        free_chunk(q);
      } else if (first_kept == nullptr) {
        first_kept = q;
      }
      q = older;
    }
    pool->chunks = first_kept != nullptr ? first_kept : holder;
    pool->next_free = b;
    pool->room_left = static_cast<uint32_t>(end_of_small(holder) - b);
    return;
  }

  // A large object: it and everything newer go; small allocations continue where they stood
  // when it was made.
  for (object_pool_chunk *q = pool->chunks; q != holder;) {
    object_pool_chunk *older = q->previous;
    free_chunk(q);
    q = older;
  }
  pool->chunks = holder->previous;
  pool->next_free = object_pool_saved_next_free(holder);
  free_chunk(holder);
  object_pool_chunk *small = pool->chunks;
  while (small != nullptr && !is_small(small)) small = small->previous;
  pool->room_left =
      small != nullptr ? static_cast<uint32_t>(end_of_small(small) - pool->next_free) : 0;
}

}  // namespace sup
